// /LIST: the master file list MAST.INX, or with "/SDIRS" one LEVEL+AREA.INX
// per area, and (unless "/NC") the refresh of every file's size and date
// from the disk as the walk goes.
//
// The walk goes over the area table in level and area order; an area with
// catalogued files gets a section of headings and one line per visible file
// in file-name order. The heading and file lines come from expression texts
// compiled once and evaluated against the current record, so a board whose
// tables have other field widths gets lines shaped by its own fields.
//
// The run never stops for a list file that cannot be created or written: the
// walk and the disk check go on (the catalogue is still refreshed), one error
// line on the screen names the file, and the run ends with exit status 1.
#include "lists/qvlist.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "lists/area_pool.h"
#include "lists/line_plan.h"
#include "lists/list_file.h"
#include "lists/list_formats.h"
#include "lists/list_text.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "session/run_files.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/workareas.h"
#include "xbase/expr.h"
#include "xbase/value.h"

namespace quorvel::lists {

namespace {

// The areas' file lines on worker threads: -1 as the machine and the board
// suit, 0 never, n > 0 on n threads whatever the board's size (tests).
int g_list_threads = -1;
size_t g_area_cap = 0;  // 0: kAreaPiece
int g_workers_started = 0;  // by the last run (tests)

using linefile::FCLOSE;
using linefile::FCREATE;
using linefile::FWRITELINE;
using runtime::AsLogical;
using runtime::AsString;
using runtime::Console;
using runtime::Expr;
using runtime::Handle;
using runtime::Must;
using runtime::Status;
using runtime::TheConsole;
using runtime::Value;
using runtime::WorkAreas;

// The screen row of the error line about list files.
constexpr int kErrorRow = 6;
// Files not found on disk that the summary names one by one.
constexpr size_t kNamedMissing = 20;

bool Equals(std::string_view left, std::string_view right) { return NonExactEquals(left, right); }

// Workers for boards of at least this many records (below, starting them
// costs more than they save), at most this many of them: for the master
// list more make no difference (the main thread writes every byte), the
// area lists' workers wait for the file system part of the time. Each
// holds up to a few MB of table and index pages.
constexpr int32_t kParallelRecords = 4000;
constexpr unsigned kMaxWorkers = 4;
constexpr unsigned kMaxFileWorkers = 8;
// Areas go to the workers in batches of up to this many, two batches per
// worker in hand at a time, fewer where the master list's lines of the
// areas in hand would take more than kLinesInHand bytes.
constexpr size_t kMaxBatch = 8;
constexpr size_t kBatchesPerWorker = 2;
constexpr size_t kLinesInHand = 8u << 20;
// A master list area's lines are handed over by its worker in pieces of
// about this size, a few of them in hand at a time, however large the area.
constexpr size_t kAreaPiece = 256u << 10;

// A DOS date word (bits 0-4 day, 5-8 month, 9-15 years since 1980) as the
// date its "MM-DD-YY" text reads back as; 0 ("no date") is the empty date.
runtime::Date FromDosDate(uint16_t word) {
  if (word == 0) return {};
  const int yy = (1980 + (word >> 9)) % 100;
  return runtime::DateFromYmd(runtime::CenturyWindow(yy), (word >> 5) & 15, word & 31);
}

std::shared_ptr<const Expr> CompileTemplate(std::string_view text) {
  std::shared_ptr<const Expr> expr;
  Must("list line", [&] { return runtime::Compile(text, &expr); });
  return expr;
}

// A field of the current record of the selected work area, found by name
// once per table layout instead of on every record of the walk.
class FieldRef {
 public:
  explicit FieldRef(const char* name) : name_(name) {}

  Value Read(const WorkAreas& wa) {
    const runtime::EvalContext& ctx = wa.context();
    Resolve(ctx);
    if (index_ >= 0) return ctx.FieldValue(index_);
    // No such field: the engine's error, through the run-time error handler.
    Value v;
    Must(std::string("field ") + name_, [&] { return wa.Get(name_, &v); });
    return v;
  }

  // The field's text into *out, in place (no Value between for a C field),
  // blanks removed at the end, and with lead also at the start.
  void ReadTrimmed(const WorkAreas& wa, bool lead, std::string* out) {
    const runtime::EvalContext& ctx = wa.context();
    Resolve(ctx);
    out->clear();
    Value other;
    if (index_ < 0 || !ctx.AppendFieldText(index_, out, &other)) *out = AsString(Read(wa));
    out->erase(out->find_last_not_of(' ') + 1);
    if (lead) out->erase(0, out->find_first_not_of(' ') == std::string::npos ? out->size()
                                                                             : out->find_first_not_of(' '));
  }

  // The readers straight from the record bytes take rec (wa.RecordBytes())
  // and layout (wa.context().LayoutId()), both read once per record.
  // A C field's bytes, as Read's string would hold them; false for a field
  // of another type (or none), which Read must take.
  bool View(const WorkAreas& wa, const void* layout, std::string_view rec, std::string_view* out) {
    Place(wa, layout);
    if (type_ != 'C' || static_cast<size_t>(offset_ + length_) > rec.size()) return false;
    *out = rec.substr(static_cast<size_t>(offset_), static_cast<size_t>(length_));
    return true;
  }
  // AsLogical(Read(wa)), an L field read from its byte.
  bool Logical(const WorkAreas& wa, const void* layout, std::string_view rec) {
    Place(wa, layout);
    if (type_ == 'L' && static_cast<size_t>(offset_) < rec.size()) return TrueByte(rec[static_cast<size_t>(offset_)]);
    return AsLogical(Read(wa));
  }
  // A D field's bytes; false for another type.
  bool DateBytes(const WorkAreas& wa, const void* layout, std::string_view rec, std::string_view* out) {
    Place(wa, layout);
    if (type_ != 'D' || static_cast<size_t>(offset_ + length_) > rec.size()) return false;
    *out = rec.substr(static_cast<size_t>(offset_), static_cast<size_t>(length_));
    return true;
  }

