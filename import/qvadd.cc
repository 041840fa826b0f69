// /ADD: walks the area table, reads each area's DIR file line by line and
// catalogues every listed file that the catalogue does not hold yet.
//
// Files already catalogued (by the file-name index, so a catalogued name that
// begins with the listed one counts, deleted records included) are written
// to QVDUPS.LOG; the continuation lines after an added file become its
// record in QVEXT.TXT. Progress goes to fixed screen rows; nothing scrolls
// until the closing lines. Failures of the table engine go to the run-time
// error handler; the two fatal conditions of the command itself (no data
// path configured, QVEXT.TXT missing) end the run with status 1 before
// anything is changed. From the first change on, the run journal
// (workarea/journal.h) lets the next run take back whatever entry a run
// that dies leaves half done.
#include "import/qvadd.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "import/extdesc.h"
#include "import/listing_line.h"
#include "import/qvadd_run.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/signals.h"
#include "session/run_files.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/journal.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::import {

namespace {

using linefile::FCLOSE;
using linefile::FCREATE;
using linefile::FEOF;
using linefile::FOPEN;
using linefile::FREAD;
using linefile::FREADLINE;
using linefile::FSEEK;
using linefile::FTELL;
using runtime::Handle;
using runtime::Must;
using runtime::StrNum;
using runtime::Value;

constexpr const char* kTitle = " QUORVEL 1.0 FILE MGR. ";
constexpr int kNoticeWidth = 49;
constexpr const char* kNotice = "Adding DIR files to the configured file areas";
// A DIR file that will not close is given up after this many more tries:
// closing a POSIX descriptor again after a failure may hit another file.
constexpr int kCloseRetries = 3;
// Duplicate-log lines wait at most until this many bytes are collected
// (or the options' delay has passed) before they are written.
constexpr size_t kLogBatch = 64 * 1024;
// Under the run journal, what entries write to the catalogue and to
// QVEXT.TXT is held until this many bytes are gathered or the next commit:
// a few writes a batch instead of four an entry.
constexpr size_t kWriteBatch = 64 * 1024;

// Pages of each catalogue index kept in memory (512 bytes each: 12 MB):
// the whole of fname.ndx and farea.ndx of a catalogue of some 320,000
// records with the pages their new keys add, and the bound of what /ADD
// holds however large the catalogue. (New entries of one area fall into
// one stretch of farea.ndx, which stays in memory long after the rest of a
// larger index has to be read again.)
constexpr int kIndexStorePages = 24576;

// A DIR file is read ahead this much at a time for its names (LookAhead);
// the names looked up at a time are few at first (the options' number), so
// that the walk begins at once, then twice as many each time up to this
// many (which bounds the memory the names take: two windows' worth, the
// one walked and the one looked up meanwhile).
constexpr int32_t kLookAheadBytes = 256 * 1024;
constexpr size_t kMostLookAhead = 8192;

// Names of listed files missing on disk that one summary line shows; the
// rest are counted.
constexpr size_t kSummaryNames = 10;


// n blanks, n <= 80: the rows are blanked on every line, so without a copy.
std::string_view Blanks(int n) {
  static const std::string kRow(80, ' ');
  return std::string_view(kRow).substr(0, static_cast<size_t>(n));
}

// The counters are written for every line read, so without a temporary.
void AppendNum(std::string* out, int64_t n, int width) { runtime::AppendStrNum(n, width, out); }

std::string Centered(std::string_view text, int width) {
  std::string s(text.substr(0, static_cast<size_t>(width)));
  const int left = (width - static_cast<int>(s.size())) / 2;
  s.insert(0, Blanks(left));
  s.resize(static_cast<size_t>(width), ' ');
  return s;
}

// What the current area record says, loaded at the start and by NEWAREA.
struct AreaState {
  std::string dirname;  // trailing blanks removed
  std::string area_no;  // FARAREA as stored
  std::string level;    // AREALVL as stored
  std::string path;     // FARPATH, trailing blanks removed; ends in "\"
  std::string desc;     // FARDESC as stored
  bool cd = false;
  std::string truedrv;  // TRUEDRV as stored
  bool cdserver = false;
};

class AddRun {
 public:
  explicit AddRun(const AddOptions& options) : opt_(options), wa_(runtime::TheWorkAreas()) {}
  bool Run();

 private:
  // ---- Engine access through the run-time error handler.
  // (The engine's messages name the table and the field.)
  Value Get(const char* field) {
    Value v;
    Must("read field", [&] { return wa_.Get(field, &v); });
    return v;
  }
  std::string Text(const char* field) { return runtime::AsString(Get(field)); }
  // A field of the catalogue by its number, found once per run: the
  // duplicate log reads the same six fields for every duplicate. The text
  // fields go into a value kept for them, whose text keeps its room.
  struct FieldRef {
    const char* name;
    int number = -1;  // -1: not in the table; reading it names it in the error
  };
  Value& Field(const FieldRef& field, Value* into) {
    Must("read field", [&] {
      return field.number >= 0 ? wa_.GetAt(field.number, into) : wa_.Get(field.name, into);
    });
    return *into;
  }
  // A character field appended to *out as stored (full width).
  void AppendText(std::string* out, const FieldRef& field) {
    const Value& v = Field(field, &text_field_);
    if (runtime::IsString(v)) *out += std::get<std::string>(v);
  }
  void Put(const char* field, const Value& v) {
    Must("replace field", [&] { return wa_.Put(field, v); });
  }
  void Seek(const std::string& key) {
    Must("seek", [&] { return wa_.Seek(Value(key)); });
  }

  // ---- Screen: positioned output in the colour in force, PRINT in its own.
  void At(int row, int col, std::string_view text) {
    if (opt_.screen) runtime::TheConsole().OutAt(row, col, text);
  }
  void Print(int row, int col, std::string_view text) {
    if (opt_.screen) linefile::PRINT(row, col, text);
  }

