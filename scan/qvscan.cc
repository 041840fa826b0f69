// /SCAN: the area walk, the comparison of each area's directory with its DIR
// file, and the atomic replacement of the DIR file.
//
// The areas are taken as /ADD takes them: the area table in the order of
// its fararea index, areas numbered "000" left out, the files of an area
// reached through its access path (the true drive in place of the path's
// drive letter behind a CD server). Areas on CD are not scanned: their DIR
// files describe discs, not a directory this program can add to.
#include "scan/qvscan.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "basics/ascii.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "import/listing_line.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/spill_sort.h"
#include "scan/listing_writer.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::scan {

namespace {

using import::AllTrim;
using import::RightTrim;
using import::Upper;
using runtime::Env;
using runtime::Handle;
using runtime::Must;
using runtime::StrNum;
using runtime::Value;

constexpr const char* kTitle = " QUORVEL 1.0 FILE MGR. ";
constexpr int kNoticeWidth = 49;
constexpr const char* kNotice = "Scanning the file areas for new files";
// The temporary name a DIR file is written under, in its own directory.
constexpr const char* kTempName = "QVSCAN.$$$";
// The sorts' temporary file, in the current directory (removed from it as
// soon as it is made).
constexpr const char* kSpillName = "QVSCANS.$$$";
// Names of files left out for not fitting a DIR file, shown per area.
constexpr size_t kUnfitShown = 5;

std::string Centered(std::string_view text, int width) {
  std::string s(text.substr(0, static_cast<size_t>(width)));
  const int left = (width - static_cast<int>(s.size())) / 2;
  s.insert(0, static_cast<size_t>(left), ' ');
  s.resize(static_cast<size_t>(width), ' ');
  return s;
}

struct Area {
  std::string dirname;  // trailing blanks removed
  std::string area_no;
  std::string level;
  std::string path;  // FARPATH, trailing blanks removed
  std::string desc;
  bool cd = false;
  std::string truedrv;
  bool cdserver = false;

  std::string MDPATH() const {
    if (!cdserver) return path;
    return truedrv + (path.size() > 1 ? path.substr(1) : std::string());
  }
};

// The part of a DOS name after its last separator or drive colon.
std::string_view BaseName(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The directory part with its separator ("" for a bare name).
std::string_view DirPart(std::string_view name) {
  const size_t cut = name.find_last_of("\\/:");
  return cut == std::string_view::npos ? std::string_view() : name.substr(0, cut + 1);
}

// What the pass over a DIR file saw of it: enough to tell, when it is
// copied into its replacement, that the copy is of the same bytes.
struct SeenFile {
  uint64_t size = 0;
  uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a of the bytes
  char last = 0;                          // the last byte (size > 0)

  void Add(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) hash = (hash ^ static_cast<uint8_t>(p[i])) * 0x100000001b3ULL;
    if (n > 0) last = p[n - 1];
    size += n;
  }
  bool operator==(const SeenFile& o) const { return size == o.size && hash == o.hash; }
};

constexpr int32_t kBlock = 65536;
// /ADD reads a DIR file at most this many bytes at a time, line end included.
constexpr size_t kPiece = 255;

// The DIR file read in blocks through the DOS services (its size does not
// matter) and cut into the pieces /ADD reads as lines; each piece's name,
// taken apart by /ADD's grammar, in upper case, handed to listed. False when
// it cannot be read.
bool ForEachListedName(Env* env, const std::string& name, SeenFile* seen,
                       const std::function<void(const std::string&)>& listed) {
  const Handle h = env->DosOpen(name, runtime::kReadOnlyAccess);
  if (h == runtime::kNoHandle) return false;
  std::string buf;  // a piece's bytes never lie across two blocks' reads
  size_t pos = 0;
  bool ok = true, end = false;
  std::vector<char> block(kBlock);
  std::string raw;
  for (;;) {
    while (!end && buf.size() - pos < kPiece) {
      const int32_t n = env->DosRead(h, block.data(), kBlock);
      if (n < 0) ok = false;
      if (n <= 0) {
        end = true;
        break;
      }
      seen->Add(block.data(), static_cast<size_t>(n));
      buf.erase(0, pos);
      pos = 0;
      buf.append(block.data(), static_cast<size_t>(n));
    }
    if (pos >= buf.size()) break;
    const std::string_view rest = std::string_view(buf).substr(pos, kPiece);
    const size_t lf = rest.find('\n');
    const std::string_view piece = lf == std::string_view::npos ? rest : rest.substr(0, lf + 1);
    pos += piece.size();
    raw.clear();
    for (const char c : piece) {
      if (c == '\r' || c == '\n') continue;
      raw += c == '\0' ? ' ' : c;
    }
    const import::ClassifiedLine c = import::ClassifyLine(raw);
    if (c.kind != import::LineKind::kEntry && c.kind != import::LineKind::kInvisibleEntry) continue;
    const import::NameResult n = import::NameStage(c.line, true, "", nullptr);
    const std::string up = Upper(AllTrim(n.name));
    if (!up.empty()) listed(up);
  }
  env->DosClose(h);
  return ok;
}

class ScanRun {
 public:
  explicit ScanRun(const ScanOptions& options)
      : opt_(options), env_(runtime::DefaultEnv()), wa_(runtime::TheWorkAreas()) {}
  bool Run();

