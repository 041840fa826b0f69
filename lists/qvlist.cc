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

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "lists/list_text.h"
#include "platform/clock.h"
#include "platform/env.h"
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

// UL before the first area file exists.
constexpr Handle kNoListYet = -10;
// The screen row of the error line about list files.
constexpr int kErrorRow = 6;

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
    const void* layout = ctx.LayoutId();
    if (layout == nullptr || layout != layout_) {
      index_ = ctx.FieldIndex(name_);
      layout_ = layout;
    }
    if (index_ >= 0) return ctx.FieldValue(index_);
    // No such field: the engine's error, through the run-time error handler.
    Value v;
    Must(std::string("field ") + name_, [&] { return wa.Get(name_, &v); });
    return v;
  }

 private:
  const char* name_;
  const void* layout_ = nullptr;
  int index_ = -1;
};

// AREALVL + AREA_NO equals MCOMB in the program's non-exact sense (the
// pair begins with it), tested without joining the two.
bool InArea(const Value& arealvl, const Value& area_no, std::string_view mcomb) {
  const auto* l = std::get_if<std::string>(&arealvl);
  const auto* a = std::get_if<std::string>(&area_no);
  const std::string_view lvl = l != nullptr ? std::string_view(*l) : std::string_view();
  const std::string_view no = a != nullptr ? std::string_view(*a) : std::string_view();
  if (lvl.size() >= mcomb.size()) return lvl.substr(0, mcomb.size()) == mcomb;
  return mcomb.substr(0, lvl.size()) == lvl && Equals(no, mcomb.substr(lvl.size()));
}

// The list file being written (UL) and what went wrong with list files.
class ListOutput {
 public:
  explicit ListOutput(Handle ul) : ul_(ul) {}

  Handle ul() const { return ul_; }

  void Create(std::string name) {
    name_ = std::move(name);
    ul_ = FCREATE(name_, 0);
    file_failed_ = false;
    if (ul_ < 0) Fail();
  }

  void Line(std::string_view text) {
    if (!FWRITELINE(ul_, text)) Fail();
  }

  // FCLOSE whatever UL holds; only a real handle's failure counts.
  void Close() {
    if (!FCLOSE(ul_) && ul_ >= 0) Fail();
  }

  // The closing form of the error line, once every list file is done.
  void Report() {
    if (failed_files_ == 0) return;
    if (failed_files_ > 1) {
      ShowError("Error: list file " + first_failed_ + " and " +
                std::to_string(failed_files_ - 1) + " more could not be written");
    }
    runtime::NoteFailure();
  }

 private:
  void Fail() {
    if (file_failed_) return;
    file_failed_ = true;
    if (failed_files_++ == 0) {
      first_failed_ = name_;
      ShowError("Error: list file " + first_failed_ + " could not be written");
    }
  }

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

  Handle ul_;
  std::string name_;
  bool file_failed_ = false;
  int failed_files_ = 0;
  std::string first_failed_;
};

class ListRun {
 public:
  ListRun(bool nocheck, bool subdirs, std::string inxpath)
      : nocheck_(nocheck),
        subdirs_(subdirs),
        inxpath_(std::move(inxpath)),
        wa_(runtime::TheWorkAreas()),
        con_(TheConsole()),
        out_(subdirs ? kNoListYet : runtime::kNoHandle) {}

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
  void SetDatline() {
    auto* text = std::get_if<std::string>(datline_);
    if (text == nullptr) text = &datline_->emplace<std::string>();
    if (AsLogical(offline_.Read(wa_))) {
      text->assign(kOffLine);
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
  WorkAreas& wa_;
  Console& con_;
  ListOutput out_;

  // The catalogue fields read on every record.
  FieldRef arealvl_{"AREALVL"}, area_no_{"AREA_NO"}, file_name_{"FILE_NAME"}, date_{"DATE"},
      offline_{"OFFLINE"}, invisible_{"INVISIBLE"};

  std::string sysname_, sysphone_;
  std::shared_ptr<const Expr> subheading_, sublevel_, detailline_, datecol_;
  Value* datline_ = nullptr;  // the named value DATLINE
  long long qq_ = 0;
  long long running_ = 0;     // the running record number on the screen
  std::string progress_;      // its row, reused from record to record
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

  if (!subdirs_) {
    wa_.Select(dispatch::kCatalogArea);
    WriteMasterHeading();
    wa_.Select(dispatch::kAreaArea);
  }

  running_ = 0;
  con_.SetColor("w+/n");
  con_.OutAt(2, 0, subdirs_ ? "Processing Directory Lists" : "Processing MASTER File List");

  WalkAreas();

  // The area table is current: however the walk ended, it ended there.
  if (subdirs_ && out_.ul() > -1) out_.Line(CountLine(qq_ - 1));
  out_.Close();
  Must("close fardata", [&] { return wa_.Close(); });
  con_.LineOut("\a");
  con_.OutAt(5, 0, "Processing Complete!");
  out_.Report();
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
    if (out_.ul() > -1) {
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
  const std::string farpath = TrimRight(Text("FARPATH"));

  wa_.Select(dispatch::kCatalogArea);
  qq_ = 0;
  for (;;) {
    // Both counters move before the test, so QQ ends one past the area's
    // records and the running number one past the last one shown.
    ++qq_;
    ++running_;
    if (wa_.eof() || !InArea(arealvl_.Read(wa_), area_no_.Read(wa_), mcomb)) break;
    ShowRecordNumber();
    if (nocheck_ && !cd) CheckOnDisk(farpath);
    SetDatline();
    if (!AsLogical(invisible_.Read(wa_))) out_.Line(Eval(*detailline_));
    Skip("skip quorvel");
  }
}

// Row 4, column 0: "Processing record" and the running number. Only the
// cells from the first one that differs from what the screen shows are
// written (mostly the last digit): the cells, their colour and the cursor
// end up as writing the whole text would leave them, at a fraction of the
// cost on a million records.
void ListRun::ShowRecordNumber() {
  constexpr int kRow = 4;
  RecordProgressInto(running_, &progress_);
  const uint8_t attr = con_.attr();
  int from = 0;
  const int len = static_cast<int>(progress_.size());
  while (from < len && from < Console::kCols) {
    const runtime::Cell c = con_.cell(kRow, from);
    if (c.ch != static_cast<uint8_t>(progress_[static_cast<size_t>(from)]) || c.attr != attr) break;
    ++from;
  }
  if (from < len) {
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
  Must("replace SIZE", [&] { return wa_.Put("SIZE", Value(static_cast<double>(size))); });
  Must("replace DATE", [&] { return wa_.Put("DATE", Value(date)); });
}

}  // namespace

bool QVLIST(bool NOCHECK, bool SUBDIRS, const std::string& INXP) {
  runtime::ScopeGuard scope;
  // The arguments are not used: the command tail decides. NOCHECK true
  // means the sizes and dates are checked; "/NC" turns it false.
  NOCHECK = true;
  SUBDIRS = false;
  const Value* commline = runtime::FindValue("COMMLINE");
  const std::string tail = commline != nullptr ? AsString(*commline) : std::string();
  if (tail.find("/NC") != std::string::npos) NOCHECK = false;
  if (tail.find("/SDIRS") != std::string::npos) SUBDIRS = true;
  ListRun run(NOCHECK, SUBDIRS, INXP);
  run.Run();
  return true;
}

}  // namespace quorvel::lists
