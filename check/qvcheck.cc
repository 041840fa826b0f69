// /CHECK and /CHECK /FIX; see qvcheck.h.
//
// One pass over each table does everything that table's records are needed
// for: the field checks, the keys of all its indexes (compared with what the
// index files hold, read once each), and what the catalogue's records are
// matched against (the area table, QVEXT.TXT, the areas' directories, read
// before). Names are matched through sorted merges and hashes, directories
// through one listing each, so the cost grows with the size of the board,
// not with its square; what would grow with it in memory (QVEXT.TXT's names,
// the keys matched against them, a wrong index's entries, the areas' files
// and the records naming them) is sorted in bounded memory through a
// scratch file (SpillSort).
#include "check/qvcheck.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "basics/ascii.h"
#include "catalog/catalog.h"
#include "console/console.h"
#include "linefile/linefile.h"
#include "platform/env.h"
#include "reindex/initndx.h"
#include "platform/spill_sort.h"
#include "session/run_files.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "workarea/index_verify.h"
#include "workarea/workareas.h"

namespace quorvel::check {

namespace {

using dispatch::IndexDef;
using runtime::Env;
using runtime::FieldSpec;
using runtime::Status;

constexpr int kListedPerKind = 20;
constexpr const char* kTextName = dispatch::kExtTextFile;
// A QVEXT.TXT record is deleted when this occurs within its first 30 bytes.
constexpr const char* kDeleteMark = "&DELETE";
constexpr size_t kDeleteMarkReach = 30;
constexpr size_t kReadBlock = 4 << 20;
// The sorts' memory: QVEXT.TXT's names, and each of the others (the
// catalogue's names, its area keys, an index's entries). Past it they go
// through kScratchFile.
constexpr size_t kTextSortMemory = 5 << 20;
constexpr size_t kSortMemory = 2 << 20;
// Each of the disk pass's sorts (the areas' files, the records naming them).
constexpr size_t kDiskSortMemory = 512 << 10;
constexpr const char* kScratchFile = "QVCHECK.INX.tmp";
// Set by tests, to make the sorts spill at a few records; 0: the above.
size_t g_test_sort_memory = 0;

std::string Upper(std::string_view s) { return runtime::AsciiUpperCopy(s); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimRight(std::string_view s) {
  size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// Bytes as a line shows them: control bytes as "?".
std::string Shown(std::string_view bytes) {
  std::string out;
  for (char c : bytes) out += static_cast<unsigned char>(c) < 32 ? '?' : c;
  return out;
}

// A well-mixed 64 bits of x (the splitmix64 finaliser).
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The hash of a short name (a file name of up to 12 bytes, as a rule).
uint64_t NameHash(std::string_view s) {
  uint64_t h = Mix(s.size());
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = Mix(h ^ w);
  }
  uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  return Mix(h ^ w);
}

// Eight and four bytes as big-endian numbers: the numbers compare as the
// bytes do.
inline uint64_t BigEndian64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}
inline uint32_t BigEndian32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

inline void PutBigEndian64(uint64_t v, char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline void PutBigEndian32(uint32_t v, char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// A name as the catalogue's field holds it, looked up: in upper case,
// blank-padded to 12 bytes, with the length of the name itself (the blanks
// a name ends in count), then a number in big-endian order (a line of
// QVEXT.TXT or a record of the catalogue), so that the bytes sort by name,
// length and number. Seventeen bytes and no allocation whatever the name:
// QVEXT.TXT holds a record for most of a board's files, millions of them
// on a large one, and they are sorted in bounded memory (SpillSort). Names
// longer than the catalogue's field match no record and are kept apart
// (TextState).
struct Named {
  static constexpr size_t kBytes = 17;
  static constexpr size_t kName = 12;
  static constexpr size_t kNameAndLength = 13;
  // The name upper-cased from n (at most kName bytes).
  static void Pack(std::string_view n, uint32_t number, char* out) {
    std::memset(out, ' ', kName);
    for (size_t i = 0; i < n.size(); ++i) out[i] = runtime::AsciiUpper(n[i]);
    out[kName] = static_cast<char>(n.size());
    PutBigEndian32(number, out + kNameAndLength);
  }
  static std::string_view Key(const char* r) { return std::string_view(r, kName); }
  static std::string_view Own(const char* r) { return std::string_view(r, static_cast<uint8_t>(r[kName])); }
  static uint32_t Number(const char* r) { return BigEndian32(r + kNameAndLength); }
};

// The first kListedPerKind of a kind's faults by line, and how many there
// are: enough to list them in line order as the report would, without
// keeping them all.
class FirstByLine {
 public:
  void Add(uint32_t line, std::string_view name) {
    ++count_;
    if (kept_.size() == static_cast<size_t>(kListedPerKind) && line >= kept_.front().first) return;
    kept_.emplace_back(line, std::string(name));
    std::push_heap(kept_.begin(), kept_.end());
    if (kept_.size() > static_cast<size_t>(kListedPerKind)) {
      std::pop_heap(kept_.begin(), kept_.end());
      kept_.pop_back();
    }
  }
  void Clear() {
    count_ = 0;
    kept_.clear();
  }
  uint64_t count() const { return count_; }
  // The kept ones by line.
  std::vector<std::pair<uint32_t, std::string>> Sorted() const {
    std::vector<std::pair<uint32_t, std::string>> v = kept_;
    std::sort(v.begin(), v.end());
    return v;
  }

 private:
  uint64_t count_ = 0;
  std::vector<std::pair<uint32_t, std::string>> kept_;  // a heap, the latest line on top
};

// The files in the areas' directories against the catalogue's records of
// those areas, in memory that does not grow with either: both sorted
// (SpillSort) by area and name, in upper case (names that differ only in
// case are one name to the board), and merged once the catalogue's pass is
// over. A file's name that fits the catalogue's field is a record of area
// number, name blank-padded to 12 bytes and its length; a longer one,
// which no record can name, goes to a sort of its own (made at the first)
// that only counts them. The records come from the parts of the
// catalogue's pass at once: each part gathers a batch and adds it under a
// lock.
class DiskMatch {
 public:
  static constexpr size_t kName = 12;
  static constexpr size_t kBytes = 17;   // area, name, length
  static constexpr size_t kRecord = 21;  // the same and a record number
  // A directory entry's name is at most this long (Linux's NAME_MAX).
  static constexpr size_t kLongest = 255;
  static constexpr size_t kLong = 4 + kLongest + 1;  // area, name (NUL-padded), length

  DiskMatch(size_t memory, runtime::SpillSort::ScratchMaker make_scratch)
      : memory_(memory),
        make_scratch_(make_scratch),
        files_(kBytes, kBytes, memory, make_scratch),
        records_(kRecord, kRecord, memory, std::move(make_scratch)),
        parts_(runtime::kMaxRecordParts) {}

  // A file of area's directory.
  void AddFile(uint32_t area, std::string_view name) {
    if (name.size() <= kName) {
      char r[kBytes];
      Pack(area, name, r);
      files_.Add(r);
      return;
    }
    if (!long_files_) long_files_ = std::make_unique<runtime::SpillSort>(kLong, kLong, memory_, make_scratch_);
    char r[kLong] = {};
    PutBigEndian32(area, r);
    const size_t n = std::min(name.size(), kLongest);
    for (size_t i = 0; i < n; ++i) r[4 + i] = runtime::AsciiUpper(name[i]);
    r[kLong - 1] = static_cast<char>(n);
    long_files_->Add(r);
  }
  // After the last directory: past its memory, the last of the names goes
  // to the scratch file too, and that memory is free for the pass.
  void EndFiles() {
    Keep(files_.Sort());
    if (long_files_) Keep(long_files_->Sort());
  }

  // A live record of area naming upper (its name trimmed, in upper case,
  // at most kName bytes), from the thread of its part of the pass.
  void AddRecord(int part, uint32_t area, std::string_view upper, uint32_t recno) {
    std::vector<char>& batch = parts_[static_cast<size_t>(part)].batch;
    const size_t at = batch.size();
    batch.resize(at + kRecord);
    Pack(area, upper, batch.data() + at);
    PutBigEndian32(recno, batch.data() + at + kBytes);
    if (batch.size() == kBatch * kRecord) AddBatch(&batch);
  }

  // Once the pass is over: the records whose file is not in their area's
  // directory (as FirstByLine keeps them: by record number, with the area
  // and name in the form above), and for each area the files no record
  // names (indexed by area number). Areas whose checked(area) is false are
  // left out. Not OK: a scratch file could not be read back, and nothing
  // was found.
  runtime::Status Match(const std::function<bool(uint32_t)>& checked, FirstByLine* missing,
                        std::vector<uint64_t>* uncatalogued) {
    for (Part& p : parts_) AddBatch(&p.batch);
    Keep(records_.Sort());
    if (!status_.ok()) return status_;
    auto count = [&](uint32_t area) {
      if (!checked(area)) return;
      if (uncatalogued->size() <= area) uncatalogued->resize(area + 1);
      ++(*uncatalogued)[area];
    };
    const char* f = files_.Next();
    const char* r = records_.Next();
    while (f != nullptr || r != nullptr) {
      const int c = f == nullptr ? 1 : r == nullptr ? -1 : std::memcmp(f, r, kBytes);
      if (c > 0) {
        missing->Add(BigEndian32(r + kBytes), std::string_view(r, kBytes));
        r = records_.Next();
        continue;
      }
      const char* file = f;
      if (c < 0) count(BigEndian32(file));
      for (; r != nullptr && std::memcmp(r, file, kBytes) == 0; r = records_.Next()) {
      }
      // The file's other spellings with it.
      char name[kBytes];
      std::memcpy(name, file, kBytes);
      do {
        f = files_.Next();
      } while (f != nullptr && std::memcmp(f, name, kBytes) == 0);
    }
    Keep(files_.status());
    Keep(records_.status());
    if (long_files_) {
      char prev[kLong];
      bool any = false;
      for (const char* l = long_files_->Next(); l != nullptr; l = long_files_->Next()) {
        if (any && std::memcmp(prev, l, kLong) == 0) continue;
        std::memcpy(prev, l, kLong);
        any = true;
        count(BigEndian32(l));
      }
      Keep(long_files_->status());
    }
    if (!status_.ok()) {
      missing->Clear();
      uncatalogued->clear();
    }
    return status_;
  }

  static uint32_t Area(std::string_view packed) { return BigEndian32(packed.data()); }
  static std::string_view Name(std::string_view packed) {
    return packed.substr(4, static_cast<uint8_t>(packed[kBytes - 1]));
  }

 private:
  static constexpr size_t kBatch = 1024;  // records a part gathers before it adds them
  struct alignas(64) Part {
    std::vector<char> batch;
  };

  static void Pack(uint32_t area, std::string_view name, char* out) {
    PutBigEndian32(area, out);
    std::memset(out + 4, ' ', kName);
    for (size_t i = 0; i < name.size(); ++i) out[4 + i] = runtime::AsciiUpper(name[i]);
    out[kBytes - 1] = static_cast<char>(name.size());
  }
  void AddBatch(std::vector<char>* batch) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t at = 0; at < batch->size(); at += kRecord) records_.Add(batch->data() + at);
    batch->clear();
  }
  void Keep(const runtime::Status& s) {
    if (status_.ok() && !s.ok()) status_ = s;
  }

  size_t memory_;
  runtime::SpillSort::ScratchMaker make_scratch_;
  runtime::SpillSort files_;
  std::unique_ptr<runtime::SpillSort> long_files_;
  std::mutex mu_;  // over records_ while the parts add to it
  runtime::SpillSort records_;
  std::vector<Part> parts_;
  runtime::Status status_;
};

// One bit per record number (an eighth of a byte a record, however many
// records have it), set from one thread or from several at once.
class RecordBits {
 public:
  RecordBits() = default;
  explicit RecordBits(size_t records) { Clear(records); }
  // All clear, for record numbers up to records.
  void Clear(size_t records) { words_.assign(records / 64 + 1, 0); }
  // Numbers beyond the table (an index's entry may name one) are not kept.
  void Set(uint32_t r) {
    if (r / 64 < words_.size()) words_[r / 64] |= uint64_t{1} << (r % 64);
  }
  void SetShared(uint32_t r) {
    if (r / 64 >= words_.size()) return;
    std::atomic_ref<uint64_t>(words_[r / 64])
        .fetch_or(uint64_t{1} << (r % 64), std::memory_order_relaxed);
  }
  bool Test(uint32_t r) const {
    return r / 64 < words_.size() && (words_[r / 64] >> (r % 64) & 1) != 0;
  }
  // Calls f(r) for every r set, in rising order.
  template <class F>
  void ForEach(F&& f) const {
    for (size_t w = 0; w < words_.size(); ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        f(static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
      }
    }
  }