 private:
  std::string Text(const char* field) {
    Value v;
    Must("read field", [&] { return wa_.Get(field, &v); });
    return runtime::AsString(v);
  }
  bool Logical(const char* field) {
    Value v;
    Must("read field", [&] { return wa_.Get(field, &v); });
    return runtime::AsLogical(v);
  }
  bool Screen() const { return opt_.screen && !opt_.dry; }
  void At(int row, int col, std::string_view text) {
    if (Screen()) runtime::TheConsole().OutAt(row, col, text);
  }
  void Print(int row, int col, std::string_view text) {
    if (Screen()) linefile::PRINT(row, col, text);
  }
  void Counter(int row, std::string_view label, long n) {
    if (Screen()) Print(row, 0, std::string(label) + StrNum(static_cast<double>(n), 6, 0));
  }

  void Start();
  void ReadAreas();
  void BoardFiles();
  void ScanArea(const Area& area);
  void Finish();

  const ScanOptions opt_;
  Env* env_;
  runtime::WorkAreas& wa_;
  std::vector<Area> areas_;
  std::set<std::string> board_files_;  // upper case
  long looked_at_ = 0;
  long appended_ = 0;
  long described_ = 0;
  long unreadable_ = 0;
  bool no_library_said_ = false;
};

bool ScanRun::Run() {
  Start();
  ReadAreas();
  BoardFiles();
  for (const Area& area : areas_) ScanArea(area);
  Finish();
  return true;
}

void ScanRun::Start() {
  runtime::Console& con = runtime::TheConsole();
  if (!Screen()) return;
  con.SetColor("W+/n");
  con.Clear();
  con.SetColor("W+/R");
  con.Out(kTitle);
  con.SetColor("N/BG");
  con.Out(Centered(kNotice, kNoticeWidth));
  con.SetColor("W+/BG");
  con.Out(runtime::TimeOfDay().substr(0, 5) + "   ");
  con.SetColor("w+/n");
}

// The areas, in index order, read at once: the table is not held open while
// archives are read.
void ScanRun::ReadAreas() {
  wa_.Select(dispatch::kAreaArea);
  Must("use fardata", [&] { return wa_.Use(dispatch::kAreaTable); });
  Must("set index fardata", [&] { return wa_.SetIndex(dispatch::AreaIndexes()); });
  while (!wa_.eof()) {
    if (!Text("FARAREA").starts_with("000")) {
      Area a;
      a.dirname = RightTrim(Text("DIRNAME"));
      a.area_no = Text("FARAREA");
      a.level = Text("AREALVL");
      a.path = RightTrim(Text("FARPATH"));
      a.desc = Text("FARDESC");
      a.cd = Logical("CD");
      a.truedrv = Text("TRUEDRV");
      a.cdserver = Logical("CDSERVER");
      areas_.push_back(std::move(a));
    }
    Must("skip fardata", [&] { return wa_.Skip(1); });
  }
  Must("close fardata", [&] { return wa_.Close(); });
  wa_.Select(dispatch::kCatalogArea);
}

// What lies in an area's directory but belongs to the board, not to the
// callers: tables, indexes, the description text and logs, list files, DIR
// files and this command's own temporary file.
void ScanRun::BoardFiles() {
  for (const char* table :
       {dispatch::kCatalogTable, dispatch::kAreaTable, dispatch::kConfigTable, dispatch::kFileopTable}) {
    board_files_.insert(Upper(std::string(table) + ".DBF"));
  }
  for (const dispatch::IndexDef& def : dispatch::kAllIndexes) board_files_.insert(Upper(def.file));
  for (const char* name : {dispatch::kExtTextFile, dispatch::kExtBackupFile, dispatch::kDupLogFile,
                           dispatch::kMasterListFile, kTempName, kSpillName}) {
    board_files_.insert(name);
  }
  for (const Area& a : areas_) {
    board_files_.insert(Upper(BaseName(a.dirname)));
    board_files_.insert(Upper(AllTrim(a.level) + AllTrim(a.area_no) + ".INX"));
  }
}

// A name of the area's directory or of its DIR file as the sort of the
// area's names keeps it, in a record of fixed width: the name in upper case
// padded with NULs to width bytes (no name holds a NUL, so the padded names
// compare as the upper-case names do, a name before the longer ones it
// begins), then 0 for a name of the DIR file or 1 for a file on disk (of
// equal names the DIR file's come first), then a bit for each of the name's
// bytes, set where it is a lower-case letter, and, of a file on disk, its
// size and date. Names of one upper case differ only in those bits, and in
// the order of the bits (the first byte's the highest) as the names' bytes
// do: the key orders the names by their upper case, and names that differ
// only in case by their bytes.
class NameRecords {
 public:
  explicit NameRecords(size_t width)
      : width_(width), bits_((width + 7) / 8), record_(width + 1 + bits_ + kTail, '\0') {}

