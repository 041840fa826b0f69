// Table engine benchmark: index builds, appends, seeks and walks on
// generated catalogues of 100,000 and 1,000,000 records.
//
//   engine_bench [DIR]   (default: a fresh directory under $TMPDIR or /tmp)
//   engine_bench --generate DIR N   (only writes the tables, N catalogue records)
//
// Every figure is set against a baseline measured in the same run:
//  - each bulk build against reading the table's bytes once plus writing
//    the index's bytes once (target: within 3x), and its peak memory against
//    twice the keys' size plus 16 MB;
//  - 100,000 appends with the four catalogue indexes open on a 100,000 and
//    on a 1,000,000-record catalogue (target: per-append cost grows < 1.5x);
//  - 1,000,000 random seeks in fname.ndx (time and pages read per seek) and
//    a full walk in farea.ndx order.
#include <algorithm>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "dbf/dbf_format.h"
#include "ndx/ndx.h"
#include "platform/env.h"
#include "workarea/workareas.h"

namespace {

using quorvel::runtime::Date;
using quorvel::runtime::DateFromYmd;
using quorvel::runtime::Env;
using quorvel::runtime::RandomFile;
using quorvel::runtime::Status;
using quorvel::runtime::Value;
using quorvel::runtime::WorkAreas;
namespace dispatch = quorvel::dispatch;
namespace dbf = quorvel::runtime::dbf;
namespace ndx = quorvel::runtime::ndx;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "engine_bench: %s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

// Resident set size now and its peak since the last reset, in bytes.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1) * 1024;
  }
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Writes table `name` with `count` records made by fill(recno, record) in
// large writes: the header through the engine, the records as bytes.
template <class Fill>
void WriteTable(Env* env, const std::string& name, const std::vector<quorvel::runtime::FieldSpec>& fields,
                uint32_t count, Fill fill) {
  Check(quorvel::runtime::CreateTable(env, name, fields), "create table");
  std::unique_ptr<RandomFile> f;
  Check(env->OpenRandom(name, true, &f), "open table");
  char head[32];
  size_t got = 0;
  Check(f->ReadAt(0, sizeof head, head, &got), "read header");
  const uint32_t hl = quorvel::runtime::GetU16(head + dbf::kHeaderLengthOffset);
  const uint32_t rl = quorvel::runtime::GetU16(head + dbf::kRecordLengthOffset);
  std::vector<dbf::Field> layout;
  int offset = 1;
  for (const auto& s : fields) {
    layout.push_back({s.name, s.type, s.length, s.decimals, offset});
    offset += s.length;
  }
  constexpr uint32_t kChunk = 8192;
  std::string buf;
  for (uint32_t first = 1; first <= count; first += kChunk) {
    const uint32_t n = std::min(kChunk, count - first + 1);
    buf.assign(static_cast<size_t>(n) * rl, ' ');
    for (uint32_t k = 0; k < n; ++k) fill(first + k, layout, buf.data() + static_cast<size_t>(k) * rl);
    Check(f->WriteAt(hl + static_cast<uint64_t>(first - 1) * rl, buf.data(), buf.size()), "write records");
  }
  const char end = dbf::kEndMark;
  Check(f->WriteAt(hl + static_cast<uint64_t>(count) * rl, &end, 1), "write end mark");
  char cnt[4];
  quorvel::runtime::PutU32(cnt, count);
  Check(f->WriteAt(dbf::kRecordCountOffset, cnt, 4), "write count");
  Check(f->Close(), "close table");
}

void Put(const std::vector<dbf::Field>& layout, char* rec, int field, const Value& v) {
  Check(dbf::EncodeField("bench", layout[static_cast<size_t>(field)], v, rec), "encode");
}

