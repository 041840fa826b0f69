// For tests: what must hold of a board whatever happened to the last run,
// and a picture of a board to compare two of them by.
//
// BoardProblems looks at the board in the current directory through env:
//  - each table's header count, records and end mark agree, and no
//    catalogue record is blank (a record appended and never filled);
//  - no file name is catalogued twice;
//  - each of the seven indexes holds exactly the entries a fresh build of
//    its key gives, in the same order;
//  - QVEXT.TXT is whole lines (no record left open), no name has two
//    records, and each record's file has XEND set.
// It returns one line per problem, "" when there is none.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "basics/coding.h"
#include "catalog/catalog.h"
#include "ndx/ndx.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "workarea/journal.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::dispatch::testing {

inline std::string HostBytes(runtime::Env* env, const std::string& name) {
  std::string path;
  if (!env->MapPath(name, &path)) return "";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The (key, recno) entries of an index in its order; "" and a problem line
// when it cannot be walked.
inline std::vector<std::pair<std::string, int32_t>> IndexEntries(runtime::Env* env, const std::string& file,
                                                                 std::string* problem) {
  std::vector<std::pair<std::string, int32_t>> out;
  std::unique_ptr<runtime::ndx::NdxFile> ix;
  runtime::Status s = runtime::ndx::NdxFile::Open(env, file, &ix);
  int32_t r = 0;
  if (s.ok()) s = ix->First(&r);
  while (s.ok() && r > 0) {
    out.emplace_back(std::string(ix->current_key()), r);
    s = ix->Next(&r);
  }
  if (!s.ok()) *problem += file + ": " + s.message() + "\n";
  if (ix) (void)ix->Close();
  return out;
}

inline std::string TableProblems(runtime::Env* env, const std::string& file) {
  const std::string b = HostBytes(env, file);
  if (b.size() < 32) return file + ": no header\n";
  const uint64_t count = runtime::GetU32(b.data() + 4);
  const uint64_t hlen = runtime::GetU16(b.data() + 8);
  const uint64_t rlen = runtime::GetU16(b.data() + 10);
  const uint64_t end = hlen + count * rlen;
  if (b.size() != end + 1 || b[end] != 0x1A) {
    return file + ": header count " + std::to_string(count) + " against " + std::to_string(b.size()) +
           " bytes\n";
  }
  return "";
}

inline std::string BoardProblems(runtime::Env* env) {
  std::string p;
  for (const char* t : {kCatalogTable, kAreaTable, kConfigTable, kFileopTable}) {
    p += TableProblems(env, std::string(t) + ".dbf");
  }
  if (!p.empty()) return p;

  runtime::WorkAreas wa(env);
  std::map<std::string, bool> xend;  // FILE_NAME (trimmed) -> XEND
  runtime::Status s = wa.Use(kCatalogTable);
  for (int32_t r = 1; s.ok() && r <= wa.RecCount(); ++r) {
    s = wa.Goto(r);
    std::string name = runtime::AsString(wa.Field("FILE_NAME"));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name.empty()) p += "record " + std::to_string(r) + " is blank\n";
    if (xend.count(name)) p += name + " is catalogued twice\n";
    xend[name] = runtime::AsLogical(wa.Field("XEND"));
  }
  if (!s.ok()) p += s.message() + "\n";
  (void)wa.Close();

  for (const IndexDef& def : kAllIndexes) {
    std::string problem;
    const auto have = IndexEntries(env, def.file, &problem);
    std::string key = def.key;
    {
      std::unique_ptr<runtime::ndx::NdxFile> ix;
      if (runtime::ndx::NdxFile::Open(env, def.file, &ix).ok()) key = ix->key_expression();
    }
    const std::string fresh = "qvcheck.ndx";
    s = wa.Use(def.table);
    if (s.ok()) s = wa.CreateIndex(fresh, key);
    (void)wa.Close();
    const auto want = IndexEntries(env, fresh, &problem);
    (void)env->RemoveFile(fresh);
    if (!s.ok()) problem += s.message() + "\n";
    if (problem.empty() && have != want) {
      problem = std::string(def.file) + ": " + std::to_string(have.size()) + " entries, a fresh build " +
                std::to_string(want.size()) + " or in another order\n";
    }
    p += problem;
  }

  if (env->FileExists("QVEXT.TXT")) {
    const std::string t = HostBytes(env, "QVEXT.TXT");
    std::set<std::string> seen;
    size_t at = 0;
    while (at < t.size()) {
      size_t nl = t.find('\n', at);
      if (nl == std::string::npos || nl == at || t[nl - 1] != '\r') {
        p += "QVEXT.TXT: a record at " + std::to_string(at) + " is left open\n";
        break;
      }
      const std::string line = t.substr(at, nl - 1 - at);
      at = nl + 1;
      const size_t q = line.find('?', 1);
      if (line.empty() || line[0] != '?' || q == std::string::npos) continue;
      const std::string name = line.substr(1, q - 1);
      if (!seen.insert(name).second) p += "QVEXT.TXT: " + name + " has two records\n";
      auto it = xend.find(name);
      if (it == xend.end() || !it->second) p += "QVEXT.TXT: " + name + " has a record but no XEND\n";
    }
  }
  return p;
}