 private:
  std::vector<uint64_t> words_;
};

// ---- Field values against their types.

bool ValidNumber(std::string_view t) {
  t = Trim(t);
  if (t.empty()) return true;  // blank: reads as 0
  if (t.find_first_not_of('*') == std::string_view::npos) return true;  // did not fit when written
  size_t i = 0;
  if (t[0] == '-' || t[0] == '+') ++i;
  bool digits = false, dot = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      digits = true;
    } else if (t[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

bool ValidDate(std::string_view t) {
  if (t.find_first_not_of(' ') == std::string_view::npos) return true;  // the empty date
  if (t.size() != 8) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  const int y = num(0, 4), m = num(4, 2), d = num(6, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1 || d > kDays[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

bool IsTrue(char c) { return c == 'T' || c == 't' || c == 'Y' || c == 'y'; }

bool ValidLogical(char c) { return std::strchr("TtFfYyNn ?", c) != nullptr && c != '\0'; }

// ---- The fields the commands rely on, by table.

struct NeededField {
  const char* table;
  const char* name;
  char type;   // 0: any type
  int length;  // 0: any width
};

constexpr NeededField kNeeded[] = {
    {dispatch::kCatalogTable, "AREA_NO", 'C', 3},    {dispatch::kCatalogTable, "AREALVL", 'C', 2},
    {dispatch::kCatalogTable, "FILE_NAME", 'C', 12}, {dispatch::kCatalogTable, "SIZE", 'N', 0},
    {dispatch::kCatalogTable, "DATE", 'D', 8},       {dispatch::kCatalogTable, "PUTOL", 'D', 8},
    {dispatch::kCatalogTable, "DESCRIP", 'C', 0},    {dispatch::kCatalogTable, "INVISIBLE", 'L', 1},
    {dispatch::kCatalogTable, "LAST_ACC", 'D', 8},   {dispatch::kCatalogTable, "XEND", 'L', 1},
    {dispatch::kCatalogTable, "NO_DLDS", 'N', 0},    {dispatch::kCatalogTable, "OFFLINE", 'L', 1},
    {dispatch::kAreaTable, "FARAREA", 'C', 3},       {dispatch::kAreaTable, "AREALVL", 'C', 2},
    {dispatch::kAreaTable, "DIRNAME", 'C', 0},       {dispatch::kAreaTable, "FARPATH", 'C', 0},
    {dispatch::kAreaTable, "FARDESC", 'C', 0},       {dispatch::kAreaTable, "CD", 'L', 1},
    {dispatch::kAreaTable, "CDSERVER", 'L', 1},      {dispatch::kAreaTable, "TRUEDRV", 'C', 1},
    {dispatch::kAreaTable, "INSTALLED", 0, 0},       {dispatch::kConfigTable, "QPATH", 'C', 0},
    {dispatch::kConfigTable, "SYSNAME", 'C', 0},     {dispatch::kConfigTable, "SYSPHONE", 'C', 0},
    {dispatch::kFileopTable, "OPNAME", 'C', 0},      {dispatch::kFileopTable, "OPAREA", 0, 0},
};

// A field of an open table with its place in the record.
struct Placed {
  FieldSpec spec;
  int offset = 0;
};

std::vector<Placed> PlaceFields(const std::vector<FieldSpec>& fields) {
  std::vector<Placed> out;
  int at = 1;
  for (const FieldSpec& f : fields) {
    out.push_back({f, at});
    at += f.length;
  }
  return out;
}

const Placed* FindField(const std::vector<Placed>& fields, std::string_view name) {
  for (const Placed& p : fields) {
    if (Upper(p.spec.name) == name) return &p;
  }
  return nullptr;
}

// The key texts an index may store for its catalogue key: that text or it
// in parentheses (the progress display's builds), in any case.
bool SameKeyText(std::string_view stored, std::string_view key) {
  std::string s = Lower(Trim(stored));
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = std::string(Trim(std::string_view(s).substr(1, s.size() - 2)));
  return s == Lower(key);
}

// ---- The report.

class Report {
 public:
  explicit Report(runtime::Console& con) : con_(con) {}

  // A fault of a kind within one file; listed while fewer than
  // kListedPerKind of its kind were.
  void Fault(const std::string& file, std::string_view kind, const std::string& line) {
    ++faults_;
    Kind& k = kinds_[file + "\x01" + std::string(kind)];
    if (k.count == 0) {
      k.file = file;
      k.kind = std::string(kind);
      order_.push_back(&k);
    }
    if (++k.count <= kListedPerKind) con_.LineOut(line);
  }
  // A repair done; mended faults of the file (of one kind, or all of its
  // kinds when kind is empty) count as repaired.
  void Did(const std::string& line, const std::string& file, std::string_view kind = {}) {
    con_.LineOut(line);
    for (auto& [key, k] : kinds_) {
      if (k.file == file && (kind.empty() || k.kind == kind) && !k.mended) {
        k.mended = true;
        repaired_ += k.count;
      }
    }
  }
  // n more faults of a kind already met, none of them listed (each had
  // kListedPerKind of its kind before it).
  void Count(const std::string& file, std::string_view kind, uint64_t n) {
    faults_ += n;
    kinds_[file + "\x01" + std::string(kind)].count += n;
  }
  void Say(const std::string& line) { con_.LineOut(line); }
  // The counts of the kinds that were cut short.
  void Counted() {
    for (const Kind* k : order_) {
      if (k->count > kListedPerKind) {
        con_.LineOut(k->file + ": " + std::to_string(k->count - kListedPerKind) + " more faults of the kind \"" +
                     k->kind + "\" not listed");
      }
    }
  }
  uint64_t faults() const { return faults_; }
  uint64_t repaired() const { return repaired_; }

 private:
  struct Kind {
    std::string file, kind;
    uint64_t count = 0;
    bool mended = false;
  };
  runtime::Console& con_;
  std::unordered_map<std::string, Kind> kinds_;
  std::vector<const Kind*> order_;
  uint64_t faults_ = 0;
  uint64_t repaired_ = 0;
};

// ---- QVEXT.TXT.

struct TextState {
  bool present = false;
  // Where an unclosed record's line end is: the blank before its LF that
  // becomes CR, or (at the end of the file) nothing, so CR LF is appended.
  std::vector<uint64_t> blank_before_lf;
  bool unclosed_at_end = false;
  uint32_t unclosed_lines = 0;  // lines found unclosed (the repairs' count)
  // Every live record whose name fits the catalogue's field (Named, with
  // its line), sorted by name for the catalogue's pass.
  std::unique_ptr<runtime::SpillSort> records;
  // Those no catalogue record names, found by that pass.
  FirstByLine orphans;
  // Name and line of the live records whose names do not (faults: such a
  // name has no catalogue record).
  std::vector<std::pair<std::string, uint32_t>> long_names;
};

class Checker {
 public:
  Checker(bool fix) : fix_(fix), env_(runtime::DefaultEnv()), con_(runtime::TheConsole()), report_(con_) {}

  void Run() {
    report_.Say("Checking the board in " + linefile::CURDIR() + (fix_ ? " (and repairing it)" : ""));
    InterruptedRun();
    CheckText();
    // Sorted before the areas' directories are read: past its memory, the
    // last of the names goes to the scratch file too, and that memory is
    // free for the listings.
    if (text_.records != nullptr) SortFailed(text_.records->Sort());
    CheckAreas();
    if (disk_) disk_->EndFiles();
    CheckCatalogue();
    // Held for the catalogue's pass only: given back before the repairs,
    // whose index builds take memory of their own.
    text_.records.reset();
    disk_.reset();
    CheckPlainTable(dispatch::kConfigTable);
    CheckPlainTable(dispatch::kFileopTable);
    Must([&] { return wa_.CloseAll(); });
    if (fix_) Repair();
    report_.Counted();
    Summary();
  }

 private:
  static void Must(const std::function<Status()>& op) {
    // Closing read-only tables cannot lose anything; a failure is the
    // run-time error of the engine like any other.
    runtime::Must("close", op);
  }

  // what may be an engine message, which names the file itself.
  void Fault(const std::string& file, std::string_view kind, const std::string& what) {
    const std::string named = file + ": ";
    report_.Fault(file, kind, what.rfind(named, 0) == 0 ? what : named + what);
  }

  // The faults one part of a table's pass found (the parts run on threads
  // of their own), handed to the report in the parts' order once the pass
  // is over, so that the report is the same as from one pass in record
  // order. A part keeps the lines of the first kListedPerKind faults of
  // each kind; a fault beyond them would not be listed, and is counted.
  struct alignas(64) PartFaults {
    struct Pending {
      std::string file, kind, what;
      int32_t recno = 0;
    };
    std::vector<Pending> listed;
    std::unordered_map<std::string, uint64_t> of_kind;  // file \x01 kind -> faults
    std::vector<Pending> beyond;                        // one per kind: its file and kind
    std::vector<uint64_t> beyond_count;
  };

  void PartFault(int part, int32_t recno, const std::string& file, std::string_view kind, const std::string& what) {
    PartFaults& p = parts_[static_cast<size_t>(part)];
    const std::string key = file + "\x01" + std::string(kind);
    const uint64_t n = ++p.of_kind[key];
    if (n <= kListedPerKind) {
      p.listed.push_back({file, std::string(kind), what, recno});
      return;
    }
    if (n == kListedPerKind + 1) {
      p.beyond.push_back({file, std::string(kind), {}, 0});
      p.beyond_count.push_back(0);
    }
    for (size_t i = p.beyond.size(); i-- > 0;) {
      if (p.beyond[i].file == file && p.beyond[i].kind == kind) {
        ++p.beyond_count[i];
        break;
      }
    }
  }

  // With the catalogue's pass over, the records whose files are not on
  // disk too, each among the parts' faults where its record puts it (after
  // the faults of the record's fields), as the pass would have found it.
  void FlushParts() {
    std::vector<std::pair<uint32_t, std::string>> missing;
    uint64_t beyond = 0;
    if (disk_pending_) {
      disk_pending_ = false;
      MatchDisk(&missing, &beyond);
    }
    const std::string file = std::string(dispatch::kCatalogTable) + ".dbf";
    size_t next = 0;
    auto missing_before = [&](uint64_t recno) {
      for (; next < missing.size() && missing[next].first < recno; ++next) {
        Fault(file, "not on disk", missing[next].second);
      }
    };
    for (PartFaults& p : parts_) {
      for (const PartFaults::Pending& f : p.listed) {
        missing_before(static_cast<uint32_t>(f.recno));
        Fault(f.file, f.kind, f.what);
      }
      for (size_t i = 0; i < p.beyond.size(); ++i) report_.Count(p.beyond[i].file, p.beyond[i].kind, p.beyond_count[i]);
      p = PartFaults();
    }
    missing_before(UINT64_MAX);
    if (beyond > 0) report_.Count(file, "not on disk", beyond);
  }

  // The areas' files against the records of the catalogue's pass: the
  // first kListedPerKind records not on disk by record number, with their
  // lines, and how many more there are; each area's files not catalogued.
  void MatchDisk(std::vector<std::pair<uint32_t, std::string>>* lines, uint64_t* beyond) {
    FirstByLine missing;
    std::vector<uint64_t> uncatalogued;
    const Status s = disk_->Match(
        [&](uint32_t a) { return a < area_list_.size() && area_list_[a].checked; }, &missing, &uncatalogued);
    SortFailed(s);
    for (size_t a = 0; a < uncatalogued.size(); ++a) area_list_[a].uncatalogued = uncatalogued[a];
    for (const auto& [recno, packed] : missing.Sorted()) {
      const Area& a = area_list_[DiskMatch::Area(packed)];
      lines->emplace_back(recno, "record " + std::to_string(recno) + ": " + std::string(DiskMatch::Name(packed)) +
                                     " is catalogued but not in " + a.path);
    }
    *beyond = missing.count() - lines->size();
  }

  // ---- What an interrupted run leaves behind.
  void InterruptedRun() {
    // A run journal is a run that died while it changed the board. With
    // /FIX the board was claimed before the check, which puts it back where
    // the dead run last committed, so only a check without /FIX finds one.
    if (env_->FileExists(dispatch::kJournalFile)) {
      Fault(dispatch::kJournalFile, "interrupted run",
            "a run did not finish; /CHECK /FIX (or the next run of any command) puts the board back at its last "
            "complete state");
    }
    // The names the commands give their temporary files (catalog/): one
    // left behind is what a killed run leaves. Only those are kept of the
    // directory, which may hold many other files.
    std::set<std::string> temps;
    for (const std::string& name : dispatch::TemporaryFileNames()) temps.insert(Upper(name));
    std::vector<std::string> names;
    const bool listed = env_->VisitFiles(".", [&](const runtime::DirFile& f) {
      if (temps.count(Upper(f.name)) != 0 || dispatch::IsListTempName(f.name)) names.push_back(f.name);
    });
    if (!listed) return;
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      Fault(n, "temporary file", "a temporary file an interrupted run left behind");
      stale_.push_back(n);
    }
  }

  // ---- QVEXT.TXT: every record well formed and closed.
  void CheckText() {
    std::unique_ptr<runtime::RandomFile> f;
    Status s = env_->OpenRandom(kTextName, false, &f);
    if (!s.ok()) {
      Fault(kTextName, "missing", s.IsNotFound() ? "missing (/ADD needs it)" : s.message());
      return;
    }
    text_.present = true;
    text_.records = NewSort(Named::kBytes, text_memory_);
    uint64_t size = 0;
    s = f->Size(&size);
    std::string line;  // the line so far, carried across blocks
    uint64_t line_start = 0;
    uint32_t lineno = 0;
    std::vector<char> block(kReadBlock);
    for (uint64_t at = 0; s.ok() && at < size;) {
      size_t got = 0;
      s = f->ReadAt(at, static_cast<size_t>(std::min<uint64_t>(kReadBlock, size - at)), block.data(), &got);
      if (!s.ok() || got == 0) break;
      const char* p = block.data();
      const char* end = p + got;
      while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf == nullptr) {
          line.append(p, end);
          break;
        }
        // A line wholly inside the block is looked at where it lies.
        std::string_view whole(p, static_cast<size_t>(lf - p));
        if (!line.empty()) {
          line.append(p, lf);
          whole = line;
        }
        TextLine(++lineno, line_start, whole, true);
        line_start += whole.size() + 1;
        line.clear();
        p = lf + 1;
      }
      at += got;
    }
    if (!s.ok()) {
      Fault(kTextName, "unreadable", s.message());
      return;
    }
    if (!line.empty()) TextLine(++lineno, line_start, line, false);
  }

  // One line without its LF (had_lf false: the file ends inside it).
  void TextLine(uint32_t lineno, uint64_t start, std::string_view line, bool had_lf) {
    // Made only for a fault: most lines have none.
    auto where = [lineno] { return "line " + std::to_string(lineno) + ": "; };
    std::string_view body = line;
    if (had_lf && !body.empty() && body.back() == '\r') {
      body.remove_suffix(1);
    } else if (!had_lf) {
      Fault(kTextName, "unclosed record", where() + "the file ends inside this record (no CR LF)");
      text_.unclosed_at_end = true;
      ++text_.unclosed_lines;
    } else if (!body.empty() && body.back() == ' ') {
      // The state an import leaves while a record is open: text, blank, LF.
      Fault(kTextName, "unclosed record", where() + "the record was never closed (blank and LF without CR)");
      text_.blank_before_lf.push_back(start + body.size() - 1);
      ++text_.unclosed_lines;
      body.remove_suffix(1);
    } else {
      Fault(kTextName, "line end", where() + "the line ends in LF without CR");
    }
    if (body.find('\0') != std::string_view::npos) Fault(kTextName, "bad byte", where() + "holds a NUL byte");
    if (body.find('\r') != std::string_view::npos) Fault(kTextName, "bad byte", where() + "holds a CR inside the record");
    const size_t second = body.size() > 1 && body[0] == '?' ? body.find('?', 1) : std::string_view::npos;
    if (second == std::string_view::npos || second == 1) {
      Fault(kTextName, "no header", where() + "not a record: no \"?NAME?\" at its start (\"" +
                                        Shown(body.substr(0, 40)) + "\")");
      return;
    }
    if (body.substr(0, kDeleteMarkReach).find(kDeleteMark) != std::string_view::npos) return;
    const std::string_view n = body.substr(1, second - 1);
    if (n.size() > Named::kName) {
      text_.long_names.emplace_back(Upper(n), lineno);
      return;
    }
    char packed[Named::kBytes];
    Named::Pack(n, lineno, packed);
    text_.records->Add(packed);
  }

  // A sort of records of `bytes` bytes, the whole record its key, in memory
  // bytes and beyond them through the scratch file.
  std::unique_ptr<runtime::SpillSort> NewSort(size_t bytes, size_t memory) {
    return std::make_unique<runtime::SpillSort>(bytes, bytes, memory, [this](std::unique_ptr<runtime::RandomFile>* out) {
      return MakeScratch(out);
    });
  }

  // The scratch file of the sorts: in the current directory, removed from
  // it as soon as it is made (named as a list's temporary, so that should
  // a run be killed between the two, the next run's start removes it).
  // Where the directory takes no file (a read-only board), one in the
  // system's directory for temporary files; where that cannot be made
  // either, the sorts keep their records in memory.
  Status MakeScratch(std::unique_ptr<runtime::RandomFile>* out) {
    {
      runtime::ScopedTempFile registered(kScratchFile);
      if (env_->CreateRandom(kScratchFile, out).ok()) {
        if (env_->RemoveFile(kScratchFile).ok()) return Status::OK();
        // Not ours alone: another run may have made it too.
        (void)(*out)->Close();
        out->reset();
      }
    }
    return env_->CreateScratchFile(out);
  }

  // A sort that could not read its scratch file back: what it was for is
  // left unchecked, which is a fault of the run.
  void SortFailed(const Status& s) {
    if (!s.ok()) Fault(kScratchFile, "unreadable", s.message());
  }

  // ---- Tables.

  // Opens a table read only in area n; false (reported) when it cannot be.
  bool Open(int area, const char* table) {
    wa_.Select(area);
    const std::string file = std::string(table) + ".dbf";
    Status s = wa_.UseReadOnly(table);
    if (!s.ok()) {
      Fault(file, "unreadable", s.IsNotFound() ? "missing" : s.message());
      IndexFilesAlone(table);
      return false;
    }
    CheckFileEnd(file);
    fields_ = PlaceFields(wa_.fields());
    typed_fields_.clear();
    for (const Placed& p : fields_) {
      if (p.spec.type == 'N' || p.spec.type == 'D' || p.spec.type == 'L') typed_fields_.push_back(p);
    }
    for (const NeededField& n : kNeeded) {
      if (std::string_view(n.table) != table) continue;
      const Placed* p = FindField(fields_, n.name);
      if (p == nullptr) {
        Fault(file, "fields", std::string("has no field ") + n.name);
      } else if (n.type != 0 && p->spec.type != n.type) {
        Fault(file, "fields", std::string("field ") + n.name + " has type " + p->spec.type + ", the catalogue's is " + n.type);
      } else if (n.length != 0 && p->spec.length != n.length) {
        Fault(file, "fields", std::string("field ") + n.name + " is " + std::to_string(p->spec.length) +
                                  " wide, the catalogue's is " + std::to_string(n.length));
      }
    }
    return true;
  }

  // The indexes of a table that cannot be read: each file checked on its
  // own. Without the table they cannot be rebuilt.
  void IndexFilesAlone(const char* table) {
    for (const IndexDef& def : dispatch::kAllIndexes) {
      if (std::string_view(def.table) != table) continue;
      runtime::ndx::NdxVerifyResult r;
      const Status s = runtime::ndx::VerifyNdx(
          env_, def.file, nullptr,
          [&](std::string_view kind, const std::string& line) { report_.Fault(def.file, kind, line); }, &r);
      if (!s.ok()) Fault(def.file, "unreadable", s.IsNotFound() ? "missing" : s.message());
    }
  }

  // What follows the last record: the end mark and nothing else.
  void CheckFileEnd(const std::string& file) {
    std::unique_ptr<runtime::RandomFile> f;
    uint64_t size = 0;
    if (!env_->OpenRandom(file, false, &f).ok() || !f->Size(&size).ok()) return;
    std::vector<FieldSpec> fields = wa_.fields();
    uint64_t rl = 1;
    for (const FieldSpec& fs : fields) rl += static_cast<uint64_t>(fs.length);
    char head[12];
    size_t got = 0;
    if (!f->ReadAt(0, sizeof head, head, &got).ok() || got != sizeof head) return;
    const uint64_t hlen = static_cast<uint8_t>(head[8]) | (static_cast<uint64_t>(static_cast<uint8_t>(head[9])) << 8);
    const uint64_t end = hlen + rl * static_cast<uint64_t>(wa_.RecCount());
    if (size == end) {
      if (wa_.RecCount() > 0) Fault(file, "end mark", "no end mark (0x1A) after the last record");
      return;
    }
    char mark = 0;
    if (!f->ReadAt(end, 1, &mark, &got).ok() || got != 1) return;
    if (mark != 0x1A) {
      Fault(file, "end mark", "the byte after the last record is not the end mark (0x1A)");
    } else if (size > end + 1) {
      Fault(file, "end mark", std::to_string(size - end - 1) + " bytes after the end mark");
    }
  }

  // Every field of rec against its type, and the deletion flag.
  void CheckFields(int part, const std::string& file, int32_t recno, const char* rec) {
    if (rec[0] != ' ' && rec[0] != '*') {
      PartFault(part, recno, file, "field values", "record " + std::to_string(recno) + ": deletion flag \"" + Shown(std::string_view(rec, 1)) +
                                      "\" is neither blank nor \"*\"");
    }
    for (const Placed& p : typed_fields_) {
      const std::string_view v(rec + p.offset, static_cast<size_t>(p.spec.length));
      const char* fault = nullptr;
      switch (p.spec.type) {
        case 'N':
          if (!ValidNumber(v)) fault = "is no number";
          break;
        case 'D':
          if (!ValidDate(v)) fault = "is no date";
          break;
        case 'L':
          if (!ValidLogical(v[0])) fault = "is no logical value";
          break;
        default:
          break;
      }
      if (fault != nullptr) {
        PartFault(part, recno, file, "field values", "record " + std::to_string(recno) + ": " + p.spec.name + " \"" + Shown(v) + "\" " + fault);
      }
    }
  }

  // The indexes of table, checked in the pass over its records that
  // each_record also sees; the ones found wrong are noted for the repair.
  void CheckIndexes(const char* table, const std::function<void(int, int32_t, const char*)>& each_record,
                    const std::function<void(std::string_view, uint32_t)>& farea_entry = nullptr,
                    const std::function<void(std::string_view, uint32_t)>& fname_entry = nullptr) {
    const std::string file = std::string(table) + ".dbf";
    std::vector<runtime::IndexToVerify> want;
    std::vector<const IndexDef*> defs;
    for (const IndexDef& def : dispatch::kAllIndexes) {
      if (std::string_view(def.table) != table) continue;
      want.push_back({def.file, def.key, nullptr});
      if (std::string_view(def.file) == dispatch::kFareaIndex.file) want.back().each_entry = farea_entry;
      if (std::string_view(def.file) == dispatch::kFnameIndex.file) want.back().each_entry = fname_entry;
      defs.push_back(&def);
    }
    std::vector<runtime::IndexVerifyResult> results;
    auto fault = [&](std::string_view kind, const std::string& line) {
      FlushParts();  // the records' faults come first
      // The line names the index file first.
      const std::string ix = line.substr(0, line.find(':'));
      report_.Fault(ix, kind, line);
    };
    auto each = [&](int part, int32_t recno, const char* rec) {
      CheckFields(part, file, recno, rec);
      if (each_record) each_record(part, recno, rec);
    };
    runtime::SortScratch scratch;
    scratch.memory_bytes = sort_memory_;
    scratch.make_scratch = [this](std::unique_ptr<runtime::RandomFile>* out) { return MakeScratch(out); };
    scratch.lines_per_kind = kListedPerKind;  // the report lists no more
    Status s = runtime::VerifyIndexes(env_, wa_, want, fault, &results, each, scratch);
    FlushParts();
    if (!s.ok()) {
      Fault(file, "unreadable", s.message());
      return;
    }
    for (size_t i = 0; i < defs.size(); ++i) {
      const IndexDef& def = *defs[i];
      const runtime::IndexVerifyResult& r = results[i];
      bool wrong = r.faults > 0;
      if (!r.read.ok()) {
        Fault(def.file, "unreadable", r.read.IsNotFound() ? "missing" : r.read.message());
        wrong = true;
      } else if (r.file.header_ok) {
        if (!SameKeyText(r.file.expression, def.key)) {
          Fault(def.file, "key", "key expression \"" + Shown(r.file.expression) + "\", the catalogue's is \"" + def.key + "\"");
          wrong = true;
        }
        if (r.file.unique) {
          Fault(def.file, "key", "the unique flag is set; the catalogue's indexes keep every record");
          wrong = true;
        }
      }
      if (wrong) rebuild_.push_back(&def);
      if (std::string_view(def.file) == dispatch::kFareaIndex.file) farea_sound_ = !wrong && r.file.header_ok;
      if (std::string_view(def.file) == dispatch::kFnameIndex.file) fname_sound_ = !wrong && r.file.header_ok;
    }
  }

  // The area table: its records and index, then the areas' DIR files and
  // directories for the catalogue's pass.
  void CheckAreas() {
    if (!Open(dispatch::kAreaArea, dispatch::kAreaTable)) return;
    areas_read_ = true;
    const std::string file = std::string(dispatch::kAreaTable) + ".dbf";
    const Placed* farea = FindField(fields_, "FARAREA");
    const Placed* level = FindField(fields_, "AREALVL");
    const Placed* dirname = FindField(fields_, "DIRNAME");
    const Placed* farpath = FindField(fields_, "FARPATH");
    const Placed* cd = FindField(fields_, "CD");
    const Placed* cdserver = FindField(fields_, "CDSERVER");
    const Placed* truedrv = FindField(fields_, "TRUEDRV");
    auto text = [](const Placed* p, const char* rec) {
      return p != nullptr ? std::string(TrimRight(std::string_view(rec + p->offset, p->spec.length))) : std::string();
    };
    auto logical = [](const Placed* p, const char* rec) {
      return p != nullptr && std::strchr("TtYy", rec[p->offset]) != nullptr && rec[p->offset] != '\0';
    };
    struct Found {
      int32_t recno;
      std::string key, dirname, path;
      bool on_disk;
    };
    std::vector<std::vector<Found>> found_by_part(runtime::kMaxRecordParts);
    CheckIndexes(dispatch::kAreaTable, [&](int part, int32_t recno, const char* rec) {
      if (farea == nullptr || level == nullptr) return;
      Found a;
      a.recno = recno;
      a.key = std::string(rec + level->offset, 2) + std::string(rec + farea->offset, 3);
      a.dirname = text(dirname, rec);
      a.path = text(farpath, rec);
      const bool toplevel = Upper(a.path).rfind("TOPLEVEL", 0) == 0;
      a.on_disk = !logical(cd, rec) && !toplevel && !a.path.empty();
      if (logical(cdserver, rec) && !a.path.empty()) a.path = text(truedrv, rec) + a.path.substr(1);
      found_by_part[static_cast<size_t>(part)].push_back(std::move(a));
    });
    std::vector<Found> found;
    for (std::vector<Found>& part : found_by_part) {
      for (Found& a : part) found.push_back(std::move(a));
    }
    for (Found& a : found) {
      const std::string rec = "record " + std::to_string(a.recno) + ": ";
      const int32_t number = static_cast<int32_t>(area_list_.size());
      areas_.emplace(a.key, number);
      const int32_t digits = Digits(a.key.data());
      if (digits >= 0 && area_slot_[static_cast<size_t>(digits)] < 0) area_slot_[static_cast<size_t>(digits)] = number;
      Area& area = area_list_.emplace_back();
      area.key = a.key;
      if (!a.dirname.empty() && !env_->FileExists(a.dirname)) {
        Fault(file, "DIR file", rec + "the DIR file " + a.dirname + " does not exist");
      }
      if (!a.on_disk) continue;
      if (!disk_) {
        disk_ = std::make_unique<DiskMatch>(disk_memory_, [this](std::unique_ptr<runtime::RandomFile>* out) {
          return MakeScratch(out);
        });
      }
      // One file at a time, into the sort: the directory may hold more
      // files than memory would.
      const uint32_t n = static_cast<uint32_t>(number);
      if (!env_->VisitFiles(a.path, [&](const runtime::DirFile& f) { disk_->AddFile(n, f.name); })) {
        Fault(file, "directory", rec + "the directory " + a.path + " of level " + a.key.substr(0, 2) + " area " +
                                     a.key.substr(2) + " cannot be read");
        continue;
      }
      area.checked = true;
      area.path = a.path;
    }
  }

  // The catalogue: its records and indexes, each record against the area
  // table, QVEXT.TXT and the disk.
  void CheckCatalogue() {
    if (!Open(dispatch::kCatalogArea, dispatch::kCatalogTable)) return;
    const std::string file = std::string(dispatch::kCatalogTable) + ".dbf";
    const Placed* area_no = FindField(fields_, "AREA_NO");
    const Placed* level = FindField(fields_, "AREALVL");
    const Placed* name = FindField(fields_, "FILE_NAME");
    const Placed* xend = FindField(fields_, "XEND");
    const bool related = area_no != nullptr && level != nullptr && name != nullptr && level->spec.length == 2 &&
                         area_no->spec.length == 3 && name->spec.length == 12;
    // Each observer below runs on a thread of its own (the walks of
    // farea.ndx and fname.ndx, and the pass over the records), so each
    // keeps what it writes on cache lines of its own: sharing a line with
    // another's counters costs more than the work itself.
    //
    // Names twice in one area come next to each other in farea.ndx, whose
    // key is level + area + name: (first record, record) of each repeat.
    struct alignas(64) FareaWalk {
      std::vector<std::pair<uint32_t, uint32_t>> repeats;
      char prev_key[256];
      size_t prev_len = 0;
      uint32_t run_first = 0;
    };
    // The descriptions' names sorted as fname.ndx orders its keys (blank-
    // padded to the field's width), so that the walk of that index meets
    // them in order: a merge, not a lookup for every record. The names the
    // walk passes by have no catalogue record; what the walk and the pass
    // over the records find of each record is a bit.
    struct alignas(64) FnameWalk {
      runtime::SpillSort* by_key = nullptr;
      const char* next = nullptr;  // the least name not yet met
      char last_found[Named::kName];  // the last key that met names
      bool found_any = false;
      bool lower_names = false;  // names fname.ndx holds in lower case
      RecordBits described;      // records whose name has a description
      FirstByLine* orphans = nullptr;
    };
    const size_t records = static_cast<size_t>(std::max<int32_t>(wa_.RecCount(), 0));
    auto fw = std::make_unique<FareaWalk>();
    auto nw = std::make_unique<FnameWalk>();
    RecordBits xend_live(records);  // live records with XEND set
    std::vector<std::pair<uint32_t, uint32_t>>& repeats = fw->repeats;
    if (text_.records != nullptr) {
      nw->by_key = text_.records.get();
      nw->next = nw->by_key->Next();
    }
    nw->orphans = &text_.orphans;
    nw->described.Clear(records);
    auto fname_entry = [w = nw.get()](std::string_view key, uint32_t recno) {
      for (char c : key) w->lower_names |= c >= 'a' && c <= 'z';
      // A key of the names' width is compared as its two numbers.
      const bool wide = key.size() == Named::kName;
      uint64_t high = 0;
      uint32_t low = 0;
      if (wide) {
        high = BigEndian64(key.data());
        low = BigEndian32(key.data() + 8);
      }
      auto below = [&](const char* d) {
        return wide ? BigEndian64(d) < high || (BigEndian64(d) == high && BigEndian32(d + 8) < low)
                    : Named::Key(d) < key;
      };
      auto same = [&](const char* d) {
        return wide ? BigEndian64(d) == high && BigEndian32(d + 8) == low : Named::Key(d) == key;
      };
      while (w->next != nullptr && below(w->next)) {
        w->orphans->Add(Named::Number(w->next), Named::Own(w->next));
        w->next = w->by_key->Next();
      }
      // Several records may have one name: the names met by the first are
      // met by the others too.
      bool any = w->found_any && wide && std::memcmp(w->last_found, key.data(), Named::kName) == 0;
      if (w->next != nullptr && same(w->next)) {
        while (w->next != nullptr && same(w->next)) w->next = w->by_key->Next();
        if (wide) {
          std::memcpy(w->last_found, key.data(), Named::kName);
          w->found_any = true;
        }
        any = true;
      }
      if (any) w->described.Set(recno);
    };
    auto farea_entry = [w = fw.get()](std::string_view key, uint32_t recno) {
      if (key.size() == w->prev_len && std::memcmp(key.data(), w->prev_key, w->prev_len) == 0) {
        w->repeats.emplace_back(w->run_first, recno);
      } else if (key.size() <= sizeof w->prev_key) {
        std::memcpy(w->prev_key, key.data(), key.size());
        w->prev_len = key.size();
        w->run_first = recno;
      }
    };
    const bool& lower_names = nw->lower_names;
    disk_pending_ = disk_ != nullptr;
    CheckIndexes(
        dispatch::kCatalogTable,
        [&](int part, int32_t recno, const char* rec) {
          if (!related) return;
          char upper_buf[12];
          char an[5];
          const std::string_view lvl(rec + level->offset, 2), ano(rec + area_no->offset, 3);
          const std::string_view fname(rec + name->offset, 12);
          std::memcpy(an, lvl.data(), 2);
          std::memcpy(an + 2, ano.data(), 3);
          const std::string_view trimmed = Trim(fname);
          for (size_t i = 0; i < trimmed.size(); ++i) {
            const char c = trimmed[i];
            upper_buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
          }
          const std::string_view upper(upper_buf, trimmed.size());
          auto rn = [recno] { return "record " + std::to_string(recno) + ": "; };
          const int32_t area = AreaOf(an);
          if (area < 0) {
            if (areas_read_) {
              PartFault(part, recno, file, "unknown area",
                        rn() + std::string(upper) + " is in level " + std::string(lvl) + " area " +
                            std::string(ano) + ", which the area table does not hold");
            }
          } else {
            const Area& a = area_list_[static_cast<size_t>(area)];
            if (a.checked && rec[0] != '*') {
              disk_->AddRecord(part, static_cast<uint32_t>(area), upper, static_cast<uint32_t>(recno));
            }
          }
          if (xend != nullptr && rec[0] != '*' && IsTrue(rec[xend->offset])) {
            xend_live.SetShared(static_cast<uint32_t>(recno));
          }
        },
        farea_entry, fname_entry);
    if (related) Repeats(file, &repeats);
    if (related && text_.present) {
      if (!fname_sound_ || lower_names) {
        // fname.ndx cannot be trusted: the records' own names instead,
        // sorted as the descriptions' are and merged with them.
        text_.orphans.Clear();
        nw->described.Clear(records);
        MatchNames(name->offset, &nw->described);
      } else {
        // The names beyond fname.ndx's last key.
        for (; nw->next != nullptr; nw->next = text_.records->Next())
          text_.orphans.Add(Named::Number(nw->next), Named::Own(nw->next));
        SortFailed(text_.records->status());
      }
      xend_live.ForEach([&](uint32_t r) {
        if (!nw->described.Test(r)) NoDescription(file, r);
      });
    }
    // Descriptions without a catalogue record, in the file's order. Orphans
    // are named, never removed.
    if (related) Orphans();
    for (const Area& a : area_list_) {
      if (!a.checked) continue;
      const uint64_t extra = a.uncatalogued;
      // Files waiting for the next /ADD are no fault: counted, not failed.
      if (extra > 0) {
        report_.Say(std::string(dispatch::kAreaTable) + ".dbf: level " + a.key.substr(0, 2) + " area " + a.key.substr(2) + ": " + std::to_string(extra) +
                  (extra == 1 ? " file" : " files") + " in " + a.path + " not catalogued");
      }
    }
  }

  // Each record's name (FILE_NAME at offset in its bytes) against the
  // descriptions': sorted by name, length and record, and merged with them
  // (sorted by name, length and line), so that a description is met by
  // the records of its name and length and nothing else. Sets the records
  // whose names have a description and notes the descriptions none has.
  void MatchNames(size_t offset, RecordBits* described) {
    std::unique_ptr<runtime::SpillSort> names = NewSort(Named::kBytes, sort_memory_);
    std::vector<runtime::KeyShape> shapes;
    (void)wa_.ScanKeys({}, &shapes, [&](int32_t recno, const char* rec, const std::vector<std::string_view>&) {
      char packed[Named::kBytes];
      Named::Pack(Trim(std::string_view(rec + offset, Named::kName)), static_cast<uint32_t>(recno), packed);
      names->Add(packed);
    });
    runtime::SpillSort& texts = *text_.records;
    Status s = names->Sort();
    if (s.ok()) s = texts.Rewind();
    if (!s.ok()) return SortFailed(s);
    const char* d = texts.Next();
    const char* r = names->Next();
    auto order = [](const char* a, const char* b) { return std::memcmp(a, b, Named::kNameAndLength); };
    while (d != nullptr) {
      const int c = r == nullptr ? -1 : order(d, r);
      if (c < 0) {
        text_.orphans.Add(Named::Number(d), Named::Own(d));
        d = texts.Next();
      } else if (c > 0) {
        r = names->Next();
      } else {
        char both[Named::kNameAndLength];
        std::memcpy(both, d, sizeof both);
        while (d != nullptr && order(d, both) == 0) d = texts.Next();
        for (; r != nullptr && order(r, both) == 0; r = names->Next()) described->Set(Named::Number(r));
      }
    }
    SortFailed(texts.status());
    SortFailed(names->status());
  }

  // The live records of QVEXT.TXT no catalogue record names, in line order:
  // those the catalogue's pass found (the first kListedPerKind of them by
  // line, the rest counted) and those whose names are too long for any.
  void Orphans() {
    const auto& longs = text_.long_names;
    const std::vector<std::pair<uint32_t, std::string>> first = text_.orphans.Sorted();
    auto orphan = [&](uint32_t line, std::string_view n) {
      Fault(kTextName, "orphan",
            "line " + std::to_string(line) + ": " + std::string(n) + " has no catalogue record");
    };
    size_t l = 0;
    for (const auto& [line, n] : first) {
      for (; l < longs.size() && longs[l].second < line; ++l) orphan(longs[l].second, longs[l].first);
      orphan(line, n);
    }
    for (; l < longs.size(); ++l) orphan(longs[l].second, longs[l].first);
    // Each of the others comes after those listed: counted, as the report
    // would count it.
    if (text_.orphans.count() > first.size()) report_.Count(kTextName, "orphan", text_.orphans.count() - first.size());
  }

  // The names catalogued twice in one area. repeats holds what farea.ndx
  // showed; when that index was found wrong it cannot be trusted, and the
  // keys are taken from the records instead: each record's key hash,
  // sorted (in bounded memory), and the keys themselves read again only
  // for the records whose hash another's shares, which are the repeats and
  // hardly anything else.
  void Repeats(const std::string& file, std::vector<std::pair<uint32_t, uint32_t>>* repeats) {
    constexpr size_t kKey = 17;
    if (!farea_sound_) {
      repeats->clear();
      std::vector<runtime::KeyShape> shapes;
      // (hash, record), both big-endian.
      std::unique_ptr<runtime::SpillSort> order = NewSort(12, sort_memory_);
      const std::vector<std::string> key_texts = {dispatch::kFareaIndex.key};
      Status s = wa_.ScanKeys(key_texts, &shapes,
                              [&](int32_t r, const char*, const std::vector<std::string_view>& k) {
                                char packed[12];
                                PutBigEndian64(NameHash(k[0]), packed);
                                PutBigEndian32(static_cast<uint32_t>(r), packed + 8);
                                order->Add(packed);
                              });
      if (!s.ok() || shapes[0].key_length != static_cast<int>(kKey)) return;
      if (!(s = order->Sort()).ok()) return SortFailed(s);
      // The (hash, record) pairs whose hash another's shares, in order.
      std::vector<std::pair<uint64_t, uint32_t>> alike;
      std::pair<uint64_t, uint32_t> prev{};
      bool have_prev = false, prev_kept = false;
      for (const char* p = order->Next(); p != nullptr; p = order->Next()) {
        const std::pair<uint64_t, uint32_t> cur{BigEndian64(p), BigEndian32(p + 8)};
        if (have_prev && prev.first == cur.first) {
          if (!prev_kept) alike.push_back(prev);
          alike.push_back(cur);
          prev_kept = true;
        } else {
          prev_kept = false;
        }
        prev = cur;
        have_prev = true;
      }
      if (!order->status().ok()) return SortFailed(order->status());
      order.reset();
      if (!alike.empty()) {
        std::vector<uint32_t> shared;  // records whose hash is another's too
        for (const auto& a : alike) shared.push_back(a.second);
        std::sort(shared.begin(), shared.end());
        std::vector<char> keys(shared.size() * kKey);  // shared[i]'s key at i * kKey
        auto key_of = [&](uint32_t r) {
          return keys.data() +
                 (std::lower_bound(shared.begin(), shared.end(), r) - shared.begin()) * kKey;
        };
        s = wa_.ScanKeys(
            key_texts, &shapes,
            [&](int32_t r, const char*, const std::vector<std::string_view>& k) {
              const auto at =
                  std::lower_bound(shared.begin(), shared.end(), static_cast<uint32_t>(r));
              if (at != shared.end() && *at == static_cast<uint32_t>(r)) {
                std::memcpy(keys.data() + (at - shared.begin()) * kKey, k[0].data(), kKey);
              }
            });
        if (!s.ok()) return;
        for (size_t i = 1; i < alike.size(); ++i) {
          for (size_t j = i; j-- > 0 && alike[j].first == alike[i].first;) {
            if (std::memcmp(key_of(alike[j].second), key_of(alike[i].second), kKey) == 0) {
              repeats->emplace_back(alike[j].second, alike[i].second);
              break;
            }
          }
        }
      }
    }
    for (const auto& [first, again] : *repeats) {
      // The record's own bytes name it.
      if (!wa_.Goto(static_cast<int32_t>(again)).ok()) continue;
      const std::string lvl = runtime::AsString(wa_.Field("AREALVL"));
      const std::string ano = runtime::AsString(wa_.Field("AREA_NO"));
      const std::string nm(Trim(runtime::AsString(wa_.Field("FILE_NAME"))));
      Fault(file, "catalogued twice", "record " + std::to_string(again) + ": " + nm + " is catalogued in level " + lvl +
                                          " area " + ano + " already (record " + std::to_string(first) + ")");
    }
  }

  void NoDescription(const std::string& file, uint32_t recno) {
    std::string n;
    if (wa_.Goto(static_cast<int32_t>(recno)).ok()) n = std::string(Trim(runtime::AsString(wa_.Field("FILE_NAME"))));
    Fault(file, "no description", "record " + std::to_string(recno) + ": " + n + " has XEND set but no record in QVEXT.TXT");
  }

  void CheckPlainTable(const char* table) {
    if (!Open(3, table)) return;
    CheckIndexes(table, nullptr);
  }

  // ---- Repairs.
  void Repair() {
    for (const std::string& n : stale_) {
      Status s = env_->RemoveFile(n);
      if (s.ok()) {
        report_.Did("Removed " + n, n);
      } else {
        report_.Say("Could not remove " + n + ": " + s.message());
      }
    }
    if (!text_.blank_before_lf.empty() || text_.unclosed_at_end) CloseText();
    for (const IndexDef* def : rebuild_) {
      Status s = reindex::RebuildIndex(*def);
      if (s.ok()) {
        report_.Did(std::string("Rebuilt ") + def->file, def->file);
      } else {
        report_.Say(std::string("Could not rebuild ") + def->file + ": " + s.message());
      }
    }
  }

  // Closes the unclosed records in place: the blank before each LF becomes
  // the CR (as the import's own end of a record does), and a file that ends
  // inside a record gets CR LF. No other byte changes.
  void CloseText() {
    std::unique_ptr<runtime::RandomFile> f;
    Status s = env_->OpenRandom(kTextName, true, &f);
    for (uint64_t at : text_.blank_before_lf) {
      if (s.ok()) s = f->WriteAt(at, "\r", 1);
    }
    if (s.ok() && text_.unclosed_at_end) {
      uint64_t size = 0;
      s = f->Size(&size);
      if (s.ok()) s = f->WriteAt(size, "\r\n", 2);
    }
    if (s.ok()) s = f->Sync();
    if (f) {
      const Status c = f->Close();
      if (s.ok()) s = c;
    }
    if (!s.ok()) {
      report_.Say(std::string("Could not close the records of ") + kTextName + ": " + s.message());
      return;
    }
    report_.Did("Closed " + std::to_string(text_.unclosed_lines) + " unclosed " +
                    (text_.unclosed_lines == 1 ? "record" : "records") + " of " + kTextName,
                kTextName, "unclosed record");
  }

  void Summary() {
    const uint64_t faults = report_.faults();
    const uint64_t repaired = report_.repaired();
    std::string line;
    if (faults == 0) {
      line = "No faults found: the board is sound.";
    } else {
      line = std::to_string(faults) + (faults == 1 ? " fault" : " faults") + " found";
      if (fix_) line += ", " + std::to_string(repaired) + " repaired";
      line += ".";
    }
    report_.Say("");
    report_.Say(line);
    report_.Say("");
    runtime::AddSummaryLine("/CHECK: " + line);
    // With fix, the run succeeded when every fault found was mended; a
    // second /CHECK is what confirms it.
    if (faults > repaired) runtime::NoteFailure();
  }

  struct Area {
    std::string key;   // level + area
    std::string path;  // its files' directory
    bool checked = false;
    uint64_t uncatalogued = 0;  // files no record names (after the catalogue's pass)
  };

  bool fix_;
  const size_t text_memory_ = g_test_sort_memory != 0 ? g_test_sort_memory : kTextSortMemory;
  const size_t sort_memory_ = g_test_sort_memory != 0 ? g_test_sort_memory : kSortMemory;
  const size_t disk_memory_ = g_test_sort_memory != 0 ? g_test_sort_memory : kDiskSortMemory;
  Env* env_;
  runtime::Console& con_;
  Report report_;
  runtime::WorkAreas& wa_ = runtime::TheWorkAreas();
  std::vector<Placed> fields_;
  std::vector<Placed> typed_fields_;  // the fields whose bytes have a form to check
  TextState text_;
  // The areas' files, from the first area on disk on; matched with the
  // catalogue's records once its pass is over (disk_pending_ until then).
  std::unique_ptr<DiskMatch> disk_;
  bool disk_pending_ = false;
  // Level + area to its place in area_list_ (the first record of that
  // area): for five digits straight from area_slot_, else from areas_.
  int32_t AreaOf(const char* key5) const {
    const int32_t d = Digits(key5);
    if (d >= 0) return area_slot_[static_cast<size_t>(d)];
    auto it = areas_.find(std::string(key5, 5));
    return it == areas_.end() ? -1 : it->second;
  }
  static int32_t Digits(const char* key5) {
    int32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (key5[i] < '0' || key5[i] > '9') return -1;
      v = v * 10 + (key5[i] - '0');
    }
    return v;
  }
  std::unordered_map<std::string, int32_t> areas_;
  std::vector<int32_t> area_slot_ = std::vector<int32_t>(100000, -1);
  std::vector<Area> area_list_;
  bool areas_read_ = false;
  bool farea_sound_ = false;  // farea.ndx checked and found right
  bool fname_sound_ = false;  // fname.ndx checked and found right
  std::vector<std::string> stale_;
  std::vector<const IndexDef*> rebuild_;
  std::vector<PartFaults> parts_ = std::vector<PartFaults>(runtime::kMaxRecordParts);
};

}  // namespace

void SetSortMemoryForTesting(size_t bytes) { g_test_sort_memory = bytes; }

bool QVCHECK(bool fix) {
  Checker(fix).Run();
  return true;
}

}  // namespace quorvel::check