  size_t key_bytes() const { return width_ + 1 + bits_; }
  size_t record_bytes() const { return record_.size(); }

  // up: a name of the DIR file in upper case, at most width bytes.
  const char* Listed(std::string_view up) {
    std::fill(record_.begin(), record_.end(), '\0');
    std::memcpy(record_.data(), up.data(), up.size());
    return record_.data();
  }
  // f.name: at most width bytes.
  const char* OnDisk(const runtime::DirFile& f) {
    std::fill(record_.begin(), record_.end(), '\0');
    char* const bits = record_.data() + width_ + 1;
    for (size_t i = 0; i < f.name.size(); ++i) {
      record_[i] = runtime::AsciiUpper(f.name[i]);
      if (record_[i] != f.name[i]) bits[i / 8] = static_cast<char>(bits[i / 8] | (0x80 >> (i % 8)));
    }
    record_[width_] = 1;
    char* tail = bits + bits_;
    const int64_t size = f.size;
    const int32_t year = f.year;
    std::memcpy(tail, &size, 8);
    std::memcpy(tail + 8, &year, 4);
    tail[12] = static_cast<char>(f.month);
    tail[13] = static_cast<char>(f.day);
    return record_.data();
  }

  bool IsOnDisk(const char* r) const { return r[width_] != 0; }
  std::string_view UpperName(const char* r) const {
    return std::string_view(r, strnlen(r, width_));
  }
  // The file on disk the record was made of.
  runtime::DirFile File(const char* r) const {
    runtime::DirFile f;
    f.name.assign(UpperName(r));
    const char* const bits = r + width_ + 1;
    for (size_t i = 0; i < f.name.size(); ++i) {
      if ((bits[i / 8] & (0x80 >> (i % 8))) != 0) f.name[i] = static_cast<char>(f.name[i] - 'A' + 'a');
    }
    const char* tail = bits + bits_;
    int32_t year = 0;
    std::memcpy(&f.size, tail, 8);
    std::memcpy(&year, tail + 8, 4);
    f.year = year;
    f.month = static_cast<uint8_t>(tail[12]);
    f.day = static_cast<uint8_t>(tail[13]);
    return f;
  }

