// What several benchmarks share: ending on a failure, padded fields, a
// synthetic catalogue written straight as table bytes (much faster than
// appending a million records through the engine), and a run of the real
// program with its time and peak memory.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "basics/status.h"
#include "catalog/catalog.h"
#include "workarea/workareas.h"

namespace quorvel::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline void Check(const runtime::Status& s, const char* what) {
  if (!s.ok()) Die(std::string(what) + ": " + s.ToString());
}

inline std::string Pad(std::string s, size_t width, bool right = false) {
  if (s.size() >= width) return s.substr(0, width);
  return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

// Where a benchmark makes its boards when given no directory: $TMPDIR, or
// /tmp.
inline std::string TempBase() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A new, empty directory base/name-XXXXXX (XXXXXX made unique).
inline std::string MakeScratchDir(const std::string& base, const std::string& name) {
  std::string tmpl = base + "/" + name + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp in " + base);
  return tmpl;
}

// dir/quorvel.dbf with `records` records, written straight as table bytes;
// value(i, field) gives record i's text for each field (padded here: N
// fields to the right).
template <typename FieldValue>
void WriteCatalogTable(const std::string& dir, long records, FieldValue value) {
  const std::string path = dir + "/quorvel.dbf";
  Check(runtime::CreateTable(runtime::DefaultEnv(), path, dispatch::CatalogFields()), "create");
  std::string header;
  {
    std::ifstream in(path, std::ios::binary);
    header.assign(std::istreambuf_iterator<char>(in), {});
  }
  header.resize(uint8_t(header[8]) | uint8_t(header[9]) << 8);
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<char>((records >> (8 * i)) & 0xFF);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::string rec;
  for (long i = 0; i < records; ++i) {
    rec = " ";
    for (const runtime::FieldSpec& f : dispatch::CatalogFields()) {
      rec += Pad(value(i, f), static_cast<size_t>(f.length), f.type == 'N');
    }
    out.write(rec.data(), static_cast<std::streamsize>(rec.size()));
  }
  out.put(0x1A);
  if (!out.good()) Die("cannot write " + path);
}

// dir/quorvel.dbf with `records` records in level 01, areas 001..areas:
// names F0000000.ZIP upwards, each an even number in no order (new entries
// of a benchmark take odd ones), sizes, dates and descriptions varied.
inline void WriteCatalog(const std::string& dir, long records, int areas) {
  WriteCatalogTable(dir, records, [areas](long i, const runtime::FieldSpec& f) -> std::string {
    char text[24];
    if (f.name == "AREA_NO") {
      std::snprintf(text, sizeof text, "%03ld", i % areas + 1);
      return text;
    }
    if (f.name == "FILE_NAME") {
      std::snprintf(text, sizeof text, "F%07ld.ZIP", (i * 482711) % 5000000 * 2);
      return text;
    }
    if (f.name == "AREALVL") return "01";
    if (f.name == "SIZE") return std::to_string(1000 + i % 900000);
    if (f.name == "DATE" || f.name == "LAST_ACC") return "19950101";
    if (f.name == "PUTOL") return std::to_string(19900101 + i % 7 * 10000 + i % 12 * 100 + i % 28);
    if (f.name == "DESCRIP") return "Catalogued file " + std::to_string(i);
    if (f.name == "NO_DLDS") return std::to_string(i % 1000);
    if (f.type == 'L') return "F";
    return "";
  });
}

// What one run of the real program took: wall seconds and the child's peak
// RSS (ru_maxrss; it counts what the child shared with its parent when it
// was forked, so boards are best made in children of their own).
struct ChildRun {
  double seconds = 0;
  long rss_kb = 0;
};

// Runs `bin args...` in dir with drive C: mapped there, its standard input
// and output on /dev/null; ends the benchmark unless it exits with expect.
inline ChildRun RunProgram(const std::string& bin, const std::string& dir, const std::vector<std::string>& args,
                           int expect = 0) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) _exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::setenv("QUORVEL_DRIVE_C", dir.c_str(), 1);
    ::execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0) Die("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expect) {
    std::string line = bin;
    for (const std::string& a : args) line += " " + a;
    Die(line + " failed in " + dir + " (status " + std::to_string(status) + ")");
  }
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.rss_kb = ru.ru_maxrss;
  return r;
}

}  // namespace quorvel::bench
