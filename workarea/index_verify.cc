// Indexes checked against their table; see index_verify.h.
//
// First pass: each index's entries and the table's keys are summed as
// (record number, key) hashes, an order-free fingerprint of each side that
// costs one sequential pass over each file and no memory. An index whose
// fingerprint, entry count and key shape agree with its table holds every
// record once under its key (the hashes are 128 bits, keyed afresh each
// run). Only an index that disagrees, or a unique one, gets the second
// pass that names each fault: its entries sorted by record number (in
// bounded memory, through a scratch file when there are many) and compared
// as the table is read again.
#include "workarea/index_verify.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

namespace quorvel::runtime {

namespace {

// A key as a line shows it: character keys as text, others as the number.
std::string ShowKey(ndx::KeyType type, std::string_view key) {
  if (type == ndx::KeyType::kNumeric) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.15g", ndx::DecodeNumberKey(key));
    return buf;
  }
  std::string out = "\"";
  for (char c : key) out += (static_cast<unsigned char>(c) < 32) ? '?' : c;
  return out + "\"";
}

const char* TypeText(ndx::KeyType t) { return t == ndx::KeyType::kCharacter ? "character" : "numeric"; }

// Tables from this many records have their keys computed on several
// threads, at most this many.
constexpr int32_t kParallelRecords = 100000;
constexpr unsigned kMaxKeyThreads = kMaxRecordParts;
// Unused sums behind each thread's own: more than a cache line.
constexpr size_t kSpare = 4;

// A well-mixed 64 bits of x (the splitmix64 finaliser).
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash of one entry under seed: a multiply-xorshift step per word and
// one full mix at the end (the sums need spread, not a cryptographic hash).
uint64_t EntryHash(std::string_view key, uint32_t recno, uint64_t seed) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccdULL;
  uint64_t h = seed ^ (static_cast<uint64_t>(recno) * 0x9e3779b97f4a7c15ULL);
  const char* p = key.data();
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  if (i < n) {
    // The last eight bytes, overlapping the words before (a whole load is
    // much cheaper than assembling a short tail); shorter keys byte by byte.
    uint64_t w = 0;
    if (n >= 8) {
      std::memcpy(&w, p + n - 8, 8);
    } else {
      for (size_t j = 0; j < n; ++j) w = w << 8 | static_cast<uint8_t>(p[j]);
    }
    h = (h ^ w) * kMul;
  }
  return Mix(h ^ n);
}

// An order-free fingerprint of a set of entries.
struct Fingerprint {
  uint64_t a = 0, b = 0, count = 0;
  void Add(std::string_view key, uint32_t recno, uint64_t seed_a, uint64_t seed_b) {
    const uint64_t h = EntryHash(key, recno, seed_a);
    a += h;
    b += Mix(h ^ seed_b);
    ++count;
  }
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// What one index holds, by record, and what its records give.
struct Held {
  const IndexToVerify* index = nullptr;
  IndexVerifyResult* result = nullptr;
  bool compare = false;  // the header is sound and the shapes agree
  size_t len = 0;        // key length
  // Entries seen for record r, two bits a record: 0, 1, 2 = more.
  std::vector<uint64_t> seen;
  // Each record's first entry as (record number big-endian, key), sorted
  // by record so that the table's pass meets them in its order; next is
  // the least not yet met.
  std::unique_ptr<SpillSort> keys;
  const char* next = nullptr;
  // Of a unique index: the records whose key an earlier record has, a bit
  // a record.
  std::vector<uint64_t> repeats;