  // Where the field lies in records of the work area's layout; false when
  // it is not of type `type`.
  bool PlaceOf(const WorkAreas& wa, char type, AreaPool::Place* out) {
    Place(wa, wa.context().LayoutId());
    if (type_ != type) return false;
    out->offset = static_cast<size_t>(offset_);
    out->length = static_cast<size_t>(length_);
    return true;
  }

  // The field's text into *out as Read's string would hold it, in place;
  // "" for a field that is not text.
  void ReadText(const WorkAreas& wa, std::string* out) {
    const runtime::EvalContext& ctx = wa.context();
    Resolve(ctx);
    out->clear();
    Value other;
    if (index_ >= 0 && ctx.AppendFieldText(index_, out, &other)) return;
    if (index_ < 0) other = Read(wa);
    if (const auto* text = std::get_if<std::string>(&other)) *out = *text;
  }

 private:
  void Resolve(const runtime::EvalContext& ctx) {
    const void* layout = ctx.LayoutId();
    if (layout == nullptr || layout != layout_) {
      index_ = ctx.FieldIndex(name_);
      layout_ = layout;
      placed_ = false;
    }
  }
  void Place(const WorkAreas& wa, const void* layout) {
    if (placed_ && layout != nullptr && layout == layout_) return;
    Resolve(wa.context(), wa);
  }
  // Resolve, and the field's type and place in the work area's records
  // (type 0 when it has none).
  void Resolve(const runtime::EvalContext& ctx, const WorkAreas& wa) {
    Resolve(ctx);
    if (placed_ && layout_ != nullptr) return;
    type_ = 0;
    if (index_ < 0 || !wa.FieldPlace(index_, &type_, &offset_, &length_)) type_ = 0;
    placed_ = true;
  }

  const char* name_;
  const void* layout_ = nullptr;
  int index_ = -1;
  bool placed_ = false;
  char type_ = 0;
  int offset_ = 0, length_ = 0;
};


// The list file being written (UL) and what went wrong with list files.
class ListOutput {
 public:
  ListOutput() : file_(runtime::DefaultEnv()) {}

  // UL greater than -1: a list file was created and is being written.
  bool open() const { return file_.open(); }
  const std::string& name() const { return file_.name(); }

  void Create(std::string name) {
    file_.Create(std::move(name));
    if (!file_.open()) Close();
  }

  void Line(std::string_view text) { file_.Line(text); }
  // Lines made with ListFile::AppendLine.
  void Write(std::string_view lines) { file_.Write(lines); }
  // The lists' files from now on through env (the file before committed).
  void UseEnv(runtime::Env* env) { file_.UseEnv(env); }
  void WriteBehind(bool on) { file_.WriteBehind(on); }
  std::string* BeginLine(size_t* mark) { return file_.BeginLine(mark); }
  void DropNext(size_t bytes) { file_.DropNext(bytes); }
  void EndLine(size_t mark) { file_.EndLine(mark); }

  // Puts the list in place (or leaves the old one when it failed).
  void Close() {
    const std::string name = file_.name();
    const Status s = file_.Commit();
    if (name.empty()) return;
    Closed(name, s);
  }
  // The list file name, written elsewhere, is done with s as its fate.
  void Closed(const std::string& name, const Status& s) {
    if (!s.ok()) {
      Fail(name, s);
    } else {
      ++written_;
    }
  }

  int written() const { return written_; }
  int failed() const { return failed_files_; }
  const std::string& first_failed() const { return first_failed_; }

  // A list file that could not be written: row 6 names the first one.
  void Fail(const std::string& name, const Status& s) {
    if (failed_files_++ == 0) {
      first_failed_ = name;
      ShowError("Error: list file " + first_failed_ + " could not be written");
    }
    // Without a terminal nobody reads row 6: each failure also goes to
    // standard error, with its cause.
    if (!TheConsole().OutputIsTerminal()) {
      runtime::ErrorLine("list file " + name + " could not be written: " + s.ToString());
    }
  }

  // The closing form of the error line, once every list file is done.
  void Report() {
    if (failed_files_ == 0) return;
    if (failed_files_ > 1) {
      const std::string text = "Error: list file " + first_failed_ + " and " +
                               std::to_string(failed_files_ - 1) + " more could not be written";
      ShowError(text);
      if (!TheConsole().OutputIsTerminal()) {
        runtime::ErrorLine(std::to_string(failed_files_) + " list files could not be written");
      }
    }
    runtime::NoteFailure();
  }

 private:
  static void ShowError(std::string text) {
    Console& con = TheConsole();
    if (text.size() > Console::kCols) text.resize(Console::kCols);
    const uint8_t saved = con.attr();
    const int row = con.row(), col = con.col();
    con.OutAt(kErrorRow, 0, std::string(Console::kCols, ' '));
    con.SetColor("W+/R");
    con.OutAt(kErrorRow, 0, text);
    con.SetAttr(saved);
    con.SetPos(row, col);
  }

  ListFile file_;
  int written_ = 0;
  int failed_files_ = 0;
  std::string first_failed_;
};

// The switches added to the DOS ones: the lists for browsers and programs.
struct Extras {
  bool html = false;
  bool json = false;
  int new_days = 0;  // "/NEW:n"; 0 when not given
};

// sw in the command tail as a switch of its own: followed by the end, a
// blank or the next switch.
size_t FindSwitch(std::string_view tail, std::string_view sw) {
  for (size_t at = tail.find(sw); at != std::string_view::npos; at = tail.find(sw, at + 1)) {
    const size_t end = at + sw.size();
    if (end == tail.size() || tail[end] == ' ' || tail[end] == '/' || sw.back() == ':') return at;
  }
  return std::string_view::npos;
}

// Everything after "/P:" is the list path, so the added switches are looked
// for only before it: no path changes meaning.
Extras ParseExtras(std::string_view tail) {
  tail = tail.substr(0, tail.find("/P:"));
  Extras x;
  x.html = FindSwitch(tail, "/HTML") != std::string_view::npos;
  x.json = FindSwitch(tail, "/JSON") != std::string_view::npos;
  const size_t at = FindSwitch(tail, "/NEW:");
  if (at != std::string_view::npos) {
    size_t i = at + 5;
    long days = 0;
    while (i < tail.size() && tail[i] >= '0' && tail[i] <= '9' && days < 100000) {
      days = days * 10 + (tail[i++] - '0');
    }
    if (i == tail.size() || tail[i] == ' ' || tail[i] == '/') x.new_days = static_cast<int>(days);
  }
  return x;
}

class ListRun {
 public:
  ListRun(bool nocheck, bool subdirs, std::string inxpath, Extras extras)
      : nocheck_(nocheck),
        subdirs_(subdirs),
        inxpath_(std::move(inxpath)),
        extras_(extras),
        wa_(runtime::TheWorkAreas()),
        con_(TheConsole()),
        out_() {}
  ~ListRun() {
    if (pool_ == nullptr) return;
    // The workers stop before the jobs they hold go.
    pool_.reset();
    runtime::SetFinishHook(nullptr);
  }