 private:
  static constexpr size_t kTail = 8 + 4 + 1 + 1;
  const size_t width_, bits_;
  std::string record_;
};

// Names of up to kShortName bytes (all that fit a DIR file among them) are
// sorted in small records; longer ones, which never fit, in records of
// kLongName bytes by a sort of their own, made when the first comes. A name
// longer still is on no line of a DIR file (a line /ADD reads is at most
// kPiece bytes) and left out at once.
constexpr size_t kShortName = 12;
constexpr size_t kLongName = 255;
static_assert(kPiece <= kLongName);

// The names left out for not fitting a DIR file: how many, and the first
// few in order.
struct Unfit {
  size_t count = 0;
  std::vector<std::string> first;

  void Note(std::string_view name) {
    ++count;
    const auto at = std::upper_bound(first.begin(), first.end(), name,
                                     [](std::string_view n, const std::string& f) { return n < f; });
    if (static_cast<size_t>(at - first.begin()) >= kUnfitShown) return;
    first.insert(at, std::string(name));
    if (first.size() > kUnfitShown) first.pop_back();
  }
};

// The DIR file with the new lines at its end, written under a temporary
// name beside it as the lines come, flushed and renamed over it: a failure
// at any point leaves the old file as it was. The old bytes are copied in
// blocks before the first new line, and must be the ones the scan read,
// and still be when the new file is complete (a file changed meanwhile is
// left alone: its new lines were not compared with the directory). A DIR
// file that is read-only (the DOS attribute) is not replaced.
class DirReplacement {
 public:
  DirReplacement(Env* env, std::string dirname, const SeenFile& seen, bool existed)
      : env_(env), dirname_(std::move(dirname)), seen_(seen), existed_(existed) {}
  ~DirReplacement() { Abandon(""); }
  DirReplacement(const DirReplacement&) = delete;
  DirReplacement& operator=(const DirReplacement&) = delete;

  // The line and its line end, after the old bytes.
  void Append(std::string_view line) {
    if (!begun_) Begin();
    if (failed_) return;
    pending_.append(line);
    pending_ += "\r\n";
    if (pending_.size() >= static_cast<size_t>(kBlock)) Flush();
  }
  // Puts the new file in place; false, with why(), when it was not.
  bool Finish();
  // Nothing is put in place; why, unless another reason came first, is why().
  void Abandon(std::string why) {
    if (failed_ || done_) return;
    if (begun_) {
      GiveUp(std::move(why));
    } else {
      Fail(std::move(why));
    }
  }
  const std::string& why() const { return why_; }

