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
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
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

// Non-exact string equality of the program's comparisons: true when the
// right-hand side is empty or the left begins with it.
bool Equals(std::string_view left, std::string_view right) {
  return left.substr(0, right.size()) == right && left.size() >= right.size();
}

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
    if (type_ == 'L' && static_cast<size_t>(offset_) < rec.size()) {
      const char c = rec[static_cast<size_t>(offset_)];
      return c == 'T' || c == 't' || c == 'Y' || c == 'y';
    }
    return AsLogical(Read(wa));
  }
  // A D field's bytes; false for another type.
  bool DateBytes(const WorkAreas& wa, const void* layout, std::string_view rec, std::string_view* out) {
    Place(wa, layout);
    if (type_ != 'D' || static_cast<size_t>(offset_ + length_) > rec.size()) return false;
    *out = rec.substr(static_cast<size_t>(offset_), static_cast<size_t>(length_));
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

// AREALVL + AREA_NO equals MCOMB in the program's non-exact sense (the
// pair begins with it), tested without joining the two.
bool InArea(std::string_view lvl, std::string_view no, std::string_view mcomb) {
  if (lvl.size() >= mcomb.size()) return lvl.substr(0, mcomb.size()) == mcomb;
  return mcomb.substr(0, lvl.size()) == lvl && Equals(no, mcomb.substr(lvl.size()));
}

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
  std::string* BeginLine(size_t* mark) { return file_.BeginLine(mark); }
  void EndLine(size_t mark) { file_.EndLine(mark); }

  // Puts the list in place (or leaves the old one when it failed).
  void Close() {
    const std::string name = file_.name();
    const Status s = file_.Commit();
    if (name.empty()) return;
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
      if (stored.size() != 8) {
        DateColumnInto(stored, text);
        return;
      }
      // The column of the dates seen last, by their bytes: a catalogue
      // holds far fewer dates than files.
      uint64_t key;
      std::memcpy(&key, stored.data(), 8);
      DateSlot& slot = date_slots_[(key * 0x9E3779B97F4A7C15u) >> 56];
      if (!slot.filled || slot.key != key) {
        std::string column;
        DateColumnInto(stored, &column);
        std::memcpy(slot.text, column.data(), 8);
        slot.key = key;
        slot.filled = true;
      }
      if (text->size() == 8) {
        std::memcpy(text->data(), slot.text, 8);
      } else {
        text->assign(slot.text, 8);
      }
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
  static constexpr size_t kDateSlots = 256;  // the top 8 bits of a multiplicative hash
  struct DateSlot {
    uint64_t key = 0;  // the stored YYYYMMDD bytes
    bool filled = false;
    char text[8] = {};  // its date column
  };
  std::vector<DateSlot> date_slots_ = std::vector<DateSlot>(kDateSlots);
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
  while (!wa_.eof()) {
    if (Equals(Text("FARPATH"), "TOPLEVEL")) {
      // Level records produce nothing; the table may end among them.
      while (!wa_.eof() && Equals(Text("FARPATH"), "TOPLEVEL")) Skip("skip fardata");
      if (wa_.eof()) return;
    }
    const std::string mcomb = Text("AREALVL") + Text("FARAREA");
    wa_.Select(dispatch::kCatalogArea);
    Must("seek quorvel", [&] { return wa_.Seek(Value(mcomb)); });
    const bool found = wa_.found();
    wa_.Select(dispatch::kAreaArea);
    if (found) ListArea(mcomb);
    wa_.Select(dispatch::kAreaArea);
    Skip("skip fardata");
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
