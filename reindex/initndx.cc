// /INDEX: the rebuild of the seven index files, its announcement or progress
// display, the moves out of the work directory, and the times and rates.
//
// The rates divide the catalogue's record count by seconds for every index,
// the area and fileop indexes too. Times are seconds since midnight; a run
// that crosses midnight gets a day added rather than a negative time.
#include "reindex/initndx.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>

#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "reindex/builds_ahead.h"
#include "reindex/indexbar.h"
#include "session/run_files.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/journal.h"
#include "workarea/workareas.h"

namespace quorvel::reindex {

namespace {

using dispatch::IndexDef;
using runtime::AsNumber;
using runtime::Console;
using runtime::CreateValue;
using runtime::FindValue;
using runtime::Must;
using runtime::SecondsSinceMidnight;
using runtime::TheConsole;
using runtime::TheWorkAreas;
using runtime::Value;

constexpr double kSecondsPerDay = 86400;
constexpr int kCatalogSteps = 4;
constexpr int kProgressTop = 4;

// One per index, in the order of dispatch::kAllIndexes; the numbers are
// fixed whatever is chosen.
constexpr const char* kAnnouncements[] = {
    "Creating AREA index            1 of 7", "Creating FILENAME index        2 of 7",
    "Creating download STATS index  3 of 7", "Creating ONLINE DATE index     4 of 7",
    "Creating AREA DEF. index       5 of 7", "Creating FILEOP DEF. index     6 of 7",
    "Creating FILEOP AREAS index    7 of 7",
};
static_assert(std::size(kAnnouncements) == std::size(dispatch::kAllIndexes));

// Seconds from one time of day to a later one, across midnight too.
double Between(double from, double to) {
  double d = to - from;
  return d < 0 ? d + kSecondsPerDay : d;
}

double SecondsSince(double since) { return Between(since, SecondsSinceMidnight()); }

double Rate(double records, double seconds) { return seconds == 0 ? 0 : records / seconds; }

// In 10 positions with 2 decimals, without the leading blanks.
std::string Figure(double v) {
  std::string s = runtime::StrNum(v, 10, 2);
  return s.substr(std::min(s.find_first_not_of(' '), s.size()));
}

double Named(std::string_view name) {
  const Value* v = FindValue(name);
  return v != nullptr ? AsNumber(*v) : 0;
}

void Use(const char* table) {
  Must(std::string("use ") + table, [&] { return TheWorkAreas().Use(table); });
}

void CloseArea() {
  Must("close", [] { return TheWorkAreas().Close(); });
}

// The directory part of a path, up to and including its last backslash
// ("" when it has none).
std::string_view DirectoryOf(std::string_view path) {
  size_t slash = path.rfind('\\');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

class Reindex {
 public:
  Reindex(bool graph, int indxnum) : graph_(graph), indxnum_(indxnum), con_(TheConsole()) {
    const Value* wp = FindValue("WORKPATH");
    workpath_ = wp != nullptr ? runtime::AsString(*wp) : linefile::JoinPath(linefile::CURDIR(), "");
  }

  void Run() {
    TheWorkAreas().Select(dispatch::kCatalogArea);
    con_.SetColor("w+/n");
    con_.Clear();
    con_.SetPos(0, 0);
    const double start = SecondsSinceMidnight();
    CreateValue("STARTTIME", start);
    if (!graph_) {
      con_.LineOut();
      con_.LineOut();
    }
    Use(dispatch::kCatalogTable);
    CreateValue("TTRECS", static_cast<double>(TheWorkAreas().RecCount()));
    if (!graph_) con_.SetPos(8, 0);
    BeginJournal();
    StartAhead();

    for (int i = 0; i < kCatalogSteps; ++i) {
      if (indxnum_ == 0 || indxnum_ == i + 1) Moved(i);
      if (i + 1 < kCatalogSteps) {
        Use(dispatch::kCatalogTable);
      } else {
        CloseArea();
      }
    }
    Use(dispatch::kAreaTable);
    Moved(4);
    CloseArea();
    Use(dispatch::kFileopTable);
    InPlace(5);
    InPlace(6);
    if (ahead_) ahead_->Stop();
    if (!graph_) con_.LineOut();
    // A copy that failed may have left its target cut short: the journal
    // then stays, and the next run rebuilds what it names.
    if (journal_ && !runtime::FailureNoted()) {
      Must("end run journal", [&] { return journal_->End({}); });
      journal_.reset();
    }

    const double end = SecondsSinceMidnight();
    CreateValue("ENDTIME", end);
    con_.SetColor("bg+/n");
    con_.LineOut();
    con_.LineOut("Processing Complete!!");
    con_.LineOut("Elapsed time: " + Figure(Between(start, end) / 60));
    const double rps = Rate(Named("TTRECS"), SecondsSince(start));
    CreateValue("RPS", rps);
    con_.Out(" RPS: " + Figure(rps));
    CloseArea();
    con_.LineOut();
  }

 private:
  // Builds index i of kAllIndexes in the work directory and moves it.
  void Moved(int i) {
    const IndexDef& def = dispatch::kAllIndexes[i];
    if (!graph_) con_.LineOut(kAnnouncements[i]);
    const std::string ifile = workpath_ + def.file;
    CreateValue("IFILE", ifile);
    CreateValue("MTIME", SecondsSinceMidnight());
    const auto started = std::chrono::steady_clock::now();
    Build(i, ifile, def.key);
    const long records = TheWorkAreas().RecCount();
    COPYNDX(ifile);
    Summarize(def.file, records, started);
  }

  // One line for the summary: which index, over how many records, in how
  // many seconds (the build and its move).
  static void Summarize(const char* file, long records, std::chrono::steady_clock::time_point started) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char buf[128];
    std::snprintf(buf, sizeof buf, "/INDEX %s: %ld records, %.2f s", file, records, seconds);
    runtime::AddSummaryLine(buf);
  }

  // Builds index i in the current directory; no time line follows.
  void InPlace(int i) {
    const IndexDef& def = dispatch::kAllIndexes[i];
    if (!graph_) con_.LineOut(kAnnouncements[i]);
    CreateValue("MTIME", SecondsSinceMidnight());
    const auto started = std::chrono::steady_clock::now();
    Build(i, def.file, def.key);
    Summarize(def.file, TheWorkAreas().RecCount(), started);
  }

  // The indexes built in a work directory are copied over the board's own
  // byte by byte; a run that dies in the middle of a copy leaves that index
  // cut short. The journal names them, so that the next run rebuilds them
  // in place. Built in the current directory, an index replaces the old
  // one by a rename, whole or not at all, and needs no journal.
  void BeginJournal() {
    std::string dir(DirectoryOf(workpath_));
    if (dir.empty()) dir = ".";
    if (runtime::DefaultEnv()->SameDirectory(dir, linefile::CURDIR())) return;
    runtime::RunJournal::Plan plan;
    for (int i = 0; i <= kCatalogSteps; ++i) {
      if (i < kCatalogSteps && indxnum_ != 0 && indxnum_ != i + 1) continue;
      const IndexDef& def = dispatch::kAllIndexes[i];
      plan.indexes.push_back({def.file, std::string(def.table) + ".dbf", def.key, false});
    }
    Must("begin run journal", [&] {
      return runtime::RunJournal::Begin(runtime::DefaultEnv(), dispatch::kJournalFile, plan, {}, &journal_);
    });
  }

  // Every index of the run is built ahead of its turn where it can be
  // (builds_ahead.h), in the work directory or the current one as below,
  // with the key text its own build would store.
  void StartAhead() {
    std::vector<AheadBuild> builds;
    for (int i = 0; i < static_cast<int>(std::size(dispatch::kAllIndexes)); ++i) {
      if (i < kCatalogSteps && indxnum_ != 0 && indxnum_ != i + 1) continue;
      const IndexDef& def = dispatch::kAllIndexes[i];
      const std::string file = i <= kCatalogSteps ? workpath_ + def.file : std::string(def.file);
      slot_[i] = builds.size();
      builds.push_back({def.table, file, graph_ ? std::string("(") + def.key + ")" : def.key, def.key});
    }
    ahead_ = std::make_unique<BuildsAhead>(std::move(builds));
    if (!ahead_->running()) ahead_.reset();
  }

  // Builds index i into file: the build done ahead when there is one,
  // otherwise (or when it failed) here.
  void Build(int i, const std::string& file, const char* key) {
    // Between two indexes every file is whole: a stop signal ends the run here.
    runtime::StopIfSignalled();
    // The build writes beside the index and renames: a run ended by a
    // signal must not leave the half-written file behind.
    runtime::ScopedTempFile tmp(runtime::IndexBuildTempName(file));
    const int64_t records = TheWorkAreas().RecCount();
    BuildElsewhere ahead;
    if (ahead_) {
      ahead = [this, i, records](const ShowBuild* show) {
        return ahead_->Take(slot_[i], records, show != nullptr ? *show : ShowBuild());
      };
    }
    if (graph_) {
      INDEXBAR(file, key, kProgressTop, true, false, ahead);
      return;
    }
    if (ahead && ahead(nullptr).ok() && TheWorkAreas().SetIndex({file}).ok()) return;
    runtime::StopIfSignalled();
    Must("index " + file, [&] {
      runtime::Status s = TheWorkAreas().CreateIndex(file, key);
      if (!s.ok()) runtime::StopIfSignalled();
      return s;
    });
  }

  bool graph_;
  int indxnum_;
  Console& con_;
  std::string workpath_;
  std::unique_ptr<runtime::RunJournal> journal_;
  std::unique_ptr<BuildsAhead> ahead_;
  size_t slot_[std::size(dispatch::kAllIndexes)] = {};  // index i's place among the builds ahead
};

}  // namespace

bool INITNDX(bool GRAPH, int INDXNUM) {
  runtime::ScopeGuard scope;
  CreateValue("GRAPH", GRAPH);
  CreateValue("INDXNUM", static_cast<double>(INDXNUM));
  Reindex(GRAPH, INDXNUM).Run();
  return true;
}

runtime::Status RebuildIndex(const IndexDef& def) {
  runtime::WorkAreas& wa = TheWorkAreas();
  runtime::Status s = wa.Use(def.table);
  if (s.ok()) s = wa.CreateIndex(def.file, def.key);
  const runtime::Status closed = wa.Close();
  return s.ok() ? closed : s;
}

bool COPYNDX(std::string_view INDXPATH) {
  runtime::ScopeGuard scope;
  CreateValue("INDXPATH", std::string(INDXPATH));
  Console& con = TheConsole();
  CloseArea();
  const std::string curdir = linefile::CURDIR();
  const std::string from(INDXPATH);
  const size_t slash = from.rfind('\\');
  const std::string to = linefile::JoinPath(curdir, slash == std::string::npos ? from : from.substr(slash + 1));
  CreateValue("TONDXFILE", to);
  // Text alone cannot tell that D:\BBS\ and C:\BBS name one directory;
  // copying a file onto itself and then erasing it would lose the index.
  std::string dir(DirectoryOf(from));
  if (dir.empty()) dir = ".";
  if (to != from && !runtime::DefaultEnv()->SameDirectory(dir, curdir)) {
    con.LineOut("Copying " + from + " to " + to);
    // The copy reaches the disk before the work copy is erased.
    if (linefile::FCOPY(from, to) >= 0 && runtime::SyncFile(runtime::DefaultEnv(), to).ok()) {
      linefile::FERASE(from);
    } else {
      const uint8_t saved = con.attr();
      con.SetColor("W+/R");
      const std::string line = "Could not copy " + from + " to " + to + "; the new index is left in " + from;
      con.LineOut(line);
      if (!con.OutputIsTerminal()) std::fprintf(stderr, "quorvel: /INDEX: %s\n", line.c_str());
      con.SetAttr(saved);
      runtime::NoteFailure();
    }
  }
  const double mtime = Named("MTIME");
  const std::string elapsed = Figure(SecondsSince(mtime) / 60);
  const double rps = Rate(Named("TTRECS"), SecondsSince(mtime));
  CreateValue("ECHRTIME", elapsed);
  // The caller's rate, as its closing line would show it.
  scope.scope()->parent()->Assign("RPS", rps);
  con.LineOut(" Elapse Time: " + elapsed + " RPS: " + Figure(rps));
  return true;
}

}  // namespace quorvel::reindex