 private:
  void Begin();
  void Flush() {
    if (!Write(pending_.data(), pending_.size())) GiveUp("write failed (disk full?), left as it was");
    pending_.clear();
  }
  bool Write(const char* p, size_t size) {
    for (size_t done = 0; done < size;) {
      const int32_t chunk = static_cast<int32_t>(std::min<size_t>(size - done, 1 << 20));
      const int32_t n = env_->DosWrite(h_, p + done, chunk);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // The old file from where its handle stands, counted into *read, each
  // block also written to the new file when copy is set. False when it
  // cannot be read or the copy not written (why() set).
  bool ReadOld(SeenFile* read, bool copy);
  void Fail(std::string why) {
    failed_ = true;
    why_ = std::move(why);
  }
  void GiveUp(std::string why) {
    if (h_ != runtime::kNoHandle) env_->DosClose(h_);
    h_ = runtime::kNoHandle;
    CloseOld();
    env_->DosDelete(temp_);
    runtime::ForgetTempFile(slot_);
    slot_ = -1;
    Fail(std::move(why));
  }
  void CloseOld() {
    if (old_ != runtime::kNoHandle) env_->DosClose(old_);
    old_ = runtime::kNoHandle;
  }

  Env* const env_;
  const std::string dirname_;
  const SeenFile seen_;
  const bool existed_;
  bool begun_ = false, failed_ = false, done_ = false;
  std::string why_;
  Handle old_ = runtime::kNoHandle;
  Handle h_ = runtime::kNoHandle;
  std::string temp_;
  int slot_ = -1;
  std::string pending_;  // lines not yet written
};

void DirReplacement::Begin() {
  begun_ = true;
  if (existed_) {
    old_ = env_->DosOpen(dirname_, runtime::kReadWriteAccess);
    if (old_ == runtime::kNoHandle) return Fail("cannot be opened for writing (read-only?), left as it was");
  }
  temp_ = std::string(DirPart(dirname_)) + kTempName;
  h_ = env_->DosCreate(temp_, 0);
  if (h_ == runtime::kNoHandle) {
    CloseOld();
    return Fail("the temporary file " + temp_ + " cannot be created, left as it was");
  }
  std::string host;
  slot_ = env_->MapPath(temp_, &host) ? runtime::RegisterTempFile(host) : -1;
  if (old_ == runtime::kNoHandle) return;
  SeenFile copied;
  if (!ReadOld(&copied, true)) return;
  if (!(copied == seen_)) return GiveUp("changed while it was scanned, left as it was");
  if (copied.size > 0 && copied.last != '\n') pending_ += "\r\n";
}

bool DirReplacement::ReadOld(SeenFile* read, bool copy) {
  std::vector<char> block(kBlock);
  for (;;) {
    const int32_t n = env_->DosRead(old_, block.data(), kBlock);
    if (n < 0) {
      GiveUp("cannot be read again, left as it was");
      return false;
    }
    if (n == 0) return true;
    read->Add(block.data(), static_cast<size_t>(n));
    if (copy && !Write(block.data(), static_cast<size_t>(n))) {
      GiveUp("write failed (disk full?), left as it was");
      return false;
    }
  }
}

bool DirReplacement::Finish() {
  if (!begun_) return true;
  if (!failed_ && !pending_.empty()) Flush();
  if (failed_) return false;
  if (old_ != runtime::kNoHandle) {
    // Changed while its new lines were being made?
    SeenFile now;
    if (env_->DosSeek(old_, 0, 0) != 0) {
      GiveUp("cannot be read again, left as it was");
      return false;
    }
    if (!ReadOld(&now, false)) return false;
    if (!(now == seen_)) {
      GiveUp("changed while it was scanned, left as it was");
      return false;
    }
  }
  if (!env_->DosCommit(h_)) {
    GiveUp("cannot be flushed to disk, left as it was");
    return false;
  }
  if (old_ != runtime::kNoHandle && !env_->CopyFileMode(old_, h_)) {
    GiveUp("its permissions cannot be given to the new file, left as it was");
    return false;
  }
  CloseOld();
  const bool closed = env_->DosClose(h_);
  h_ = runtime::kNoHandle;
  if (!closed) {
    GiveUp("write failed, left as it was");
    return false;
  }
  const runtime::Status s = env_->RenameFile(temp_, dirname_);
  if (!s.ok()) {
    GiveUp("cannot be replaced (" + s.ToString() + "), left as it was");
    return false;
  }
  runtime::ForgetTempFile(slot_);
  slot_ = -1;
  done_ = true;
  return true;
}

// The sorts' scratch file, in the current directory, removed from it as soon
// as it is made (registered as a run file meanwhile, so that a run killed
// between the two leaves nothing behind); where it cannot be, the sort
// keeps its records in memory.
runtime::Status MakeScratch(Env* env, std::unique_ptr<runtime::RandomFile>* out) {
  runtime::ScopedTempFile registered(kSpillName);
  runtime::Status s = env->CreateRandom(kSpillName, out);
  if (!s.ok()) return s;
  s = env->RemoveFile(kSpillName);
  if (!s.ok()) {
    (void)(*out)->Close();
    out->reset();
    (void)env->RemoveFile(kSpillName);
  }
  return s;
}

// Memory stays the same whatever the size of the area: the directory is
// read one file at a time into a sort, and the DIR file's names after them
// into the same one (bounded, with runs in a scratch file beyond that),
// which gives them back in name order, each of the DIR file's names before
// the files of that name, each new file's lines going straight to the DIR
// file's replacement.
void ScanRun::ScanArea(const Area& area) {
  if (area.cd) return;
  const std::string mdpath = area.MDPATH();
  const std::string label = "area " + area.area_no + "-" + area.level;
  if (Screen()) {
    At(2, 0, std::string(60, ' '));
    At(2, 0, "Area #" + area.area_no + "-" + area.level + "  *" + AllTrim(area.desc) + "*  ");
    At(1, 0, std::string(79, ' '));
    At(1, 0, "Current Path=" + mdpath);
    At(11, 0, std::string(70, ' '));
    At(11, 0, "Updating " + area.dirname);
  }

  const auto trouble = [&](const std::string& screen, const std::string& summary) {
    At(12, 0, std::string(70, ' '));
    At(12, 0, screen);
    runtime::AddSummaryLine("/SCAN " + label + ": " + summary);
    runtime::NoteFailure();
  };
  if (area.dirname.empty()) {
    trouble("No DIR file named for area " + area.area_no, "the area record names no DIR file");
    return;
  }
  // The files that may be new: no dot files, none of the board's.
  const auto new_sort = [&](const NameRecords& r) {
    return std::make_unique<runtime::SpillSort>(r.record_bytes(), r.key_bytes(), opt_.sort_memory_bytes,
                                                [this](std::unique_ptr<runtime::RandomFile>* out) {
                                                  return MakeScratch(env_, out);
                                                });
  };
  NameRecords short_records(kShortName), long_records(kLongName);
  std::unique_ptr<runtime::SpillSort> names = new_sort(short_records);
  std::unique_ptr<runtime::SpillSort> long_names;
  Unfit unfit;
  long files_seen = 0;
  {
    std::string up;
    const bool read = env_->VisitFiles(mdpath, [&](const runtime::DirFile& f) {
      ++files_seen;
      if (f.name.starts_with('.')) return;
      up.assign(f.name);
      runtime::AsciiUpperInPlace(&up);
      if (board_files_.count(up) != 0) return;
      if (f.name.size() <= kShortName) {
        names->Add(short_records.OnDisk(f));
      } else if (f.name.size() <= kLongName) {
        if (long_names == nullptr) long_names = new_sort(long_records);
        long_names->Add(long_records.OnDisk(f));
      } else {
        unfit.Note(f.name);
      }
    });
    if (!read) {
      trouble("Cannot read the directory " + mdpath, "the directory " + mdpath + " cannot be read");
      return;
    }
  }
  SeenFile seen;
  const bool existed = env_->FileExists(area.dirname);
  // A long name the directory does not have cannot match: it is not kept.
  if (existed && !ForEachListedName(env_, area.dirname, &seen, [&](const std::string& up) {
        if (up.size() <= kShortName) {
          names->Add(short_records.Listed(up));
        } else if (long_names != nullptr) {
          long_names->Add(long_records.Listed(up));
        }
      })) {
    trouble("Cannot read " + area.dirname, area.dirname + " cannot be read, left as it was");
    return;
  }
  looked_at_ += files_seen;
  Counter(3, "Files in the areas ", looked_at_);

  // The new files in the order of their upper-case names, one file for
  // names that differ only in case (the board's names do not tell them
  // apart).
  DirReplacement out(env_, area.dirname, seen, existed);
  std::string last_up;
  long area_appended = 0, area_described = 0, area_unreadable = 0;
  // Each file on disk whose name the DIR file does not have, in order.
  const auto each_unlisted = [](runtime::SpillSort* sort, const NameRecords& records,
                                const std::function<void(const char*)>& unlisted) {
    if (sort == nullptr || !sort->Sort().ok()) return;
    std::string listed;  // the last of the DIR file's names
    for (const char* r = sort->Next(); r != nullptr; r = sort->Next()) {
      const std::string_view up = records.UpperName(r);
      if (!records.IsOnDisk(r)) {
        listed.assign(up);
      } else if (up != listed) {
        unlisted(r);
      }
    }
  };
  each_unlisted(long_names.get(), long_records, [&](const char* r) { unfit.Note(long_records.File(r).name); });
  // With the long names not compared nothing is written: no archive is read.
  if (long_names != nullptr && !long_names->status().ok()) names.reset();
  each_unlisted(names.get(), short_records, [&](const char* r) {
    const runtime::DirFile f = short_records.File(r);
    if (!FitsListing(f.name)) {
      unfit.Note(f.name);
      return;
    }
    const std::string_view up = short_records.UpperName(r);
    if (up == last_up) return;
    last_up.assign(up);
    ++area_appended;
    if (Screen()) {
      std::string row = f.name;
      row.resize(78, ' ');
      Print(4, 0, row);
    }
    std::vector<std::string> description;
    if (LooksLikeArchive(f.name)) {
      const DizResult r = ReadArchiveDescription(env_, mdpath + f.name, opt_.limits);
      if (r.status == DizStatus::kFound) {
        description = CleanDescription(r.bytes);
        if (!description.empty()) ++area_described;
      }
      const bool unread = r.status == DizStatus::kDamaged || r.status == DizStatus::kEncrypted ||
                          r.status == DizStatus::kTooLarge || r.status == DizStatus::kLimit ||
                          r.status == DizStatus::kNoLibrary;
      if (unread) ++area_unreadable;
      if (r.status == DizStatus::kNoLibrary) {
        // Said once for the run, which ends with status 1: the entries go
        // in without the descriptions their archives may hold.
        if (!no_library_said_) {
          runtime::AddSummaryLine("/SCAN " + DescribeTrouble(r) + "; no archive's description was read");
          runtime::NoteFailure();
          no_library_said_ = true;
        }
      } else if (unread || r.unsafe_names) {
        runtime::AddSummaryLine("/SCAN " + mdpath + f.name + ": " + DescribeTrouble(r));
      }
    }
    for (const std::string& line : EntryLines(f.name, f.size, f.year, f.month, f.day, description)) {
      if (opt_.dry) {
        runtime::TheConsole().LineOut(area.dirname + ": " + line);
      } else {
        out.Append(line);
      }
    }
  });

  bool written = true;
  const runtime::Status failed = names == nullptr ? long_names->status() : names->status();
  if (!failed.ok()) {
    out.Abandon("cannot be compared with the directory (" + failed.ToString() + "), left as it was");
    written = false;
  } else if (!opt_.dry) {
    written = out.Finish();
  }
  if (!written) {
    At(12, 0, std::string(70, ' '));
    At(12, 0, "Cannot write " + area.dirname);
    runtime::AddSummaryLine("/SCAN " + area.dirname + ": " + out.why());
    runtime::NoteFailure();
  }
  if (written) {
    appended_ += area_appended;
    described_ += area_described;
  }
  unreadable_ += area_unreadable;
  Counter(5, "New entries        ", appended_);
  Counter(6, "Descriptions found ", described_);
  Counter(7, "Archives not read  ", unreadable_);

  std::string line = "/SCAN " + label + " " + area.dirname + ": entries " +
                     (opt_.dry ? "to append " : "appended ") + std::to_string(area_appended) +
                     ", descriptions found " + std::to_string(area_described) + ", archives not read " +
                     std::to_string(area_unreadable);
  if (!written) line += "; NOT WRITTEN, the DIR file is left as it was";
  runtime::AddSummaryLine(line);
  if (unfit.count > 0) {
    std::string names;
    for (size_t i = 0; i < unfit.first.size(); ++i) names += (i ? ", " : "") + unfit.first[i];
    if (unfit.count > kUnfitShown) names += " and " + std::to_string(unfit.count - kUnfitShown) + " more";
    runtime::AddSummaryLine("/SCAN " + label + ": left out, names that do not fit a DIR file: " + names);
  }
}

void ScanRun::Finish() {
  runtime::Console& con = runtime::TheConsole();
  Must("close all", [&] { return wa_.CloseAll(); });
  if (opt_.dry) {
    con.LineOut("Nothing written: /DRY shows what /SCAN would append.");
    return;
  }
  if (!Screen()) return;
  con.SetPos(8, 0);
  con.LineOut("\a");
  con.LineOut("Processing Complete!!");
}

}  // namespace

bool RunScan(const ScanOptions& options) {
  ScanRun run(options);
  return run.Run();
}

bool QVSCAN(bool dry) {
  ScanOptions options;
  options.dry = dry;
  return RunScan(options);
}

}  // namespace quorvel::scan