std::string Fmt(const char* f, long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// The catalogue of the shared fixture's formulas, scaled to count records.
void MakeCatalog(Env* env, const std::string& dir, uint32_t count) {
  const Date base = DateFromYmd(1990, 1, 1), pbase = DateFromYmd(1995, 1, 1);
  WriteTable(env, dir + "/quorvel.dbf", dispatch::CatalogFields(), count,
             [&](uint32_t i, const std::vector<dbf::Field>& l, char* rec) {
               const long a = static_cast<long>((i * 7ull) % 250 + 1);
               Put(l, rec, 0, Fmt("%03ld", a));
               Put(l, rec, 1, Fmt("%02ld", a % 10));
               Put(l, rec, 2, "F" + Fmt("%07ld", static_cast<long>((i * 7919ull) % 10000000)) + ".ZIP");
               Put(l, rec, 3, static_cast<double>((i * 37ull) % 9000000 + 100));
               Put(l, rec, 4, Date{base.jdn + static_cast<int32_t>((i * 13ull) % 3650)});
               Put(l, rec, 5, Date{pbase.jdn + static_cast<int32_t>((i * 17ull) % 1000)});
               Put(l, rec, 6, "Description of file " + std::to_string(i));
               Put(l, rec, 7, i % 10 == 0);
               Put(l, rec, 8, Date{base.jdn + static_cast<int32_t>((i * 13ull) % 3650)});
               Put(l, rec, 9, i % 3 == 0);
               Put(l, rec, 10, static_cast<double>((i * 31ull) % 1000));
               Put(l, rec, 11, i % 50 == 0);
             });
  WriteTable(env, dir + "/fardata.dbf", dispatch::AreaFields(), 251,
             [&](uint32_t i, const std::vector<dbf::Field>& l, char* rec) {
               const long a = static_cast<long>(i) - 1;
               Put(l, rec, 0, Fmt("%03ld", a));
               Put(l, rec, 1, Fmt("%02ld", a % 10));
               Put(l, rec, 2, "C:\\BBS\\DIRS\\A" + Fmt("%03ld", a) + ".DIR");
               Put(l, rec, 3, "C:\\FILES\\A" + Fmt("%03ld", a) + "\\");
               Put(l, rec, 4, "File area " + std::to_string(a));
             });
  const char* ops[] = {"alice", "Bob", "CAROL", "dave", "Eve"};
  WriteTable(env, dir + "/fileop.dbf", dispatch::FileopFields(), 50,
             [&](uint32_t j, const std::vector<dbf::Field>& l, char* rec) {
               Put(l, rec, 0, std::string(ops[j % 5]) + " " + Fmt("%02ld", j));
               Put(l, rec, 1, Fmt("%03ld", static_cast<long>((j * 7) % 250 + 1)));
             });
}

// Reading a file's bytes once, in large reads.
double ReadOnce(Env* env, const std::string& name, uint64_t* bytes) {
  const double t0 = Now();
  std::unique_ptr<RandomFile> f;
  Check(env->OpenRandom(name, false, &f), "open for reading");
  std::vector<char> buf(1 << 20);
  uint64_t off = 0;
  for (;;) {
    size_t got = 0;
    Check(f->ReadAt(off, buf.size(), buf.data(), &got), "read");
    off += got;
    if (got < buf.size()) break;
  }
  Check(f->Close(), "close");
  *bytes = off;
  return Now() - t0;
}

// Writing n bytes once into a new file, in large writes, made durable as
// the index build makes its file before renaming it (fsync).
double WriteOnce(Env* env, const std::string& name, uint64_t n) {
  const double t0 = Now();
  std::unique_ptr<RandomFile> f;
  Check(env->CreateRandom(name, &f), "create");
  std::vector<char> buf(1 << 20, 'x');
  for (uint64_t off = 0; off < n; off += buf.size()) {
    Check(f->WriteAt(off, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), n - off))), "write");
  }
  Check(f->Sync(), "sync");
  Check(f->Close(), "close");
  const double t = Now() - t0;
  Check(env->RemoveFile(name), "remove");
  return t;
}

uint64_t FileSize(Env* env, const std::string& name) {
  std::unique_ptr<RandomFile> f;
  Check(env->OpenRandom(name, false, &f), "open");
  uint64_t n = 0;
  Check(f->Size(&n), "size");
  return n;
}