  void Start();
  void Walk();
  void Finish();
  bool NEWAREA();
  void MarkVisited(int32_t recno);
  void LoadArea();
  std::string MDPATH() const;
  void ReadDirFile(Handle h);
  void CloseDirFile(Handle h);
  struct Stretch;
  void ReadNames(const std::string& file, int32_t offset, std::vector<std::string>* keys,
                 std::vector<Stretch>* stretches);
  void NextWindow(const std::string& file, int32_t offset);
  void LookAhead(const std::string& file, int32_t offset);
  void ForgetAdded();
  void AskAhead();
  bool TakeAhead(const std::string& file, int32_t offset);
  int32_t WindowEnd(const std::string& file) const;
  bool Catalogued(const std::string& name);
  void OneLine(Handle h);
  void ContinuationLine(const ClassifiedLine& c);
  void EntryLine(const ClassifiedLine& c, bool invisible);
  void AddFile(const Entry& e, bool invisible);
  void LogDuplicate();
  void WriteLog();
  void WriteLogIfDue();
  void BeginJournal();
  void CloseRun();
  void StopIfSignalled();
  runtime::RunJournal::Marks Marks() const;
  void CommitIfDue();
  void CheckExt();

  const AddOptions opt_;
  runtime::WorkAreas& wa_;
  FileProbe* probe_ = DiskProbe();
  AreaState area_;
  std::string mdpath_;
  int32_t area_count_ = 0;
  int dir_files_read_ = 0;
  // What the summary tells of the area being read.
  struct Tally {
    long added = 0;
    long duplicates = 0;
    long not_on_disk = 0;
    std::string names;  // the first kSummaryNames of them
  } tally_;
  void SummarizeArea();
  void SummarizeMissingDirFile(const char* what);
  std::vector<bool> visited_;  // area records walked, by record number
  // Run state.
  long added_ = 0;
  long lines_ = 0;
  long entries_ = 0;
  bool DOEXTS = false;
  std::string XFILENAME;
  int32_t added_recno_ = 0;  // record number of the file added last
  std::string XDESC;
  ExtDescWriter ext_;
  // Kept from the first change to the end of the run (workarea/journal.h).
  std::unique_ptr<runtime::RunJournal> journal_;
  std::chrono::steady_clock::time_point last_commit_;
  // QVDUPS.LOG, opened at the first write and kept open for the run, and
  // the lines found but not yet written (see LogDuplicate).
  Handle log_ = runtime::kNoHandle;
  std::string log_pending_;
  std::chrono::steady_clock::time_point log_pending_since_;
  // Reused for the texts written on every line, so that they cost no
  // allocation once they have grown.
  std::string row_;
  std::string log_line_;
  Value text_field_;
  Value other_field_;
  // The duplicate checks: what fname.ndx gave each name looked up ahead
  // (LookAhead: a window of the names from where the walk stood on), and
  // the names added since (their index keys and record numbers).
  std::vector<std::string> known_keys_;  // in order
  std::vector<runtime::WorkAreas::KeyHit> known_hits_;
  std::vector<int32_t> known_added_;  // the record first added under each name
  std::map<std::string, int32_t> strays_;  // added under other names: their keys
  // For each name, the first in index order of the names added between
  // asking for its lookup and the walk reaching its window that begin with
  // it (their key and record; 0: none): the lookup could not see them.
  struct Added {
    std::string key;
    int32_t recno = 0;
  };
  std::vector<Added> carried_;
  size_t entry_key_ = 0;  // the last entry's name in known_keys_ (npos: none)
  bool look_ahead_ = false;
  // Which DIR files the names came from: from an offset (the first file)
  // to an end (the last file may end early; INT32_MAX: to its end).
  std::vector<std::string> dir_files_;  // the walk's, each once, in its order
  struct Stretch {
    std::string file;
    int32_t from = 0, end = 0;
  };
  std::vector<Stretch> window_;
  size_t window_names_ = 0;  // names to look up next
  // The window after it, asked for on fname.ndx's thread (AskAhead) once
  // the table held asked_records_ records.
  bool asked_ = false;
  std::vector<Stretch> asked_window_;
  int32_t asked_records_ = 0;
  int32_t window_end_ = 0;  // of the DIR file being read
  // Field numbers in the catalogue of what the duplicate log shows.
  struct LogFields {
    FieldRef area_no{"AREA_NO"}, arealvl{"AREALVL"}, file_name{"FILE_NAME"}, size{"SIZE"}, date{"DATE"},
        descrip{"DESCRIP"};
  } log_fields_;
};

// Everything the run opened closed and on disk, and the journal ended.
void AddRun::CloseRun() {
  if (opt_.ext) ext_.End();
  CheckExt();
  wa_.Select(dispatch::kCatalogArea);
  const runtime::RunJournal::Marks marks = Marks();
  if (opt_.ext) ext_.Close();
  WriteLog();
  if (log_ != runtime::kNoHandle) FCLOSE(log_);
  log_ = runtime::kNoHandle;
  Must("close all", [&] { return wa_.CloseAll(); });
  // Everything is written; once it is on disk the journal goes.
  if (journal_) Must("end run journal", [&] { return journal_->End(marks); });
  journal_.reset();
}

// A stop signal between two lines: every entry so far is complete, so the
// run is closed as a finished one is (its journal ended, nothing to take
// back), only sooner; program end then exits with the signal's status.
void AddRun::StopIfSignalled() {
  const int sig = runtime::StopSignal();
  if (sig == 0) return;
  CloseRun();
  runtime::EndProgram(128 + sig);
}

bool AddRun::Run() {
  Start();
  // The end of the last record in QVEXT.TXT waits for the next write; a run
  // that the run-time error handler ends still gets it.
  runtime::SetFinishHook([this] {
    ext_.Flush();
    WriteLog();
  });
  struct ClearHook {
    ~ClearHook() { runtime::SetFinishHook(nullptr); }
  } clear_hook;
  Walk();
  Finish();
  return true;
}

void AddRun::Start() {
  runtime::Console& con = runtime::TheConsole();

  Must("use filecfg", [&] { return wa_.Use(dispatch::kConfigTable); });
  Must("use filecfg", [&] { return dispatch::CheckFields(wa_, dispatch::AddConfigNeeds()); });
  if (AllTrim(Text("QPATH")).empty()) {
    con.LineOut("\a");
    con.LineOut("Quorvel configuration must first be completed!");
    if (!con.OutputIsTerminal()) std::fputs("quorvel: /ADD: Quorvel configuration must first be completed!\n", stderr);
    runtime::EndProgram(1);
  }
  Must("close filecfg", [&] { return wa_.Close(); });

  con.SetColor("W+/n");
  con.Clear();
  con.SetColor("W+/R");
  con.Out(kTitle);
  con.SetColor("N/BG");
  con.Out(Centered(kNotice, kNoticeWidth));
  con.SetColor("W+/BG");
  con.Out(runtime::TimeOfDay().substr(0, 5) + "   ");

  wa_.Select(dispatch::kCatalogArea);
  Must("use quorvel", [&] { return wa_.Use(dispatch::kCatalogTable); });
  Must("use quorvel", [&] { return dispatch::CheckFields(wa_, dispatch::AddCatalogNeeds()); });
  // The new names and their areas fall all over fname.ndx and farea.ndx:
  // each keeps up to kIndexStorePages of its pages in memory, so that an
  // entry reads no page from the file that it read before.
  wa_.SetIndexStorePages(opt_.index_store_pages > 0 ? opt_.index_store_pages : kIndexStorePages);
  // Each index changed on a thread of its own, side by side with this one.
  wa_.SetIndexThreads(opt_.index_threads ? runtime::WorkAreas::IndexThreads::kWherePays
                                         : runtime::WorkAreas::IndexThreads::kNone);
  // fname.ndx's too, where it fits its store: the DIR files' names are
  // then looked up in it ahead of the walk, some thousands at a time, in
  // name order (LookAhead).
  wa_.SetFirstIndexThread(opt_.index_threads);
  Must("set index quorvel", [&] { return wa_.SetIndex(dispatch::AddCatalogIndexes()); });
  for (FieldRef* f : {&log_fields_.area_no, &log_fields_.arealvl, &log_fields_.file_name, &log_fields_.size,
                      &log_fields_.date, &log_fields_.descrip}) {
    f->number = wa_.FieldIndex(f->name);
  }
  wa_.Select(dispatch::kAreaArea);
  Must("use fardata", [&] { return wa_.Use(dispatch::kAreaTable); });
  Must("use fardata", [&] { return dispatch::CheckFields(wa_, dispatch::AreaNeeds()); });
  Must("set index fardata", [&] { return wa_.SetIndex(dispatch::AreaIndexes()); });
  area_count_ = wa_.RecCount();
  // The DIR files the walk may read, for LookAhead (never more than the
  // table has records: an index that leads round in a circle ends here).
  for (int32_t n = 0; n < area_count_ && !wa_.eof(); ++n) {
    std::string name = RightTrim(Text("DIRNAME"));
    if (!name.empty() && std::find(dir_files_.begin(), dir_files_.end(), name) == dir_files_.end()) {
      dir_files_.push_back(std::move(name));
    }
    Must("skip fardata", [&] { return wa_.Skip(1); });
  }
  Must("go top fardata", [&] { return wa_.GoTop(); });
  wa_.Select(dispatch::kCatalogArea);

  con.SetColor("w+/n");

  // The walk starts at the first area whose number is not "000".
  wa_.Select(dispatch::kAreaArea);
  while (!wa_.eof() && Text("FARAREA").starts_with("000")) {
    Must("skip fardata", [&] { return wa_.Skip(1); });
  }
  LoadArea();
  if (!wa_.eof()) MarkVisited(wa_.RecNo());

  wa_.Select(dispatch::kCatalogArea);
  if (opt_.ext && ext_.Open() == runtime::kNoHandle) {
    con.SetColor("r+*/n");
    con.OutAt(23, 0, "Error:");
    con.OutAt(23, 7, "Cannot open file QVEXT.TXT");
    if (!con.OutputIsTerminal()) std::fputs("quorvel: /ADD: Cannot open file QVEXT.TXT\n", stderr);
    con.SetPos(24, 0);
    runtime::EndProgram(1);
  }
  BeginJournal();
  // With fname.ndx on this thread its answers come at once anyway.
  look_ahead_ = wa_.FirstIndexOnThread();
  window_names_ = std::max<size_t>(opt_.look_ahead_names, 1);
}

// The catalogue, QVEXT.TXT and the four indexes are what an entry changes;
// the journal names them before the first change.
void AddRun::BeginJournal() {
  if (!opt_.journal) return;
  runtime::Env* env = runtime::DefaultEnv();
  runtime::RunJournal::Plan plan;
  const std::string table = std::string(dispatch::kCatalogTable) + dispatch::kTableExtension;
  plan.tables.push_back(table);
  if (opt_.ext) plan.texts.push_back(dispatch::kExtTextFile);
  const std::vector<std::string> names = dispatch::AddCatalogIndexes();
  std::vector<std::string> files;
  for (const std::string& ix : names) files.push_back(ix + ".ndx");
  // All four checked at once; a retry of one that failed checks it again.
  std::vector<runtime::RunJournal::IndexEntry> entries;
  // fname.ndx through its open index, whose store then keeps the pages the
  // check read for the duplicate checks that fall all over it, on this
  // thread. The others are read past their stores: their changes are made
  // on threads of their own, which read the pages they need as they go,
  // while the check of a large farea.ndx into its store would hold up the
  // first entry by as long again.
  std::vector<runtime::ndx::NdxFile*> open = wa_.OpenIndexes();
  if (open.size() != names.size()) open.clear();
  for (size_t i = 0; i < open.size(); ++i) {
    if (names[i] != "fname") open[i] = nullptr;
  }
  const std::vector<runtime::Status> checked =
      runtime::RunJournal::IndexesFromFiles(env, files, table, open, &entries);
  for (size_t i = 0; i < names.size(); ++i) {
    bool first = true;
    Must("read index " + names[i], [&] {
      if (first) {
        first = false;
        return checked[i];
      }
      return runtime::RunJournal::IndexFromFile(env, files[i], table, &entries[i]);
    });
    plan.indexes.push_back(std::move(entries[i]));
  }
  Must("begin run journal", [&] {
    return runtime::RunJournal::Begin(env, dispatch::kJournalFile, plan, Marks(), &journal_);
  });
  last_commit_ = std::chrono::steady_clock::now();
  // A run that dies loses whatever it added since its last commit in any
  // case, so the writes of the entries can wait for the commit, which
  // writes them first (CommitIfDue).
  Must("append quorvel", [&] { return wa_.HoldAppends(kWriteBatch); });
  if (opt_.ext) ext_.HoldWrites(kWriteBatch);
}

// What the run has added so far: the catalogue's record count (work area 1
// is selected) and the length of QVEXT.TXT, which ends in a whole record
// when no record is open and no line end is held back.
runtime::RunJournal::Marks AddRun::Marks() const {
  runtime::RunJournal::Marks m{wa_.RecCount()};
  if (opt_.ext) m.push_back(FTELL(ext_.handle()));
  return m;
}

// A failed write to QVEXT.TXT (a full disk) may have left a record cut
// short: the run ends at once with status 1, before it commits again, and
// the next run takes back the entries since the last commit.
void AddRun::CheckExt() {
  if (!opt_.ext || !ext_.failed()) return;
  std::fprintf(stderr, "quorvel: %s: a write failed (is the disk full?); the run is ended\n", dispatch::kExtTextFile);
  runtime::EndProgram(1);
}

// Between two entries (the last one ended, the next not begun): everything
// added so far is handed to the disk and committed.
void AddRun::CommitIfDue() {
  if (!journal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_commit_ < opt_.commit_interval) return;
  if (opt_.ext) ext_.Flush();
  CheckExt();
  Must("write quorvel", [&] { return wa_.WriteRecord(); });
  Must("commit run journal", [&] { return journal_->Commit(Marks()); });
  last_commit_ = now;
}

void AddRun::LoadArea() {
  area_.dirname = RightTrim(Text("DIRNAME"));
  area_.area_no = Text("FARAREA");
  area_.level = Text("AREALVL");
  area_.path = RightTrim(Text("FARPATH"));
  area_.desc = Text("FARDESC");
  area_.cd = runtime::AsLogical(Get("CD"));
  area_.truedrv = Text("TRUEDRV");
  area_.cdserver = runtime::AsLogical(Get("CDSERVER"));
}

std::string AddRun::MDPATH() const {
  if (!area_.cdserver) return area_.path;
  return area_.truedrv + (area_.path.size() > 1 ? area_.path.substr(1) : std::string());
}

void AddRun::Walk() {
  runtime::Env* env = runtime::DefaultEnv();
  int dir_files_found = 0;
  int areas = 0;
  for (;;) {
    StopIfSignalled();
    // A blank name is no DIR file (the walk past the last area reads a blank record).
    const bool named = !area_.dirname.empty();
    if (named) ++areas;
    if (!env->FileExists(area_.dirname)) {
      At(12, 0, Blanks(70));
      At(12, 0, "Nothing to process for " + area_.dirname);
      if (named) SummarizeMissingDirFile("not found");
    } else {
      ++dir_files_found;
      At(11, 0, Blanks(70));
      At(11, 0, "Adding contents of " + area_.dirname);
      const Handle h = FOPEN(area_.dirname, 2);
      if (h != runtime::kNoHandle) {
        ReadDirFile(h);
        CloseDirFile(h);
        SummarizeArea();
        // Never more DIR files than the area table has records.
        if (++dir_files_read_ >= area_count_) break;
      } else {
        SummarizeMissingDirFile("cannot be opened");
      }
    }
    if (!NEWAREA()) break;
  }
  // Not a single DIR file on disk is a board whose drives are not mapped
  // (a crontab without the QUORVEL_DRIVE_ variables), not a quiet day: the
  // run says it did nothing.
  if (areas > 0 && dir_files_found == 0) runtime::NoteFailure();
}

void AddRun::SummarizeArea() {
  std::string line = "/ADD area " + area_.area_no + "-" + area_.level + " " + area_.dirname + ": " +
                     std::to_string(tally_.added) + " added, " + std::to_string(tally_.duplicates) +
                     (tally_.duplicates == 1 ? " duplicate" : " duplicates");
  if (tally_.not_on_disk > 0) {
    line += ", " + std::to_string(tally_.not_on_disk) + " listed but not on disk: " + tally_.names;
    if (tally_.not_on_disk > static_cast<long>(kSummaryNames)) {
      line += " and " + std::to_string(tally_.not_on_disk - static_cast<long>(kSummaryNames)) + " more";
    }
  }
  runtime::AddSummaryLine(std::move(line));
}

void AddRun::SummarizeMissingDirFile(const char* what) {
  std::string line = "/ADD area " + area_.area_no + "-" + area_.level + ": DIR file " + area_.dirname;
  // Where it was looked for on this machine: a drive without its
  // QUORVEL_DRIVE_ variable shows here.
  std::string host;
  if (runtime::DefaultEnv()->MapPath(area_.dirname, &host)) {
    line += " (" + host + ")";
  } else {
    line += " (drive not mapped)";
  }
  runtime::AddSummaryLine(line + " " + what);
}

void AddRun::CloseDirFile(Handle h) {
  if (FCLOSE(h)) return;
  for (int attempt = 1; attempt <= kCloseRetries; ++attempt) {
    At(12, 0, "Error closing file, retry #" + StrNum(attempt, 5, 0));
    if (FCLOSE(h)) return;
  }
}

void AddRun::MarkVisited(int32_t recno) {
  const auto i = static_cast<size_t>(recno);
  if (i >= visited_.size()) visited_.resize(i + 1, false);
  if (visited_[i]) {
    const std::string index = dispatch::AreaIndexes().front();
    Must("walk fardata", [&] {
      return runtime::Status::Corruption(index + ": the index does not agree with " +
                                         std::string(dispatch::kAreaTable) + ".dbf: record " +
                                         std::to_string(recno) + " is reached twice");
    });
  }
  visited_[i] = true;
}

bool AddRun::NEWAREA() {
  wa_.Select(dispatch::kAreaArea);
  if (wa_.eof()) {
    wa_.Select(dispatch::kCatalogArea);
    return false;
  }
  Must("skip fardata", [&] { return wa_.Skip(1); });
  const std::string key = Text("AREALVL") + Text("FARAREA");
  const int32_t reached = wa_.RecNo();
  if (wa_.eof()) {
    wa_.Select(dispatch::kCatalogArea);
    return false;
  }
  // Each area record once: an index that leads back to a record already
  // walked disagrees with the table, and following it could go round for
  // ever (an area without a DIR file counts for nothing below).
  MarkVisited(reached);
  Must("seek fardata", [&] { return wa_.Seek(Value(key)); });
  // Two area records may share a key; the seek then lands on the first of
  // them, and going on from there would walk the same records again.
  if (!wa_.found() || wa_.RecNo() != reached) {
    Must("goto fardata", [&] { return wa_.Goto(reached); });
  }
  LoadArea();
  wa_.Select(dispatch::kCatalogArea);
  return true;
}

void AddRun::ReadDirFile(Handle h) {
  entries_ = 0;
  lines_ = 0;
  tally_ = Tally();
  At(2, 0, Blanks(60));
  At(2, 0, "Area #" + area_.area_no + "-" + area_.level + "  *" + AllTrim(area_.desc) + "*  ");
  mdpath_ = MDPATH();
  At(1, 0, Blanks(79));
  At(1, 0, "Current Path=" + mdpath_);
  if (look_ahead_) {
    window_end_ = WindowEnd(area_.dirname);
    if (window_end_ <= 0) {
      NextWindow(area_.dirname, 0);
      window_end_ = WindowEnd(area_.dirname);
    }
  }
  while (!FEOF(h)) {
    // Between two lines the catalogue, QVEXT.TXT and the log agree: a stop
    // signal ends the run here (program end writes what is held back).
    StopIfSignalled();
    WriteLogIfDue();
    OneLine(h);
  }
  WriteLog();
}

// The names the DIR files' entry lines give, read ahead from where the walk
// stands (file at offset, then the files it reads after it) and looked up in
// fname.ndx together, in name order: the index's leaves are then walked
// once, and its changes may all be made on its thread while the entries
// are read. What an entry line turns out to be is still for the walk to
// tell; a name it meets that was not looked up here (a file changed since,
// a line read otherwise the second time) is sought in the index itself,
// once its thread has made the changes given to it. A stop signal ends the
// reading ahead; the walk then stops before its next line.
//
// The next window's names are looked up on fname.ndx's thread while the
// walk reads this one's entries (AskAhead); the walk takes them when it
// gets there (TakeAhead), and looks them up itself only when it has gone
// elsewhere.
void AddRun::NextWindow(const std::string& file, int32_t offset) {
  if (!TakeAhead(file, offset)) LookAhead(file, offset);
  AskAhead();
}

// Reads the names of the next window_names_ entry lines from file at offset
// on, in order and each once, and where they came from.
void AddRun::ReadNames(const std::string& file, int32_t offset, std::vector<std::string>* keys,
                       std::vector<Stretch>* stretches) {
  keys->clear();
  stretches->clear();
  runtime::Env* env = runtime::DefaultEnv();
  const size_t key_length = static_cast<size_t>(wa_.IndexKeyLength());
  auto line = [&](std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    s.remove_prefix(std::min(s.find_first_not_of(' '), s.size()));
    Marker marker;
    const LineKind kind = KindOf(s, &marker);
    if (kind == LineKind::kInvisibleEntry) s.remove_prefix(1);
    if (kind != LineKind::kEntry && kind != LineKind::kInvisibleEntry) return;
    std::string key = Upper(AllTrim(NameStage(s, /*cd=*/true, "", probe_).name));
    if (key.size() > key_length) key.resize(key_length);
    if (!key.empty()) keys->push_back(std::move(key));
  };
  std::string chunk(static_cast<size_t>(kLookAheadBytes), '\0'), carry;
  auto at = std::find(dir_files_.begin(), dir_files_.end(), file);
  std::vector<std::string> files = {file};
  if (at != dir_files_.end()) files.insert(files.end(), at + 1, dir_files_.end());
  for (const std::string& name : files) {
    if (keys->size() >= window_names_ || runtime::StopSignal() != 0) break;
    const int32_t from = name == file ? offset : 0;
    Stretch stretch{name, from, INT32_MAX};
    // Read-only; whatever fails here is for the walk to meet and report.
    const Handle h = env->FileExists(name) ? FOPEN(name, 0) : runtime::kNoHandle;
    if (h == runtime::kNoHandle || (from > 0 && FSEEK(h, from, 0) != from)) {
      if (h != runtime::kNoHandle) FCLOSE(h);
      // The walk's own file is left to the seeks; one further on is tried
      // again when the walk gets there.
      if (name == file) stretches->push_back(stretch);
      continue;
    }
    // The bytes in large reads, the lines by their line feeds: the text the
    // walk then reads line by line.
    int32_t pos = from;  // where the bytes in chunk begin
    bool full = false;
    for (;;) {
      const int32_t got = FREAD(h, &chunk, kLookAheadBytes);
      if (got <= 0) break;
      std::string_view rest(chunk.data(), static_cast<size_t>(got));
      size_t used = 0;
      for (size_t nl; (nl = rest.find('\n', used)) != std::string_view::npos; used = nl + 1) {
        if (carry.empty()) {
          line(rest.substr(used, nl - used));
        } else {
          carry.append(rest.substr(used, nl - used));
          line(carry);
          carry.clear();
        }
        if (keys->size() >= window_names_) {
          // Enough: the rest of the file from the next line on waits.
          stretch.end = pos + static_cast<int32_t>(nl + 1);
          full = true;
          break;
        }
      }
      if (full) break;
      carry.append(rest.substr(used));
      pos += got;
      if (got < kLookAheadBytes || runtime::StopSignal() != 0) break;
    }
    if (!full && !carry.empty()) line(carry);
    carry.clear();
    FCLOSE(h);
    stretches->push_back(stretch);
  }
  std::sort(keys->begin(), keys->end());
  keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  window_names_ = std::min(window_names_ * 2, kMostLookAhead);
}

// The window from file at offset on, looked up here.
void AddRun::LookAhead(const std::string& file, int32_t offset) {
  ReadNames(file, offset, &known_keys_, &window_);
  Must("seek quorvel", [&] { return wa_.SeekKeys(known_keys_, &known_hits_); });
  ForgetAdded();
}

// Nothing added since the lookups of known_keys_ yet (the index holds
// what was added before them).
void AddRun::ForgetAdded() {
  known_added_.assign(known_keys_.size(), 0);
  carried_.assign(known_keys_.size(), Added());
  strays_.clear();
}

// The window after this one, from where this one ends, asked for on
// fname.ndx's thread (nothing when this one reached the last file's end).
void AddRun::AskAhead() {
  asked_ = false;
  if (window_.empty() || window_.back().end == INT32_MAX) return;
  std::vector<std::string> keys;
  ReadNames(window_.back().file, window_.back().end, &keys, &asked_window_);
  if (keys.empty()) return;
  Must("seek quorvel", [&] { return wa_.AskKeys(&keys); });
  asked_records_ = wa_.RecCount();
  asked_ = true;
}

// The window asked for, when it starts at file and offset: its lookups, and
// what was added since they were asked for. Else it is dropped.
bool AddRun::TakeAhead(const std::string& file, int32_t offset) {
  if (!asked_) return false;
  asked_ = false;
  std::vector<std::string> keys;
  std::vector<runtime::WorkAreas::KeyHit> hits;
  Must("seek quorvel", [&] { return wa_.AskedKeys(&keys, &hits); });
  // (Where the walk passed the rest of a file without reading on, the
  // window's first stretch is that empty rest.)
  if (std::none_of(asked_window_.begin(), asked_window_.end(),
                   [&](const Stretch& st) { return st.file == file && st.from == offset; })) {
    return false;
  }
  // The names added since the lookups were asked for (records past
  // asked_records_), in index order: those in this window under their own
  // names, and the strays.
  const size_t key_length = static_cast<size_t>(wa_.IndexKeyLength());
  std::vector<Added> since;
  for (size_t j = 0; j < known_keys_.size(); ++j) {
    if (known_added_[j] <= asked_records_) continue;
    since.push_back({known_keys_[j], known_added_[j]});
    since.back().key.resize(key_length, ' ');
  }
  // Of equal keys the first record added is the one a seek finds. The names
  // are in order already (and the strays), blank-padded too unless a name
  // holds a character below the blank.
  auto before = [](const Added& x, const Added& y) { return x.key != y.key ? x.key < y.key : x.recno < y.recno; };
  const size_t own = since.size();
  for (const auto& [key, recno] : strays_) {
    if (recno > asked_records_) since.push_back({key, recno});
  }
  if (std::is_sorted(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(own), before)) {
    std::inplace_merge(since.begin(), since.begin() + static_cast<std::ptrdiff_t>(own), since.end(), before);
  } else {
    std::sort(since.begin(), since.end(), before);
  }
  known_keys_ = std::move(keys);
  known_hits_ = std::move(hits);
  ForgetAdded();
  window_ = std::move(asked_window_);
  // For each name the first of them at or after it, when it begins with it:
  // the names rise, and so does where that one stands.
  size_t at = 0;
  for (size_t j = 0; j < known_keys_.size() && at < since.size(); ++j) {
    while (at < since.size() && since[at].key < known_keys_[j]) ++at;
    if (at < since.size() && since[at].key.starts_with(known_keys_[j])) carried_[j] = since[at];
  }
  return true;
}

// Where the names looked up end in file: 0 when none of them is from it.
int32_t AddRun::WindowEnd(const std::string& file) const {
  for (const Stretch& s : window_) {
    if (s.file == file) return s.end;
  }
  return 0;
}

// Whether the catalogue holds a name beginning with name, as a seek in
// fname.ndx tells (deleted records too); when it does, the catalogue stands
// on the record found. From what LookAhead found and the names added since,
// the first in the index's order of the two; else by the seek.
bool AddRun::Catalogued(const std::string& name) {
  const size_t key_length = static_cast<size_t>(wa_.IndexKeyLength());
  const std::string key = name.substr(0, key_length);
  const auto k = std::lower_bound(known_keys_.begin(), known_keys_.end(), key);
  entry_key_ = std::string::npos;
  if (!look_ahead_ || k == known_keys_.end() || *k != key) {
    // Not looked up: the index itself answers, once its thread is done (a
    // name added after this is kept with the strays).
    Seek(key);
    return wa_.found();
  }
  entry_key_ = static_cast<size_t>(k - known_keys_.begin());
  const runtime::WorkAreas::KeyHit& hit = known_hits_[entry_key_];
  int32_t recno = hit.recno;
  std::string best = hit.key;
  auto consider = [&](const std::string& stored, int32_t r) {
    if (recno == 0 || stored < best) {
      recno = r;
      best = stored;
    }
  };
  // Then those added before this window's names were taken (added earlier
  // than the ones below), and the names added since that begin with it,
  // which lie right after it.
  if (carried_[entry_key_].recno != 0) consider(carried_[entry_key_].key, carried_[entry_key_].recno);
  for (size_t j = entry_key_; j < known_keys_.size() && known_keys_[j].starts_with(key); ++j) {
    if (known_added_[j] == 0) continue;
    std::string stored = known_keys_[j];
    stored.resize(key_length, ' ');
    consider(stored, known_added_[j]);
  }
  for (auto a = strays_.lower_bound(key); a != strays_.end() && a->first.starts_with(key); ++a) {
    consider(a->first, a->second);
  }
  if (recno == 0) return false;
  if (recno > wa_.RecCount()) {
    // An entry past the table's end: the seek reports it as the index's fault.
    Seek(key);
    return wa_.found();
  }
  Must("goto quorvel", [&] { return wa_.Goto(recno); });
  return true;
}

void AddRun::OneLine(Handle h) {
  // A failed read gives "" like an empty line, but leaves the position
  // where it was: reading on would meet the same failure for ever. It goes
  // to the run-time error handler, whose Retry reads again.
  const int32_t before = FTELL(h);
  // Past the names looked up: the next ones.
  if (look_ahead_ && before >= window_end_) {
    NextWindow(area_.dirname, before);
    window_end_ = WindowEnd(area_.dirname);
  }
  std::string raw;
  Must("read DIR file", [&] {
    raw = FREADLINE(h);
    if (!raw.empty() || FTELL(h) != before || FEOF(h)) return runtime::Status::OK();
    return runtime::Status::IOError(area_.dirname + ": cannot be read");
  });
  const ClassifiedLine c = ClassifyLine(raw);
  ++lines_;
  if (opt_.screen) {
    row_.assign("Lines Processed ");
    AppendNum(&row_, lines_, 5);
    Print(6, 0, row_);
    // 80 blanks and then the line over them: the line filled up to 80.
    std::string_view shown = std::string_view(c.shown).substr(0, 79);
    shown = shown.substr(0, shown.find_last_not_of(' ') + 1);
    row_.assign(shown);
    row_.resize(80, ' ');
    Print(7, 0, row_);
  }
  switch (c.kind) {
    case LineKind::kComment:
      return;  // the collecting state and an open record stay as they are
    case LineKind::kContinuation:
      ContinuationLine(c);
      return;
    case LineKind::kInvisibleEntry:
      EntryLine(c, true);
      return;
    case LineKind::kEntry:
      EntryLine(c, false);
      return;
  }
}

void AddRun::ContinuationLine(const ClassifiedLine& c) {
  if (!DOEXTS) return;
  if (!XFILENAME.empty()) {
    // The first continuation of the file added last begins its record.
    XFILENAME = Upper(AllTrim(XFILENAME));
    if (opt_.ext) ext_.Begin(XFILENAME, XDESC, c.continuation);
    CheckExt();
    // The seek can only land on the record added last: the duplicate test
    // sought the same name and found nothing, and nothing was appended
    // since. While the pointer still stands on that record the seek is left
    // out; it would find that very record.
    bool found = added_recno_ > 0 && !wa_.eof() && wa_.RecNo() == added_recno_;
    if (!found) {
      Seek(XFILENAME);
      found = wa_.found();
    }
    if (found) {
      Put("XEND", Value(true));
    } else if (c.marker == Marker::kBangArrow || c.marker == Marker::kBang) {
      if (opt_.screen) runtime::TheConsole().Out("\a");
      Print(23, 0, "Not Found");
    }
    XFILENAME.clear();
    return;
  }
  if (opt_.ext) ext_.Add(c.continuation);
  CheckExt();
}

void AddRun::EntryLine(const ClassifiedLine& c, bool invisible) {
  if (opt_.ext) ext_.EndLater();
  CommitIfDue();
  const NameResult named = NameStage(c.line, area_.cd, mdpath_, probe_);
  if (named.missing) {
    DOEXTS = false;
    if (!area_.cd && !named.name.empty()) {
      if (tally_.not_on_disk++ < static_cast<long>(kSummaryNames)) {
        if (!tally_.names.empty()) tally_.names += ", ";
        tally_.names += named.name;
      }
    }
    return;
  }
  ++entries_;
  const Entry e = DetailStage(c.line, c.copy, area_.cd, mdpath_, named, probe_);
  if (e.no_name) {
    DOEXTS = false;
    return;
  }
  DOEXTS = true;
  if (Catalogued(Upper(AllTrim(e.name)))) {
    DOEXTS = false;
    if (opt_.screen) {
      At(13, 0, Blanks(70));
      const std::string_view name(e.name);
      row_.assign(name.substr(0, name.find_last_not_of(' ') + 1));
      row_ += " Already exists, entry skipped!";
      At(13, 0, row_);
    }
    ++tally_.duplicates;
    LogDuplicate();
    return;
  }
  AddFile(e, invisible);
}

void AddRun::AddFile(const Entry& e, bool invisible) {
  if (opt_.screen) {
    row_.assign("Processing entry ");
    AppendNum(&row_, entries_, 5);
    Print(3, 0, row_);
    // 78 blanks and then the entry over them: the entry filled up to 78.
    row_.assign(e.name);
    row_ += ' ';
    AppendNum(&row_, e.size, 9);
    row_ += ' ';
    row_ += e.date_text;
    row_ += ' ';
    row_.append(e.description, 0, 40);
    if (row_.size() < 78) row_.resize(78, ' ');
    Print(4, 0, row_);
  }

  Must("append quorvel", [&] { return wa_.Append(); });
  added_recno_ = wa_.RecNo();
  XFILENAME = Upper(e.name);
  const runtime::Date date = runtime::Ctod(e.date_text);
  Put("AREA_NO", Value(area_.area_no));
  Put("AREALVL", Value(area_.level));
  Put("FILE_NAME", Value(XFILENAME));
  if (look_ahead_) {
    // Its fname.ndx key is the field as stored, blanks to its width: noted
    // with its name when they agree, else on its own (the first record of
    // a key is the one a seek finds, an equal one after it comes later).
    const std::string stored = runtime::AsString(Field(log_fields_.file_name, &other_field_));
    std::string padded = entry_key_ != std::string::npos ? known_keys_[entry_key_] : std::string();
    padded.resize(stored.size(), ' ');
    if (entry_key_ != std::string::npos && padded == stored) {
      if (known_added_[entry_key_] == 0) known_added_[entry_key_] = added_recno_;
    } else {
      strays_.emplace(stored, added_recno_);
    }
  }
  Put("DATE", Value(date));
  Put("PUTOL", Value(runtime::Today()));
  Put("SIZE", Value(static_cast<double>(e.size)));
  Put("DESCRIP", Value(e.description));
  // Both logicals are written even when false: a new record's blank reads
  // as "unknown" rather than false in some xBase readers.
  Put("INVISIBLE", Value(invisible));
  Put("LAST_ACC", Value(date));
  Put("XEND", Value(false));
  ++added_;
  ++tally_.added;
  XDESC = e.description;

  if (opt_.screen) {
    row_.assign("Total files Added=");
    AppendNum(&row_, added_, 6);
    Print(5, 0, row_);
  }
}

// One line per skipped entry, describing the catalogue record that was
// found. The lines are collected and written in one write when the first of
// them has waited the options' delay (100 ms), at the end of each DIR file and of the run, and
// when the run-time error handler ends the program: a write for every
// duplicate cost more than the rest of the duplicate. A run killed by a
// signal can lose the lines of its last moments; the entries are still
// duplicates, and the next run logs them again. The log is created (or
// opened to append) at the first write and kept open; when it cannot be
// opened, the lines of that write are lost and the next write tries again.
// Failed writes are not detected.
void AddRun::LogDuplicate() {
  if (!opt_.dup_log) return;
  std::string& line = log_line_;
  const LogFields& f = log_fields_;
  line.assign(runtime::Dtoc(runtime::Today()));
  line += "  ";
  AppendText(&line, f.area_no);
  line += '-';
  AppendText(&line, f.arealvl);
  line += "  ";
  AppendText(&line, f.file_name);
  line += "  ";
  const double size = runtime::AsNumber(Field(f.size, &other_field_));
  runtime::AppendStrNum(size, 7, 0, &line);
  line += "  ";
  line += runtime::Dtoc(runtime::AsDate(Field(f.date, &other_field_)));
  line += "  ";
  const Value& descrip = Field(f.descrip, &text_field_);
  if (runtime::IsString(descrip)) {
    const std::string_view d = std::get<std::string>(descrip);
    const size_t start = d.find_first_not_of(' ');
    if (start != std::string_view::npos) line += d.substr(start, d.find_last_not_of(' ') + 1 - start);
  }
  if (log_pending_.empty()) log_pending_since_ = std::chrono::steady_clock::now();
  // As FWRITELINE writes it: the text up to a NUL, then CR LF.
  log_pending_.append(std::string_view(line).substr(0, line.find('\0')));
  log_pending_ += "\r\n";
  WriteLogIfDue();
}

void AddRun::WriteLogIfDue() {
  if (log_pending_.empty()) return;
  if (log_pending_.size() >= kLogBatch ||
      std::chrono::steady_clock::now() - log_pending_since_ >= opt_.log_delay) {
    WriteLog();
  }
}

void AddRun::WriteLog() {
  if (log_pending_.empty()) return;
  if (log_ == runtime::kNoHandle) {
    log_ = runtime::DefaultEnv()->FileExists(dispatch::kDupLogFile) ? FOPEN(dispatch::kDupLogFile, 2)
                                                               : FCREATE(dispatch::kDupLogFile, 0);
    if (log_ != runtime::kNoHandle) FSEEK(log_, 0, 2);
  }
  if (log_ != runtime::kNoHandle) linefile::FWRITE(log_, log_pending_);
  log_pending_.clear();
}

void AddRun::Finish() {
  runtime::Console& con = runtime::TheConsole();
  CloseRun();
  con.SetPos(8, 0);
  con.LineOut("\a");
  con.LineOut("Processing Complete!!");
}

}  // namespace

bool RunAdd(const AddOptions& options) {
  AddRun run(options);
  return run.Run();
}

bool QVADD() { return RunAdd(AddOptions()); }

}  // namespace quorvel::import