  void Run();

 private:
  // A field of the current record; a table without it is a run-time error.
  Value Field(std::string_view field) const {
    Value v;
    // The operation's name is only built when there is an error to show.
    if (!wa_.Get(field, &v).ok()) {
      Must("field " + std::string(field), [&] { return wa_.Get(field, &v); });
    }
    return v;
  }
  std::string Text(std::string_view field) const { return AsString(Field(field)); }
  bool Logical(std::string_view field) const { return AsLogical(Field(field)); }
  std::string Eval(const Expr& expr) const {
    Value v;
    Must("list line", [&] {
      std::string err;
      return expr.Eval(wa_.context(), &v, &err) ? Status::OK() : Status::Invalid(err);
    });
    if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
    return {};
  }
  // DATLINE for the current catalogue record, set in place. DATE is shaped
  // by "99-99-99": the digits of "03/05/93" kept, "-" in place of each "/".
  // A D field takes the short way; any other type goes through the
  // engine's picture formatting.
  void SetDatline(std::string_view rec, const void* layout) {
    auto* text = std::get_if<std::string>(datline_);
    if (text == nullptr) text = &datline_->emplace<std::string>();
    if (offline_.Logical(wa_, layout, rec)) {
      text->assign(kOffLine);
      return;
    }
    std::string_view stored;
    if (date_.DateBytes(wa_, layout, rec, &stored)) {
      date_columns_.Column(stored, text);
      return;
    }
    const Value v = date_.Read(wa_);
    if (const auto* d = std::get_if<runtime::Date>(&v)) {
      *text = runtime::Dtoc(*d);
      for (char& ch : *text) {
        if (ch == '/') ch = '-';
      }
    } else {
      *text = Eval(*datecol_);
    }
  }
  // The file line of the current catalogue record into the list (and into
  // *copy when not nullptr, as the evaluator gave it).
  void DetailLine(std::string_view rec, const void* layout, std::string* copy);
  void ShowRecordNumber();
  void Skip(const char* what) {
    Must(what, [&] { return wa_.Skip(1); });
  }

  void Banner();
  void OpenTables();
  void WriteMasterHeading();
  void SkipLeadingZeroAreas();
  void WalkAreas();
  void ListArea(const std::string& mcomb);
  // The catalogue records of the area MCOMB from the one the seek found.
  void ListRecords(const std::string& mcomb, bool cd, const std::string& farpath);
  // The areas' lines on worker threads: started when the run allows it;
  // an area queued (false: the caller lists it itself, the areas before
  // it written); the oldest area in hand finished; all of them finished,
  // and with for_good the workers stopped.
  void StartPool();
  bool QueueArea(const std::string& mcomb);
  void FinishJob();
  void Drain(bool for_good);
  bool TryEval(const Expr& expr, std::string* out) const;
  void CheckOnDisk(const std::string& farpath);

  const bool nocheck_;
  const bool subdirs_;
  const std::string inxpath_;
  const Extras extras_;
  WorkAreas& wa_;
  Console& con_;
  ListOutput out_;

  // The catalogue fields read on every record.
  FieldRef arealvl_{"AREALVL"}, area_no_{"AREA_NO"}, file_name_{"FILE_NAME"}, date_{"DATE"},
      offline_{"OFFLINE"}, invisible_{"INVISIBLE"}, size_{"SIZE"};
  std::string lvl_text_, no_text_;  // AREALVL and AREA_NO, buffers kept

  // The lists for browsers and programs, and the new-files list.
  void StartExtras();
  void ExtraArea(const std::string& arealvl, const std::string& fararea, bool cd);
  void ExtraFile(bool invisible, const std::string* line);
  void FinishExtras();
  FieldRef putol_{"PUTOL"}, downloads_{"NO_DLDS"}, xend_{"XEND"}, descrip_{"DESCRIP"};
  BoardInfo board_;
  AreaInfo area_;
  LongTexts long_texts_;
  std::vector<std::unique_ptr<ListFeed>> feeds_;
  std::unique_ptr<NewFiles> new_;
  std::shared_ptr<const Expr> newline_;  // the master list's file line
  std::string file_name_text_, desc_text_;
  std::vector<std::string> extra_summary_;
  bool extras_on_ = false;

  // For the summary.
  void Summarize();
  long long files_listed_ = 0;
  long long sizes_changed_ = 0;
  long long files_missing_ = 0;
  std::vector<std::string> missing_;  // the first kNamedMissing of them