// Builds the seven indexes; prints one line each.
double BuildAll(Env* env, const std::string& dir, uint32_t count) {
  std::printf("\n== bulk builds, %u catalogue records\n", count);
  std::printf("%-12s %9s %9s %9s %7s %9s %9s %7s\n", "index", "build s", "read s", "write s", "ratio",
              "peak MB", "limit MB", "ok");
  double total = 0;
  // Each build and each baseline is taken three times and the best kept, so
  // a passing stall of a shared machine does not decide the ratio.
  constexpr int kRuns = 3;
  for (const dispatch::IndexDef& ix : dispatch::kAllIndexes) {
    const std::string table = dir + "/" + ix.table + ".dbf", file = dir + "/" + ix.file;
    double build = 1e9;
    long peak = 0;
    int32_t records = 0;
    for (int run = 0; run < kRuns; ++run) {
      WorkAreas wa(env);
      Check(wa.Use(table), "use");
      records = wa.RecCount();
      ::malloc_trim(0);  // so what the build takes shows as new resident pages
      ResetPeak();
      const long rss0 = StatusKb("VmRSS:");
      const double t0 = Now();
      Check(wa.CreateIndex(file, ix.key), ix.file);
      build = std::min(build, Now() - t0);
      peak = std::max(peak, StatusKb("VmHWM:") - rss0);
      Check(wa.Close(), "close");
    }
    total += build;
    std::unique_ptr<ndx::NdxFile> f;
    Check(ndx::NdxFile::Open(env, file, &f), "open index");
    const double keys = static_cast<double>(records) * f->key_length();
    f.reset();
    uint64_t table_bytes = 0;
    double read = 1e9, write = 1e9;
    for (int run = 0; run < kRuns; ++run) {
      read = std::min(read, ReadOnce(env, table, &table_bytes));
      write = std::min(write, WriteOnce(env, dir + "/baseline.tmp", FileSize(env, file)));
    }
    const double ratio = build / (read + write);
    const double limit = (2 * keys + 16.0 * 1024 * 1024) / 1048576;
    std::printf("%-12s %9.4f %9.4f %9.4f %6.2fx %9.1f %9.1f %7s\n", ix.file, build, read, write, ratio,
                peak / 1048576.0, limit, ratio <= 3 && peak / 1048576.0 <= limit ? "yes" : "NO");
  }
  std::printf("all seven: %.3f s\n", total);
  return total;
}

// n appends as /ADD makes them (a blank record, then its fields), with the
// four catalogue indexes open. Returns seconds per append.
double Appends(Env* env, const std::string& dir, int n, uint32_t salt) {
  WorkAreas wa(env);
  Check(wa.Use(dir + "/quorvel"), "use");
  std::vector<std::string> order;
  for (const std::string& i : dispatch::AddCatalogIndexes()) order.push_back(dir + "/" + i);
  Check(wa.SetIndex(order), "set index");
  std::mt19937 rng(salt);
  const Date today = DateFromYmd(2026, 3, 14);
  const double t0 = Now();
  for (int i = 0; i < n; ++i) {
    const long a = static_cast<long>(rng() % 250) + 1;
    Check(wa.Append(), "append");
    Check(wa.Put("AREA_NO", Fmt("%03ld", a)), "put");
    Check(wa.Put("AREALVL", Fmt("%02ld", a % 10)), "put");
    Check(wa.Put("FILE_NAME", "N" + Fmt("%07ld", static_cast<long>(rng() % 10000000)) + ".ZIP"), "put");
    Check(wa.Put("SIZE", static_cast<double>(rng() % 1000000)), "put");
    Check(wa.Put("DATE", today), "put");
    Check(wa.Put("PUTOL", today), "put");
    Check(wa.Put("DESCRIP", std::string("A file added by the benchmark")), "put");
    Check(wa.Put("LAST_ACC", today), "put");
  }
  Check(wa.CloseAll(), "close");
  return (Now() - t0) / n;
}