// What two boards are compared by: the catalogue and QVEXT.TXT byte for
// byte, and the entries of every index.
inline std::string BoardPicture(runtime::Env* env) {
  std::string pic = HostBytes(env, std::string(kCatalogTable) + ".dbf");
  // The header's last-update date (bytes 1 to 3) may differ across midnight.
  if (pic.size() >= 4) pic.replace(1, 3, "...");
  pic += "\n--QVEXT--\n" + HostBytes(env, "QVEXT.TXT");
  for (const IndexDef& def : kAllIndexes) {
    std::string problem;
    pic += std::string("\n--") + def.file + "--\n";
    for (const auto& [k, r] : IndexEntries(env, def.file, &problem)) pic += k + ":" + std::to_string(r) + " ";
    pic += problem;
  }
  return pic;
}

// Runs body in a child process whose current directory is dir; its exit
// status (-1 when it did not exit). The child never returns into the test.
inline int InChild(const std::string& dir, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(99);
    body();
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// How a command is run in a child: with DefaultEnv already the FaultEnv when
// it is to crash, and end called with the exit status where the program
// would end (the command's own program end included, so run installs end as
// the exit hook); end never returns.
using RunInChild = std::function<void(const std::function<void(int)>& end)>;

// The crash trials of one command. For every k from 1 to the number of changes a whole run
// makes, and for a crash alone and one with power loss: a fresh copy of
// fixture, a run that dies after k changes, then (as the next run would)
// the recovery and BoardProblems, then a whole run, after which the board
// must look as after one clean run (BoardPicture plus extra). A third trial
// for each k fills the disk at k / total of the bytes a whole run writes. Returns one
// line per failed trial; *trials counts them all.
inline std::string CrashAfterEveryChange(const std::string& fixture, const std::string& scratch,
                                         const RunInChild& run,
                                         const std::function<std::string(runtime::Env*)>& extra, int* trials) {
  namespace fs = std::filesystem;
  auto fresh = [&](const std::string& name) {
    const std::string d = scratch + "/" + name;
    fs::remove_all(d);
    fs::copy(fixture, d, fs::copy_options::recursive);
    return d;
  };
  auto picture = [&](const std::string& dir) {
    std::string pic;
    InChild(dir, [&] {
      std::unique_ptr<runtime::Env> env = runtime::NewPosixEnv();
      const std::string p = BoardPicture(env.get()) + (extra ? extra(env.get()) : "");
      std::FILE* f = std::fopen("../picture", "wb");
      if (f == nullptr) _exit(1);
      std::fwrite(p.data(), 1, p.size(), f);
      std::fclose(f);
    });
    std::ifstream in(scratch + "/picture", std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // The clean run: its picture and how many changes it makes.
  const std::string ref = fresh("ref");
  InChild(ref, [&] {
    runtime::FaultEnv counting;
    counting.CrashAfterChanges(1 << 30);
    counting.SkipDiskSyncs(true);
    runtime::SetDefaultEnv(&counting);
    run([&](int) {
      std::FILE* f = std::fopen("../changes", "w");
      if (f != nullptr) {
        std::fprintf(f, "%d %lld", counting.changes(), static_cast<long long>(counting.bytes_offered()));
        std::fclose(f);
      }
      _exit(0);
    });
  });
  int total = 0;
  long long bytes = 0;
  {
    std::ifstream in(scratch + "/changes");
    in >> total >> bytes;
  }
  const std::string want = picture(ref);
  std::string failures;
  if (total <= 0) return "the clean run made no change\n";
  *trials = 0;
  enum Kind { kCrash, kPowerLoss, kDiskFull };
  for (int k = 1; k <= total; ++k) {
    for (Kind kind : {kCrash, kPowerLoss, kDiskFull}) {
      ++*trials;
      const std::string dir = fresh("trial");
      InChild(dir, [&] {
        runtime::FaultEnv fault;
        fault.SkipDiskSyncs(true);
        if (kind == kDiskFull) {
          // The disk fills up at k / total of the bytes a whole run writes.
          fault.DiskFullAfter(bytes * k / total);
        } else {
          fault.CrashAfterChanges(k);
        }
        runtime::SetDefaultEnv(&fault);
        run([&](int) {
          if (kind == kPowerLoss) fault.PowerLoss();
          _exit(0);
        });
      });
      const std::string trial =
          "k=" + std::to_string(k) + (kind == kPowerLoss ? " with power loss: " : kind == kDiskFull ? " disk full: " : ": ");
      std::string problems;
      InChild(dir, [&] {
        std::unique_ptr<runtime::Env> posix = runtime::NewPosixEnv();
        runtime::FaultEnv env(posix.get());
        env.SkipDiskSyncs(true);
        bool found = false;
        runtime::Status s = runtime::RecoverRun(&env, kJournalFile, &found);
        std::string p = s.ok() ? BoardProblems(&env) : s.message() + "\n";
        std::FILE* f = std::fopen("../problems", "wb");
        if (f == nullptr) _exit(1);
        std::fwrite(p.data(), 1, p.size(), f);
        std::fclose(f);
      });
      {
        std::ifstream in(scratch + "/problems", std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        problems = ss.str();
      }
      if (!problems.empty()) {
        failures += trial + problems;
        continue;
      }
      InChild(dir, [&] {
        runtime::FaultEnv quick;
        quick.SkipDiskSyncs(true);
        runtime::SetDefaultEnv(&quick);
        run([](int) { _exit(0); });
      });
      if (picture(dir) != want) failures += trial + "the next run does not end where a clean run does\n";
    }
  }
  return failures;
}

}  // namespace quorvel::dispatch::testing