  std::string sysname_, sysphone_;
  std::shared_ptr<const Expr> subheading_, sublevel_, detailline_, datecol_;
  std::unique_ptr<LinePlan> detail_plan_;
  Value* datline_ = nullptr;  // the named value DATLINE
  long long qq_ = 0;
  long long running_ = 0;     // the running record number on the screen
  std::string progress_;      // its row, reused from record to record
  DateColumns date_columns_;
  std::unique_ptr<AreaPool> pool_;
  std::deque<std::unique_ptr<AreaJob>> jobs_;  // in hand, in area order
  size_t window_ = 0, max_window_ = 0;         // at most this many
  size_t body_bytes_ = 0, bodies_ = 0;         // the master list's areas' lines so far
  std::vector<AreaJob*> batch_;                // the last of them, not yet handed out
  size_t batch_size_ = 1;
  std::unordered_set<std::string> list_names_;  // the area lists given to workers
  std::unique_ptr<runtime::Env> fresh_env_;     // for the lists after the workers' (Drain)
  long long shown_ = 0;       // the number progress_ holds
  std::vector<runtime::Cell> cells_;  // progress_ as cells of the colour
  uint8_t cells_attr_ = 0;
};

void ListRun::Banner() {
  con_.SetColor("W+/n");
  con_.Clear();
  con_.SetPos(0, 0);
  con_.SetColor("W+/R");
  con_.Out(kBannerTitle);
  con_.SetColor("N/BG");
  con_.Out(kBannerNotice);
  con_.SetColor("W+/BG");
  con_.Out(BannerTime(runtime::TimeOfDay()));
  con_.SetColor("W+/n");
}

void ListRun::OpenTables() {
  wa_.Select(dispatch::kCatalogArea);
  Must("use filecfg", [&] { return wa_.Use(dispatch::kConfigTable); });
  Must("use filecfg", [&] { return dispatch::CheckFields(wa_, dispatch::ListConfigNeeds()); });
  // An empty configuration table reads as blank settings.
  sysname_ = Text("SYSNAME");
  sysphone_ = Text("SYSPHONE");
  // Opening the catalogue in the same work area closes filecfg.
  Must("use quorvel", [&] { return wa_.Use(dispatch::kCatalogTable); });
  Must("use quorvel", [&] { return dispatch::CheckFields(wa_, dispatch::ListCatalogNeeds()); });
  Must("set index quorvel", [&] { return wa_.SetIndex(dispatch::ListCatalogIndexes()); });
  wa_.Select(dispatch::kAreaArea);
  Must("use fardata", [&] { return wa_.Use(dispatch::kAreaTable); });
  Must("use fardata", [&] { return dispatch::CheckFields(wa_, dispatch::AreaNeeds()); });
  Must("set index fardata", [&] { return wa_.SetIndex(dispatch::AreaIndexes()); });
  wa_.Select(dispatch::kCatalogArea);
}

void ListRun::WriteMasterHeading() {
  // The count is the table's: every area, invisible and deleted records too.
  const std::string head5 = Head5(wa_.RecCount());
  out_.Line(kHead1);
  out_.Line(Head2(runtime::Dtoc(runtime::Today())));
  out_.Line(Head3(sysname_));
  out_.Line(Head4(sysphone_));
  out_.Line(head5);
  for (int i = 0; i < 4; ++i) out_.Line(kSemicolon);
}

void ListRun::SkipLeadingZeroAreas() {
  // Only the leading "000" records; one further on is walked like any other.
  while (!wa_.eof() && Equals(Text("FARAREA"), "000")) Skip("skip fardata");
}

void ListRun::Run() {
  Banner();
  if (!subdirs_) out_.Create(inxpath_ + dispatch::kMasterListFile);
  OpenTables();

  wa_.Select(dispatch::kAreaArea);
  SkipLeadingZeroAreas();

  subheading_ = CompileTemplate(kSubheadingText);
  sublevel_ = CompileTemplate(kSublevelText);
  detailline_ = CompileTemplate(subdirs_ ? kAreaDetailText : kMasterDetailText);
  datecol_ = CompileTemplate(kDateColumnText);
  runtime::CreateValue("DATLINE", std::string());
  datline_ = runtime::FindValue("DATLINE");
  detail_plan_ = std::make_unique<LinePlan>(subdirs_ ? kAreaDetailText : kMasterDetailText, detailline_);
  detail_plan_->BindName("DATLINE", datline_);

  if (!subdirs_) {
    wa_.Select(dispatch::kCatalogArea);
    WriteMasterHeading();
    wa_.Select(dispatch::kAreaArea);
  }
  StartExtras();

  running_ = 0;
  con_.SetColor("w+/n");
  con_.OutAt(2, 0, subdirs_ ? "Processing Directory Lists" : "Processing MASTER File List");

  WalkAreas();

  // The area table is current: however the walk ended, it ended there.
  if (subdirs_ && out_.open()) out_.Line(CountLine(qq_ - 1));
  out_.Close();
  FinishExtras();
  // The renames of the run's lists reach the disk together.
  runtime::DefaultEnv()->SyncDirectoryOf(inxpath_ + dispatch::kMasterListFile);
  Must("close fardata", [&] { return wa_.Close(); });
  con_.LineOut("\a");
  con_.OutAt(5, 0, "Processing Complete!");
  out_.Report();
  Summarize();
}

void ListRun::StartExtras() {
  extras_on_ = extras_.html || extras_.json || extras_.new_days > 0;
  if (!extras_on_) return;
  wa_.Select(dispatch::kCatalogArea);
  board_.name = TrimRight(sysname_);
  board_.phone = TrimRight(sysphone_);
  board_.today = runtime::Today();
  board_.records = wa_.RecCount();
  wa_.Select(dispatch::kAreaArea);
  runtime::Env* env = runtime::DefaultEnv();
  auto fail = [this](const std::string& name, const Status& s) { out_.Fail(name, s); };
  if (extras_.html || extras_.json) {
    Must(std::string("read ") + dispatch::kExtTextFile, [&] { return long_texts_.Load(env, dispatch::kExtTextFile); });
  }
  if (extras_.html) feeds_.push_back(NewHtmlFeed(env, inxpath_, subdirs_, fail));
  if (extras_.json) feeds_.push_back(NewJsonFeed(env, inxpath_, fail));
  for (auto& f : feeds_) f->Board(board_);
  if (extras_.new_days > 0) {
    new_ = std::make_unique<NewFiles>(extras_.new_days, board_.today);
    if (subdirs_) newline_ = CompileTemplate(kMasterDetailText);
  }
}

// The area record is current.
void ListRun::ExtraArea(const std::string& arealvl, const std::string& fararea, bool cd) {
  if (!extras_on_) return;
  area_.level = arealvl;
  area_.number = fararea;
  area_.desc = TrimRight(Text("FARDESC"));
  area_.path = TrimRight(Text("FARPATH"));
  area_.cd = cd;
  for (auto& f : feeds_) f->Area(area_);
}

// The catalogue record is current, its disk check done; line is its file
// line (nullptr for an invisible file).
void ListRun::ExtraFile(bool invisible, const std::string* line) {
  FileInfo info;
  file_name_.ReadTrimmed(wa_, true, &file_name_text_);
  descrip_.ReadTrimmed(wa_, false, &desc_text_);
  info.name = file_name_text_;
  info.desc = desc_text_;
  info.size = runtime::AsNumber(size_.Read(wa_));
  info.date = runtime::AsDate(date_.Read(wa_));
  info.putol = runtime::AsDate(putol_.Read(wa_));
  info.downloads = runtime::AsNumber(downloads_.Read(wa_));
  info.invisible = invisible;
  info.offline = AsLogical(offline_.Read(wa_));
  if (!feeds_.empty() && AsLogical(xend_.Read(wa_))) {
    Must(std::string("read ") + dispatch::kExtTextFile,
         [&] { return long_texts_.Find(file_name_text_, &info.long_desc); });
  }
  for (auto& f : feeds_) f->File(info);
  if (new_ != nullptr && line != nullptr && new_->Wanted(info.putol)) {
    new_->Add(area_, info, subdirs_ ? Eval(*newline_) : *line);
  }
}

void ListRun::FinishExtras() {
  if (!extras_on_) return;
  if (extras_.html) {
    const int pages = feeds_.front()->Finish();
    extra_summary_.push_back("/LIST: " + std::to_string(pages) + (pages == 1 ? " HTML page" : " HTML pages") +
                             " written");
  }
  if (extras_.json) {
    const int n = feeds_.back()->Finish();
    extra_summary_.push_back("/LIST: " + std::string(dispatch::kMasterJsonFile) +
                             (n == 1 ? " written" : " not written"));
  }
  if (new_ != nullptr) {
    auto fail = [this](const std::string& name, const Status& s) { out_.Fail(name, s); };
    const size_t count = new_->count();
    const int n = new_->Write(runtime::DefaultEnv(), inxpath_, board_, extras_.html, fail);
    extra_summary_.push_back("/LIST: " + std::string(dispatch::kNewFilesListFile) +
                             (extras_.html ? std::string(" and ") + dispatch::kNewFilesPageFile : "") +
                             (n == (extras_.html ? 2 : 1) ? " written, " : " not all written, ") +
                             std::to_string(count) + (count == 1 ? " file" : " files") + " new in the last " +
                             std::to_string(extras_.new_days) + (extras_.new_days == 1 ? " day" : " days"));
  }
}

// What a sysop reads in the cron mail: the lists written, the files listed,
// what the disk check changed and which files it did not find.
void ListRun::Summarize() {
  const int lists = out_.written();
  std::string line = "/LIST: ";
  if (!subdirs_) {
    line += std::string(dispatch::kMasterListFile) + (lists == 1 ? " written" : " not written");
  } else {
    line += std::to_string(lists) + (lists == 1 ? " area list written" : " area lists written");
  }
  line += ", " + std::to_string(files_listed_) + (files_listed_ == 1 ? " file listed" : " files listed");
  runtime::AddSummaryLine(line);
  for (const std::string& l : extra_summary_) runtime::AddSummaryLine(l);
  if (out_.failed() > 0) {
    runtime::AddSummaryLine("/LIST: " + std::to_string(out_.failed()) +
                            (out_.failed() == 1 ? " list file" : " list files") +
                            " could not be written (the old lists kept): " + out_.first_failed() +
                            (out_.failed() > 1 ? " and more" : ""));
  }
  if (!nocheck_) {
    runtime::AddSummaryLine("/LIST: no disk check (/NC)");
    return;
  }
  runtime::AddSummaryLine("/LIST: disk check: " + std::to_string(sizes_changed_) +
                          (sizes_changed_ == 1 ? " size changed, " : " sizes changed, ") +
                          std::to_string(files_missing_) +
                          (files_missing_ == 1 ? " file not found" : " files not found"));
  for (const std::string& path : missing_) runtime::AddSummaryLine("  not found: " + path);
  if (files_missing_ > static_cast<long long>(missing_.size())) {
    runtime::AddSummaryLine("  and " + std::to_string(files_missing_ - static_cast<long long>(missing_.size())) +
                            " more not found");
  }
}

void ListRun::WalkAreas() {
  // The walk ends as soon as the area table is at its end. The blank record
  // there reads as level and area "     ", and seeking that would give the
  // catalogue records with a blank level and area, which belong to no area
  // record, a section of their own under empty headings (and in the area
  // lists mode a file "     .INX"), listing them a second time when a blank
  // area record exists.
  StartPool();
  while (!wa_.eof()) {
    if (Equals(Text("FARPATH"), "TOPLEVEL")) {
      // Level records produce nothing; the table may end among them.
      while (!wa_.eof() && Equals(Text("FARPATH"), "TOPLEVEL")) Skip("skip fardata");
      if (wa_.eof()) break;
    }
    const std::string mcomb = Text("AREALVL") + Text("FARAREA");
    // Handed to a worker, or (with the areas before it written) walked here.
    if (pool_ == nullptr || !QueueArea(mcomb)) {
      wa_.Select(dispatch::kCatalogArea);
      Must("seek quorvel", [&] { return wa_.Seek(Value(mcomb)); });
      const bool found = wa_.found();
      wa_.Select(dispatch::kAreaArea);
      if (found) ListArea(mcomb);
    }
    wa_.Select(dispatch::kAreaArea);
    Skip("skip fardata");
  }
  Drain(true);
}

void ListRun::StartPool() {
  // Only where a worker can give every line exactly: no record changed
  // (the disk check), no lists beside the text ones, real files.
  g_workers_started = 0;
  if (g_list_threads == 0 || nocheck_ || extras_on_) return;
  runtime::Env* env = runtime::DefaultEnv();
  if (env != runtime::PosixEnv() && g_list_threads < 0) return;
  const unsigned cores = std::thread::hardware_concurrency();
  int threads = g_list_threads;
  wa_.Select(dispatch::kCatalogArea);
  if (threads < 0) {
    if (cores < 2 || wa_.RecCount() < kParallelRecords) {
      wa_.Select(dispatch::kAreaArea);
      return;
    }
    threads = static_cast<int>(std::min(cores - 1, subdirs_ ? kMaxFileWorkers : kMaxWorkers));
  }
  AreaPool::Setup setup;
  setup.table = std::string(dispatch::kCatalogTable) + dispatch::kTableExtension;
  // The controlling index, named as the work area opened it.
  setup.index = dispatch::ListCatalogIndexes().front();
  if (setup.index.find('.', setup.index.find_last_of("\\/:") + 1) == std::string::npos) setup.index += ".ndx";
  setup.record_count = static_cast<uint32_t>(wa_.RecCount());
  setup.record_length = wa_.RecordBytes().size();
  setup.subdirs = subdirs_;
  setup.piece = g_area_cap > 0 ? g_area_cap : kAreaPiece;
  setup.threads = threads;
  setup.plan = detail_plan_.get();
  std::string host;
  const bool placed = arealvl_.PlaceOf(wa_, 'C', &setup.arealvl) && area_no_.PlaceOf(wa_, 'C', &setup.area_no) &&
                      offline_.PlaceOf(wa_, 'L', &setup.offline) &&
                      invisible_.PlaceOf(wa_, 'L', &setup.invisible) && date_.PlaceOf(wa_, 'D', &setup.date) &&
                      detail_plan_->PrepareBytes(wa_) &&
                      // The area lists' names must lie on a mapped drive, so
                      // that the workers' Envs have nothing to tell about it.
                      (!subdirs_ || env->MapPath(inxpath_ + "X", &host));
  wa_.Select(dispatch::kAreaArea);
  if (!placed) return;
  pool_ = AreaPool::Start(setup);
  if (pool_ == nullptr) return;
  g_workers_started = pool_->threads();
  // The master list's blocks are written while the next areas' lines are
  // put together.
  if (!subdirs_) out_.WriteBehind(true);
  // Batches of about an eighth of a worker's share of the areas, so that
  // a board of few areas still keeps every worker busy.
  const size_t areas = static_cast<size_t>(std::max(wa_.RecCount(), 1));
  batch_size_ = std::clamp<size_t>(areas / (static_cast<size_t>(pool_->threads()) * 8), 1, kMaxBatch);
  window_ = max_window_ = static_cast<size_t>(pool_->threads()) * kBatchesPerWorker * batch_size_;
  // A run that ends in the middle (an error the operator quits on) stops
  // the workers first; the areas they held are left as they were.
  runtime::SetFinishHook([this] { pool_.reset(); });
}

bool ListRun::TryEval(const Expr& expr, std::string* out) const {
  Value v;
  std::string err;
  if (!expr.Eval(wa_.context(), &v, &err)) return false;
  if (auto* text = std::get_if<std::string>(&v)) {
    *out = std::move(*text);
  } else {
    out->clear();
  }
  return true;
}

// The area record is current. The worker seeks the area's files itself.
bool ListRun::QueueArea(const std::string& mcomb) {
  auto job = std::make_unique<AreaJob>();
  job->mcomb = mcomb;
  const std::string fararea = Text("FARAREA");
  const std::string arealvl = Text("AREALVL");
  job->progress = AreaProgress(fararea, arealvl, Text("FARDESC"));
  if (subdirs_) {
    // A worker's Env finds its files by the name as written; a name whose
    // file the case-blind match might find under another spelling, or
    // that leaves the directory, is written the one-after-the-other way
    // from here on.
    const std::string own = arealvl + fararea;
    for (const char c : own) {
      if ((c >= 'a' && c <= 'z') || c == '\\' || c == '/' || c == ':' || c == '.' ||
          static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80) {
        Drain(true);
        return false;
      }
    }
    job->list_name = inxpath_ + AreaListName(arealvl, fararea);
    // The same list again: after the one before is in place.
    if (!list_names_.insert(job->list_name).second) Drain(false);
    ListFile::AppendLine(PathLine(Text("FARPATH"), Logical("CDSERVER"), Text("TRUEDRV")), &job->head);
  }
  std::string subheading, sublevel;
  if (!TryEval(*subheading_, &subheading) || !TryEval(*sublevel_, &sublevel)) {
    // Reported as the area's own walk reports it.
    Drain(false);
    return false;
  }
  for (std::string_view line : {std::string_view(kSemicolon), std::string_view(kStarRule),
                                std::string_view(subheading), std::string_view(kStarRule),
                                std::string_view(sublevel), std::string_view(kSemicolon),
                                std::string_view(subdirs_ ? kAreaListHead : kMasterListHead),
                                std::string_view(kListHead2)}) {
    ListFile::AppendLine(line, &job->head);
  }
  batch_.push_back(job.get());
  jobs_.push_back(std::move(job));
  if (batch_.size() >= batch_size_) pool_->Add(std::exchange(batch_, {}));
  // The areas done are written as they come, and the window stays bounded.
  while (!jobs_.empty() && (jobs_.size() >= window_ || pool_->Done(jobs_.front().get()))) FinishJob();
  return true;
}

// The oldest area in hand into the lists, as its walk would have left
// them, the screen and the counts.
void ListRun::FinishJob() {
  // The oldest job may still be in the batch not handed out.
  if (jobs_.size() <= batch_.size()) pool_->Add(std::exchange(batch_, {}));
  std::unique_ptr<AreaJob> job = std::move(jobs_.front());
  jobs_.pop_front();
  // The first lines of a large area of the master list, as its worker
  // hands them over.
  size_t handed = 0;
  if (!subdirs_) {
    std::string piece;
    while (pool_->Take(job.get(), &piece)) {
      if (handed == 0) out_.Write(job->head);
      out_.Write(piece);
      handed += piece.size();
    }
  }
  pool_->Wait(job.get());
  if (job->taken && !job->found) return;  // no files: no section
  const int selected = wa_.selected();
  if (!job->taken) {
    // Walked here, the one-after-the-other way, so that its errors are
    // reported as ever. (With the disk check off the area record is not
    // needed.)
    wa_.Select(dispatch::kCatalogArea);
    Must("seek quorvel", [&] { return wa_.Seek(Value(job->mcomb)); });
    if (!wa_.found()) {
      wa_.Select(selected);
      return;
    }
  }
  con_.OutAt(3, 0, std::string(79, ' '));
  con_.OutAt(3, 0, job->progress);
  if (subdirs_ && out_.open()) {
    out_.Line(CountLine(qq_ - 1));
    out_.Close();
  }
  if (!job->taken) {
    if (subdirs_) out_.Create(job->list_name);
    // A worker that gave up in the middle had handed over the lines before
    // the record it could not take: the walk here makes them again, and
    // they are not written twice.
    if (handed == 0) out_.Write(job->head);
    out_.DropNext(handed);
    ListRecords(job->mcomb, false, std::string());
    wa_.Select(selected);
    return;
  }
  if (subdirs_) {
    out_.Closed(job->list_name, job->file);
  } else {
    if (handed == 0) out_.Write(job->head);
    out_.Write(job->body);
    // The window from the areas' sizes so far.
    body_bytes_ += handed + job->body.size();
    if (++bodies_ % 16 == 0) {
      const size_t per_area = std::max<size_t>(body_bytes_ / bodies_, 1);
      window_ = std::clamp(kLinesInHand / per_area, static_cast<size_t>(pool_->threads()) * 2, max_window_);
    }
  }
  qq_ = job->records + 1;
  files_listed_ += job->listed;
  if (job->records > 0) {
    running_ += job->records;
    ShowRecordNumber();
  }
  ++running_;
}

void ListRun::Drain(bool for_good) {
  if (pool_ == nullptr) return;
  while (!jobs_.empty()) FinishJob();
  if (!for_good) return;
  pool_.reset();
  runtime::SetFinishHook(nullptr);
  // The workers' Envs made files this one has not seen: the lists from
  // here on go through one that sees the directory as it is now.
  if (subdirs_ && !list_names_.empty()) {
    fresh_env_ = runtime::NewPosixEnv();
    out_.UseEnv(fresh_env_.get());
  }
}

// Writes the section of the area record that is current in the area table;
// the seek has left the catalogue on the area's first file.
void ListRun::ListArea(const std::string& mcomb) {
  const std::string fararea = Text("FARAREA");
  const std::string arealvl = Text("AREALVL");
  con_.OutAt(3, 0, std::string(79, ' '));
  con_.OutAt(3, 0, AreaProgress(fararea, arealvl, Text("FARDESC")));

  if (subdirs_) {
    if (out_.open()) {
      out_.Line(CountLine(qq_ - 1));
      out_.Close();
    }
    out_.Create(inxpath_ + AreaListName(arealvl, fararea));
    out_.Line(PathLine(Text("FARPATH"), Logical("CDSERVER"), Text("TRUEDRV")));
  }

  out_.Line(kSemicolon);
  out_.Line(kStarRule);
  out_.Line(Eval(*subheading_));
  out_.Line(kStarRule);
  out_.Line(Eval(*sublevel_));
  out_.Line(kSemicolon);
  out_.Line(subdirs_ ? kAreaListHead : kMasterListHead);
  out_.Line(kListHead2);
  const bool cd = Logical("CD");
  ExtraArea(arealvl, fararea, cd);
  std::string farpath = TrimRight(Text("FARPATH"));
  // An area on a CD server is reached through its true drive, as /ADD
  // reaches it: FARPATH names the drive the callers see.
  if (nocheck_ && !cd && Logical("CDSERVER") && farpath.size() > 1) {
    farpath = Text("TRUEDRV") + farpath.substr(1);
  }
  ListRecords(mcomb, cd, farpath);
}

void ListRun::ListRecords(const std::string& mcomb, bool cd, const std::string& farpath) {
  wa_.Select(dispatch::kCatalogArea);
  qq_ = 0;
  for (;;) {
    // Both counters move before the test, so QQ ends one past the area's
    // records and the running number one past the last one shown.
    ++qq_;
    ++running_;
    if (wa_.eof()) break;
    std::string_view rec = wa_.RecordBytes();
    const void* const layout = wa_.context().LayoutId();
    std::string_view lvl, no;
    if (!arealvl_.View(wa_, layout, rec, &lvl)) {
      arealvl_.ReadText(wa_, &lvl_text_);
      lvl = lvl_text_;
    }
    if (!area_no_.View(wa_, layout, rec, &no)) {
      area_no_.ReadText(wa_, &no_text_);
      no = no_text_;
    }
    if (!InArea(lvl, no, mcomb)) break;
    ShowRecordNumber();
    if (nocheck_ && !cd) {
      CheckOnDisk(farpath);
      rec = wa_.RecordBytes();  // the record was changed
    }
    SetDatline(rec, layout);
    const bool invisible = invisible_.Logical(wa_, layout, rec);
    if (extras_on_) {
      std::string line;
      if (!invisible) {
        DetailLine(rec, layout, &line);
        ++files_listed_;
      }
      ExtraFile(invisible, invisible ? nullptr : &line);
    } else if (!invisible) {
      DetailLine(rec, layout, nullptr);
      ++files_listed_;
    }
    Skip("skip quorvel");
  }
}

// The list line of the current record, whose bytes and layout the walk
// holds already.
void ListRun::DetailLine(std::string_view rec, const void* layout, std::string* copy) {
  size_t mark = 0;
  std::string* buf = out_.BeginLine(&mark);
  // The error handler only once a line failed: the first failure is
  // reported as it came, and each Retry builds the line again.
  std::string err;
  if (!detail_plan_->Append(wa_, layout, rec, buf, &err)) {
    Status first = Status::Invalid(err);
    Must("list line", [&] {
      if (!first.ok()) return std::exchange(first, Status::OK());
      err.clear();
      return detail_plan_->Append(wa_, layout, rec, buf, &err) ? Status::OK() : Status::Invalid(err);
    });
  }
  if (copy != nullptr) copy->assign(*buf, mark);
  out_.EndLine(mark);
}

// Row 4, column 0: "Processing record" and the running number. Only the
// cells from the first one that differs from what the screen shows are
// written (mostly the last digit): the cells, their colour and the cursor
// end up as writing the whole text would leave them, at a fraction of the
// cost on a million records.
void ListRun::ShowRecordNumber() {
  constexpr int kRow = 4;
  // The text of the running number: the last one counted up in place (only
  // its last digits change), built afresh otherwise.
  size_t changed = 0;  // the first character that differs from the last text
  if (shown_ > 0 && running_ == shown_ + 1 && running_ <= 9999999 && !progress_.empty()) {
    size_t i = progress_.size() - 1;
    while (progress_[i] == '9') progress_[i--] = '0';
    progress_[i] = progress_[i] == ' ' ? '1' : static_cast<char>(progress_[i] + 1);
    changed = i;
  } else {
    RecordProgressInto(running_, &progress_);
  }
  shown_ = running_;
  const uint8_t attr = con_.attr();
  const int len = std::min(static_cast<int>(progress_.size()), Console::kCols);
  if (attr != cells_attr_ || cells_.size() != static_cast<size_t>(len)) {
    cells_.resize(static_cast<size_t>(len));
    changed = 0;
  }
  cells_attr_ = attr;
  for (int i = static_cast<int>(changed); i < len; ++i) {
    cells_[static_cast<size_t>(i)] = runtime::Cell{static_cast<uint8_t>(progress_[static_cast<size_t>(i)]), attr};
  }
  // The first cell that differs from what the screen shows: the row is
  // mostly the last text, so the cells before the changed digits are
  // compared in one go.
  const runtime::Cell* row = con_.row_cells(kRow);
  static_assert(sizeof(runtime::Cell) == 2);
  int from = 0;
  if (changed > 0 && std::memcmp(row, cells_.data(), changed * sizeof(runtime::Cell)) == 0) {
    from = static_cast<int>(changed);
  }
  while (from < len && row[from] == cells_[static_cast<size_t>(from)]) ++from;
  if (from < len && len < Console::kCols) {
    // The text is the label and digits: no control characters, and it ends
    // before the row's last cell, so the cells and then the cursor set
    // directly leave what OutAt would, without its character by character
    // way through the text.
    con_.PutCells(kRow, from, std::string_view(progress_).substr(static_cast<size_t>(from)), attr);
    con_.SetPos(kRow, len);
  } else if (from < len) {
    con_.OutAt(kRow, from, std::string_view(progress_).substr(static_cast<size_t>(from)));
  } else {
    con_.SetPos(kRow, len);
  }
}

// Size and date of the current catalogue record's file, read from the disk
// and stored in the record. The file is opened read-only, so a read-only
// file or one that another program holds open keeps its true size; a
// missing file gets -1 and the empty date. As with FILESIZE, a file whose
// end lies beyond the reach of a 32-bit position is -1, not the 0 of a
// position that never moved. The date comes from the handle already open
// (one open per file, not two), read as FGETDATE's text would be read back:
// two-digit year through the century window, date word 0 as the empty date.
void ListRun::CheckOnDisk(const std::string& farpath) {
  const std::string path = farpath + AllTrim(AsString(file_name_.Read(wa_)));
  int32_t size = -1;
  runtime::Date date;
  const Handle h = linefile::FOPEN(path, runtime::kReadOnlyAccess | runtime::kDenyNone);
  if (h != runtime::kNoHandle) {
    if (linefile::FBOT(h)) size = linefile::FTELL(h);
    uint16_t dos_date = 0, dos_time = 0;
    if (runtime::DefaultEnv()->DosGetFileTime(h, &dos_date, &dos_time)) date = FromDosDate(dos_date);
    if (!linefile::FCLOSE(h)) {
      size = -1;
      date = {};
    }
  }
  if (h == runtime::kNoHandle) {
    if (missing_.size() < kNamedMissing) missing_.push_back(path);
    ++files_missing_;
  }
  if (runtime::AsNumber(size_.Read(wa_)) != static_cast<double>(size)) ++sizes_changed_;
  Must("replace SIZE", [&] { return wa_.Put("SIZE", Value(static_cast<double>(size))); });
  Must("replace DATE", [&] { return wa_.Put("DATE", Value(date)); });
}

}  // namespace

void SetListThreadsForTesting(int threads, size_t area_cap) {
  g_list_threads = threads;
  g_area_cap = area_cap;
}

int ListWorkersStartedForTesting() { return g_workers_started; }

bool QVLIST(bool NOCHECK, bool SUBDIRS, const std::string& INXP) {
  // (The added switches are read from the same tail, after these two.)
  runtime::ScopeGuard scope;
  // The arguments are not used: the command tail decides. NOCHECK true
  // means the sizes and dates are checked; "/NC" turns it false.
  NOCHECK = true;
  SUBDIRS = false;
  const Value* commline = runtime::FindValue("COMMLINE");
  const std::string tail = commline != nullptr ? AsString(*commline) : std::string();
  if (tail.find("/NC") != std::string::npos) NOCHECK = false;
  if (tail.find("/SDIRS") != std::string::npos) SUBDIRS = true;
  ListRun run(NOCHECK, SUBDIRS, INXP, ParseExtras(tail));
  run.Run();
  return true;
}

}  // namespace quorvel::lists