void Seeks(Env* env, const std::string& dir, uint32_t count) {
  std::printf("\n== seeks and walks, %u catalogue records\n", count);
  std::unique_ptr<ndx::NdxFile> f;
  Check(ndx::NdxFile::Open(env, dir + "/fname.ndx", &f), "open fname.ndx");
  std::mt19937 rng(42);
  constexpr int kSeeks = 1000000;
  bool found = false;
  int32_t r = 0;
  int hits = 0;
  const auto before = f->stats();
  double t0 = Now();
  for (int i = 0; i < kSeeks; ++i) {
    const uint32_t rec = rng() % count + 1;
    const std::string key = "F" + Fmt("%07ld", static_cast<long>((rec * 7919ull) % 10000000)) + ".ZIP";
    Check(f->Seek(key, &found, &r), "seek");
    hits += found && static_cast<uint32_t>(r) == rec;
  }
  double t = Now() - t0;
  const auto after = f->stats();
  std::printf("fname.ndx, %d random seeks (index only): %.3f us/seek, %.2f pages read/seek, %d found\n",
              kSeeks, t / kSeeks * 1e6, static_cast<double>(after.page_reads - before.page_reads) / kSeeks,
              hits);
  f.reset();

  WorkAreas wa(env);
  Check(wa.Use(dir + "/quorvel"), "use");
  Check(wa.SetIndex({dir + "/fname"}), "set index");
  t0 = Now();
  for (int i = 0; i < kSeeks; ++i) {
    const uint32_t rec = rng() % count + 1;
    Check(wa.Seek(Value("F" + Fmt("%07ld", static_cast<long>((rec * 7919ull) % 10000000)))), "seek");
  }
  t = Now() - t0;
  std::printf("fname.ndx, %d random seeks through the work area (record read too): %.3f us/seek\n", kSeeks,
              t / kSeeks * 1e6);
  Check(wa.SetIndex({dir + "/farea"}), "set index");
  t0 = Now();
  int32_t n = 0;
  Check(wa.GoTop(), "top");
  while (!wa.eof()) {
    ++n;
    Check(wa.Skip(), "skip");
  }
  t = Now() - t0;
  std::printf("farea.ndx order, full walk of %d records: %.3f s, %.3f us/record\n", n, t, t / n * 1e6);
  uint64_t bytes = 0;
  const double read = ReadOnce(env, dir + "/quorvel.dbf", &bytes);
  std::printf("(reading quorvel.dbf once, %.1f MB: %.3f s)\n", bytes / 1048576.0, read);
}

}  // namespace

int main(int argc, char** argv) {
  Env* env = quorvel::runtime::DefaultEnv();
  if (argc == 4 && std::strcmp(argv[1], "--generate") == 0) {
    // Only the tables, for looking at one operation with other tools.
    MakeCatalog(env, argv[2], static_cast<uint32_t>(std::atol(argv[3])));
    return 0;
  }
  std::string root;
  if (argc > 1) {
    root = argv[1];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/engine_bench.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("engine_bench: mkdtemp");
      return 1;
    }
    root = templ;
  }
  std::printf("engine_bench in %s\n", root.c_str());
  double per_append[2] = {0, 0};
  const uint32_t sizes[2] = {100000, 1000000};
  for (int k = 0; k < 2; ++k) {
    const std::string dir = root + "/c" + std::to_string(sizes[k]);
    std::filesystem::create_directories(dir);
    double t0 = Now();
    MakeCatalog(env, dir, sizes[k]);
    std::printf("\ngenerated %u records in %.2f s\n", sizes[k], Now() - t0);
    BuildAll(env, dir, sizes[k]);
    Seeks(env, dir, sizes[k]);
    if (sizes[k] == 100000) {
      // The reference figure: 10,000 appends with four indexes open.
      const double t = Appends(env, dir, 10000, 1) * 10000;
      std::printf("\n10,000 appends with the four catalogue indexes open on 100,000 records: %.3f s\n", t);
      MakeCatalog(env, dir, sizes[k]);
      for (const dispatch::IndexDef& ix : dispatch::kAllIndexes) {
        WorkAreas wa(env);
        Check(wa.Use(dir + "/" + ix.table), "use");
        Check(wa.CreateIndex(dir + "/" + ix.file, ix.key), "build");
      }
    }
    per_append[k] = Appends(env, dir, 100000, 2);
    std::printf("\n100,000 appends with the four catalogue indexes open on %u records: %.3f us/append\n",
                sizes[k], per_append[k] * 1e6);
    std::filesystem::remove_all(dir);
  }
  const double growth = per_append[1] / per_append[0];
  std::printf("\nper-append cost, 1,000,000 vs 100,000 records: %.2fx (target < 1.5x): %s\n", growth,
              growth < 1.5 ? "yes" : "NO");
  if (argc <= 1) ::rmdir(root.c_str());
  return 0;
}