  bool Repeats(uint32_t r) const { return (repeats[r / 64] >> (r % 64) & 1) != 0; }
  unsigned Seen(uint32_t r) const { return static_cast<unsigned>(seen[r / 32] >> (r % 32 * 2) & 3); }
  void SetSeen(uint32_t r, unsigned v) {
    uint64_t& w = seen[r / 32];
    w = (w & ~(uint64_t{3} << (r % 32 * 2))) | uint64_t{v} << (r % 32 * 2);
  }
};

uint32_t RecnoOf(const char* packed) {
  uint32_t v;
  std::memcpy(&v, packed, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

// For each unique index of held: the records whose key an earlier record
// has (which such an index leaves out), from the table's keys sorted by key
// and record rather than held.
Status FindRepeats(WorkAreas& areas, const std::vector<IndexToVerify>& again, std::vector<Held>* held,
                   const SortScratch& scratch) {
  const uint32_t count = static_cast<uint32_t>(areas.RecCount());
  std::vector<size_t> unique;
  std::vector<std::string> texts;
  std::vector<std::unique_ptr<SpillSort>> sorts;
  for (size_t i = 0; i < held->size(); ++i) {
    Held& h = (*held)[i];
    if (!h.compare || !h.result->file.unique) continue;
    h.repeats.assign(static_cast<size_t>(count) / 64 + 1, 0);
    unique.push_back(i);
    texts.push_back(again[i].key_text);
    sorts.push_back(std::make_unique<SpillSort>(h.len + 4, h.len + 4, scratch.memory_bytes, scratch.make_scratch));
  }
  if (unique.empty()) return Status::OK();
  std::vector<KeyShape> shapes;
  std::string packed;
  QV_RETURN_IF_ERROR(areas.ScanKeys(texts, &shapes, [&](int32_t r, const char*, const std::vector<std::string_view>& keys) {
    for (size_t j = 0; j < unique.size(); ++j) {
      const size_t len = (*held)[unique[j]].len;
      packed.assign(len + 4, ' ');
      std::memcpy(packed.data(), keys[j].data(), std::min(len, keys[j].size()));
      const uint32_t recno = static_cast<uint32_t>(r);
      const uint32_t be = std::endian::native == std::endian::little ? __builtin_bswap32(recno) : recno;
      std::memcpy(packed.data() + len, &be, 4);
      sorts[j]->Add(packed.data());
    }
  }));
  for (size_t j = 0; j < unique.size(); ++j) {
    Held& h = (*held)[unique[j]];
    SpillSort& sort = *sorts[j];
    QV_RETURN_IF_ERROR(sort.Sort());
    std::string prev;
    bool any = false;
    for (const char* p = sort.Next(); p != nullptr; p = sort.Next()) {
      const std::string_view key(p, h.len);
      if (any && key == prev) {
        const uint32_t r = RecnoOf(p + h.len);
        h.repeats[r / 64] |= uint64_t{1} << (r % 64);
      } else {
        prev.assign(key);
        any = true;
      }
    }
    QV_RETURN_IF_ERROR(sort.status());
  }
  return Status::OK();
}

// The second pass for the indexes that disagree with their table (their
// tree faults were reported by the first): each fault of an entry or a
// record named. which[i] is again[i]'s place in out.
Status Itemize(Env* env, WorkAreas& areas, const std::vector<IndexToVerify>& again,
               const std::vector<size_t>& which, const ndx::FaultSink& fault,
               std::vector<IndexVerifyResult>* out, const SortScratch& scratch) {
  const uint32_t count = static_cast<uint32_t>(areas.RecCount());
  std::vector<Held> held(again.size());
  for (size_t i = 0; i < again.size(); ++i) {
    Held& h = held[i];
    h.index = &again[i];
    h.result = &(*out)[which[i]];
    const std::string& name = again[i].file;
    auto report = [&h, &fault](std::string_view kind, const std::string& line) {
      ++h.result->faults;
      if (fault) fault(kind, line);
    };
    h.len = static_cast<size_t>(h.result->file.key_length);
    h.seen.assign(static_cast<size_t>(count) / 32 + 1, 0);
    h.keys = std::make_unique<SpillSort>(4 + h.len, 4, scratch.memory_bytes, scratch.make_scratch);
    std::string packed(4 + h.len, ' ');
    auto entry = [&](std::string_view key, uint32_t recno) {
      if (recno > count) {
        report("entry", name + ": an entry for record " + std::to_string(recno) + ", beyond the table's " +
                            std::to_string(count) + " records");
        return;
      }
      const unsigned seen = h.Seen(recno);
      if (seen != 0) {
        if (seen == 1) report("entry", name + ": record " + std::to_string(recno) + " has more than one entry");
        h.SetSeen(recno, 2);
        return;
      }
      h.SetSeen(recno, 1);
      const uint32_t be = std::endian::native == std::endian::little ? __builtin_bswap32(recno) : recno;
      std::memcpy(packed.data(), &be, 4);
      std::memcpy(packed.data() + 4, key.data(), std::min(h.len, key.size()));
      h.keys->Add(packed.data());
    };
    ndx::NdxVerifyResult second;
    h.result->read = ndx::VerifyNdx(env, name, entry, nullptr, &second);
    h.compare = h.result->read.ok() && second.header_ok;
    QV_RETURN_IF_ERROR(h.keys->Sort());
    h.next = h.keys->Next();
  }
  QV_RETURN_IF_ERROR(FindRepeats(areas, again, &held, scratch));
  std::vector<std::string> texts;
  for (const IndexToVerify& ix : again) texts.push_back(ix.key_text);
  std::vector<KeyShape> shapes;
  const Status scanned = areas.ScanKeys(texts, &shapes, [&](int32_t r, const char*, const std::vector<std::string_view>& keys) {
    const uint32_t recno = static_cast<uint32_t>(r);
    for (size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      if (!h.compare) continue;
      const std::string_view key = keys[i];
      const ndx::KeyType type = h.result->file.type;
      auto report = [&](std::string_view kind, const std::string& line) {
        ++h.result->faults;
        if (fault) fault(kind, line);
      };
      const std::string what = h.index->file + ": record " + std::to_string(recno);
      if (h.result->file.unique && h.Repeats(recno)) {
        if (h.Seen(recno) != 0) report("entry", what + " repeats the key of an earlier record in a unique index");
        continue;
      }
      if (h.Seen(recno) == 0) {
        report("missing", what + " has no entry (its key is " + ShowKey(type, key) + ")");
        continue;
      }
      // Records the pass passed over (a unique index's repeats) had theirs.
      while (h.next != nullptr && RecnoOf(h.next) < recno) h.next = h.keys->Next();
      if (h.next == nullptr || RecnoOf(h.next) != recno) continue;  // only if the scratch file failed
      const char* stored = h.next + 4;
      if (std::memcmp(stored, key.data(), h.len) != 0) {
        report("key", what + " stands under the key " + ShowKey(type, std::string_view(stored, h.len)) +
                          ", its record gives " + ShowKey(type, key));
      }
      h.next = h.keys->Next();
    }
  });
  QV_RETURN_IF_ERROR(scanned);
  for (const Held& h : held) QV_RETURN_IF_ERROR(h.keys->status());
  return Status::OK();
}

// What a walk of an index file found wrong, handed on once the walks are
// done: the lines of the first faults of each kind, and how many more of
// each kind there are (a broken index may have one for every entry).
struct TreeFaults {
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<std::pair<std::string, uint64_t>> beyond;  // kind, faults not kept
  std::vector<std::pair<std::string, uint64_t>> of_kind;  // kind, faults kept

  void Note(std::string_view kind, const std::string& line, size_t keep) {
    auto find = [kind](std::vector<std::pair<std::string, uint64_t>>& v) -> uint64_t* {
      for (auto& [k, n] : v) {
        if (k == kind) return &n;
      }
      return nullptr;
    };
    uint64_t* kept = find(of_kind);
    if (kept == nullptr) kept = &of_kind.emplace_back(std::string(kind), 0).second;
    if (*kept < keep) {
      ++*kept;
      lines.emplace_back(kind, line);
      return;
    }
    uint64_t* more = find(beyond);
    if (more == nullptr) more = &beyond.emplace_back(std::string(kind), 0).second;
    ++*more;
  }
};

}  // namespace

Status VerifyIndexes(Env* env, WorkAreas& areas, const std::vector<IndexToVerify>& indexes,
                     const ndx::FaultSink& fault, std::vector<IndexVerifyResult>* out,
                     const std::function<void(int part, int32_t recno, const char* rec)>& each_record,
                     const SortScratch& scratch) {
  out->assign(indexes.size(), IndexVerifyResult());
  std::random_device seeds;  // keys the fingerprints afresh each run
  const uint64_t seed_a = (static_cast<uint64_t>(seeds()) << 32) ^ seeds();
  const uint64_t seed_b = (static_cast<uint64_t>(seeds()) << 32) ^ seeds();
  const size_t n = indexes.size();
  std::vector<Fingerprint> in_file(n), in_table(n);
  // The files are opened here (the Env is not thread-safe) and each walked
  // on a thread of its own while this one reads the table: the walks touch
  // only their own file, fingerprint, observer and fault list, which is
  // handed on once they are done.
  std::vector<std::unique_ptr<RandomFile>> files(n);
  std::vector<TreeFaults> tree_faults(n);
  for (size_t i = 0; i < n; ++i) (*out)[i].read = env->OpenRandom(indexes[i].file, /*writable=*/false, &files[i]);
  std::vector<std::thread> walks;
  for (size_t i = 0; i < n; ++i) {
    if (!(*out)[i].read.ok()) continue;
    walks.emplace_back([&, i] {
      IndexVerifyResult& r = (*out)[i];
      // Summed here and stored once: the walks' fingerprints lie side by
      // side in in_file, and adding to them there would have the threads
      // fight over one cache line for every entry.
      Fingerprint fp;
      const IndexToVerify& ix = indexes[i];
      auto entry = [&](std::string_view key, uint32_t recno) {
        fp.Add(key, recno, seed_a, seed_b);
        if (ix.each_entry) ix.each_entry(key, recno);
      };
      auto note = [&](std::string_view kind, const std::string& line) {
        tree_faults[i].Note(kind, line, scratch.lines_per_kind);
      };
      r.read = ndx::VerifyNdxFile(files[i].get(), ix.file, entry, note, &r.file);
      in_file[i] = fp;
    });
  }
  std::vector<std::string> texts;
  for (const IndexToVerify& ix : indexes) texts.push_back(ix.key_text);
  std::vector<KeyShape> shapes;
  Status scanned;
  const unsigned cores = std::thread::hardware_concurrency();
  if (areas.RecCount() >= kParallelRecords && cores > 1 && areas.KeysFromBytes(texts)) {
    // Large tables: the keys and each_record on several threads, each
    // summing its own fingerprints (sums do not care in which order they
    // are added).
    const int threads = static_cast<int>(std::min<unsigned>(cores, kMaxKeyThreads));
    // Each thread's sums with room behind them, so that no two threads'
    // sums share a cache line.
    std::vector<std::vector<Fingerprint>> parts(static_cast<size_t>(threads), std::vector<Fingerprint>(n + kSpare));
    scanned = areas.ScanKeysParallel(texts, &shapes, threads,
                                     [&](int t, int32_t r, const char* rec, const std::vector<std::string_view>& k) {
                                       if (each_record) each_record(t, r, rec);
                                       std::vector<Fingerprint>& part = parts[static_cast<size_t>(t)];
                                       for (size_t i = 0; i < n; ++i) part[i].Add(k[i], static_cast<uint32_t>(r), seed_a, seed_b);
                                     });
    for (const std::vector<Fingerprint>& part : parts) {
      for (size_t i = 0; i < n; ++i) {
        in_table[i].a += part[i].a;
        in_table[i].b += part[i].b;
        in_table[i].count += part[i].count;
      }
    }
  } else {
    scanned = areas.ScanKeys(texts, &shapes, [&](int32_t r, const char* rec, const std::vector<std::string_view>& keys) {
      if (each_record) each_record(0, r, rec);
      for (size_t i = 0; i < n; ++i) in_table[i].Add(keys[i], static_cast<uint32_t>(r), seed_a, seed_b);
    });
  }
  for (std::thread& t : walks) t.join();
  std::vector<bool> comparable(n, false);
  for (size_t i = 0; i < n; ++i) {
    IndexVerifyResult& r = (*out)[i];
    if (files[i]) (void)files[i]->Close();
    for (const auto& [kind, line] : tree_faults[i].lines) {
      ++r.faults;
      if (fault) fault(kind, line);
    }
    for (const auto& [kind, more] : tree_faults[i].beyond) {
      r.faults += more;
      if (!fault) continue;
      const std::string named = indexes[i].file + ":";
      for (uint64_t k = 0; k < more; ++k) fault(kind, named);
    }
    comparable[i] = r.read.ok() && r.file.header_ok;
  }
  QV_RETURN_IF_ERROR(scanned);
  std::vector<IndexToVerify> again;
  std::vector<size_t> which;
  for (size_t i = 0; i < n; ++i) {
    if (!comparable[i]) continue;
    IndexVerifyResult& r = (*out)[i];
    if (shapes[i].type != r.file.type || shapes[i].key_length != r.file.key_length) {
      ++r.faults;
      if (fault) {
        fault("shape", indexes[i].file + ": " + TypeText(r.file.type) + " keys of " + std::to_string(r.file.key_length) +
                           " bytes, the records give " + TypeText(shapes[i].type) + " keys of " +
                           std::to_string(shapes[i].key_length) + " bytes");
      }
      continue;
    }
    if (r.file.unique || !(in_file[i] == in_table[i])) {
      again.push_back(indexes[i]);
      which.push_back(i);
    }
  }
  if (again.empty()) return Status::OK();
  return Itemize(env, areas, again, which, fault, out, scratch);
}

}  // namespace quorvel::runtime
