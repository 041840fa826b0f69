// Benchmark of the NDX index alone, on keys shaped like the catalogue's
// (level + area + file name, 17 bytes; file name, 12 bytes; download count,
// numeric), against baselines measured in the same run:
//  - bulk build vs writing the index's bytes once (one write + sync), and
//    the builder's peak memory vs twice the keys' size plus 16 MB;
//  - random seeks: time and pages read per seek; a full traversal;
//  - 100,000 inserts into an index of 100,000 vs 1,000,000 keys: the cost
//    per insert should grow less than 1.5x.
// Usage: ndx_bench [keys=1000000] [scratch directory=/tmp]
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "ndx/ndx.h"
#include "platform/env.h"

// Live and peak heap bytes, to see what a build holds at its widest.
namespace {
std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t now = g_live += malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using quorvel::runtime::DefaultEnv;
using quorvel::runtime::Env;
using quorvel::runtime::RandomFile;
using quorvel::runtime::Status;
using namespace quorvel::runtime::ndx;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Check(const Status& s, const char* what) {
  if (!s.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    std::exit(1);
  }
}

struct Shape {
  const char* name;
  KeyType type;
  int key_length;
};

const Shape kShapes[] = {
    {"arealvl+area_no+file_name (C 17)", KeyType::kCharacter, 17},
    {"file_name (C 12)", KeyType::kCharacter, 12},
    {"no_dlds (N)", KeyType::kNumeric, 8},
};

// Record i of a generated catalogue, as the key of the given shape.
std::string KeyOf(const Shape& s, uint32_t i) {
  char buf[32];
  uint32_t area = (i * 7) % 250 + 1;
  if (s.type == KeyType::kNumeric) return EncodeNumberKey((i * 31u) % 1000);
  std::string name;
  std::snprintf(buf, sizeof buf, "F%07u.ZIP", static_cast<unsigned>((uint64_t{i} * 7919) % 10000000));
  name = buf;
  if (s.key_length == 12) return name;
  std::snprintf(buf, sizeof buf, "%02u%03u", area % 10, area);
  return std::string(buf) + name;
}

uint64_t FileSize(Env* env, const std::string& name) {
  std::unique_ptr<RandomFile> f;
  Check(env->OpenRandom(name, false, &f), "open");
  uint64_t size = 0;
  Check(f->Size(&size), "size");
  f->Close();
  return size;
}

// Writing n bytes once, sequentially and synced, as the build does.
double WriteBaseline(Env* env, const std::string& name, uint64_t n) {
  std::vector<char> bytes(n, 'x');
  double t = Now();
  std::unique_ptr<RandomFile> f;
  Check(env->CreateRandom(name, &f), "create");
  Check(f->WriteAt(0, bytes.data(), bytes.size()), "write");
  Check(f->Sync(), "sync");
  Check(f->Close(), "close");
  double d = Now() - t;
  env->RemoveFile(name);
  return d;
}

double Build(Env* env, const std::string& name, const Shape& s, uint32_t n, size_t* peak_bytes) {
  std::vector<std::string> keys(n);
  for (uint32_t i = 0; i < n; ++i) keys[i] = KeyOf(s, i + 1);
  size_t before = g_live.load();
  g_peak = before;
  double t = Now();
  {
    NdxBuilder b(env, name, "key", s.type, s.key_length, false);
    b.Reserve(n);
    for (uint32_t i = 0; i < n; ++i) b.Add(keys[i], static_cast<int32_t>(i + 1));
    Check(b.Finish(), "build");
  }
  double d = Now() - t;
  *peak_bytes = g_peak.load() - before;
  return d;
}

double Mb(double bytes) { return bytes / (1024.0 * 1024.0); }

// Inserts count new records after the n built ones; seconds per insert.
double InsertCost(Env* env, const std::string& name, const Shape& s, uint32_t n, uint32_t count, bool append) {
  size_t peak;
  Build(env, name, s, n, &peak);
  std::unique_ptr<NdxFile> ndx;
  Check(NdxFile::Open(env, name, &ndx), "open");
  std::mt19937 rng(42);
  std::vector<std::string> keys(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Appended records of the catalogue: new names anywhere in the name
    // order, download counts of 0 (always behind the existing 0s).
    keys[i] = append ? EncodeNumberKey(0) : KeyOf(s, n + 1 + static_cast<uint32_t>(rng() % 8000000));
  }
  double t = Now();
  for (uint32_t i = 0; i < count; ++i) Check(ndx->Insert(keys[i], static_cast<int32_t>(n + 1 + i)), "insert");
  Check(ndx->Close(), "close");
  return (Now() - t) / count;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t n = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 1000000;
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  std::string scratch = dir + "/ndx_bench_XXXXXX";
  if (!mkdtemp(scratch.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  Env* env = DefaultEnv();
  std::string name = scratch + "/bench.ndx";
  std::printf("NDX benchmark, %u keys, files in %s\n\n", n, scratch.c_str());

  std::printf("Bulk build (sort + bottom-up write + sync + rename) vs one synced write of the same bytes\n");
  for (const Shape& s : kShapes) {
    size_t peak = 0;
    double build = Build(env, name, s, n, &peak);
    uint64_t size = FileSize(env, name);
    double base = WriteBaseline(env, scratch + "/baseline.bin", size);
    double limit = 2.0 * n * s.key_length + 16.0 * 1024 * 1024;
    std::printf("  %-34s %7.3f s  index %7.1f MB  write %6.3f s  ratio %5.2fx  peak memory %6.1f MB (limit %6.1f MB)\n",
                s.name, build, Mb(size), base, build / base, Mb(peak), Mb(limit));
  }

  std::printf("\nRandom seeks and a full traversal (cache of %d pages)\n", NdxFile::kDefaultCachePages);
  for (const Shape& s : kShapes) {
    if (s.type == KeyType::kNumeric) continue;
    size_t peak;
    Build(env, name, s, n, &peak);
    std::unique_ptr<NdxFile> ndx;
    Check(NdxFile::Open(env, name, &ndx), "open");
    std::mt19937 rng(1);
    uint32_t seeks = n;
    std::vector<std::string> keys(seeks);
    for (auto& k : keys) k = KeyOf(s, 1 + rng() % n);
    uint64_t reads0 = ndx->stats().page_reads;
    double t = Now();
    uint64_t found_count = 0;
    for (auto& k : keys) {
      bool found;
      int32_t r;
      Check(ndx->Seek(k, &found, &r), "seek");
      found_count += found;
    }
    double d = Now() - t;
    double reads = static_cast<double>(ndx->stats().page_reads - reads0) / seeks;
    std::printf("  %-34s %u seeks %6.3f s  %5.2f us/seek  %4.2f pages read/seek  (%llu found)\n", s.name, seeks, d,
                d / seeks * 1e6, reads, static_cast<unsigned long long>(found_count));
    reads0 = ndx->stats().page_reads;
    t = Now();
    int32_t r;
    uint64_t entries = 0;
    Check(ndx->First(&r), "first");
    while (r != 0) {
      ++entries;
      Check(ndx->Next(&r), "next");
    }
    d = Now() - t;
    std::printf("  %-34s traversal of %llu entries %6.3f s  %5.3f us/entry  %llu pages read\n", s.name,
                static_cast<unsigned long long>(entries), d, d / entries * 1e6,
                static_cast<unsigned long long>(ndx->stats().page_reads - reads0));
  }

  std::printf("\n100,000 inserts into an index of 100,000 vs %u keys (flushed at the end)\n", n);
  struct InsertCase {
    const Shape& shape;
    bool append;
    const char* what;
  };
  for (const InsertCase& c : {InsertCase{kShapes[1], false, "new file names, random positions"},
                              InsertCase{kShapes[0], false, "new files, random areas"},
                              InsertCase{kShapes[2], true, "download count 0, appended records"}}) {
    double small = InsertCost(env, name, c.shape, 100000, 100000, c.append);
    double large = InsertCost(env, name, c.shape, n, 100000, c.append);
    std::printf("  %-34s %-36s %5.2f us/insert at 100k, %5.2f us at %uk: growth %4.2fx (goal < 1.5x)\n",
                c.shape.name, c.what, small * 1e6, large * 1e6, n / 1000, large / small);
  }
  env->RemoveFile(name);
  rmdir(scratch.c_str());
  return 0;
}
