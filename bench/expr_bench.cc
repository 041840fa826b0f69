// Evaluations per second of the index key texts over a record buffer like
// the table engine's, against a baseline that builds the same keys by hand
// from the same context (the cost of reading the fields at all).
//
//   expr_bench [records]   (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "xbase/expr.h"
#include "xbase/value.h"

namespace {

using quorvel::runtime::Block;
using quorvel::runtime::Date;
using quorvel::runtime::DateFromDtos;
using quorvel::runtime::EvalContext;
using quorvel::runtime::Expr;
using quorvel::runtime::Value;

// offset counts from the start of the record, where byte 0 holds the deletion mark, so the first
// field begins at 1.
struct Field {
  const char* name;
  char type;
  int offset, length;
};

// The catalogue record's key fields, read from raw record bytes as a table
// would: C at full width, D from YYYYMMDD.
constexpr Field kFields[] = {
    {"AREA_NO", 'C', 1, 3},
    {"AREALVL", 'C', 4, 2},
    {"FILE_NAME", 'C', 6, 12},
    {"PUTOL", 'D', 18, 8},
};
// One mark byte plus 3 + 2 + 12 + 8 field bytes. It must equal the last field's offset plus its
// length (18 + 8) and the length of the text MakeRecords formats.
constexpr int kRecordLength = 26;

class RecordContext : public EvalContext {
 public:
  // The comparison is exact, so a name must arrive in upper case to match; an unknown name gives
  // -1, which FieldValue must not be given.
  int FieldIndex(std::string_view upper) const override {
    for (int i = 0; i < static_cast<int>(std::size(kFields)); ++i) {
      if (upper == kFields[i].name) return i;
    }
    return -1;
  }
  // The index is not range-checked. Each call builds a new value from the raw bytes, a cost that
  // the baseline and the compiled keys both pay.
  Value FieldValue(int index) const override {
    const Field& f = kFields[index];
    if (f.type == 'D') return DateFromDtos(std::string_view(record_ + f.offset, 8));
    return std::string(record_ + f.offset, static_cast<size_t>(f.length));
  }
  int32_t RecNo() const override { return recno_; }
  bool Deleted() const override { return record_[0] == '*'; }
  // The table's address is the same for every record, so moving to another record leaves the
  // layout's identity unchanged.
  const void* LayoutId() const override { return kFields; }

  // Keeps only the pointer, so the buffer must outlive its use here. Must be called before
  // FieldValue or Deleted, since record_ starts out null.
  void Point(const char* record, int32_t recno) {
    record_ = record;
    recno_ = recno;
  }

 private:
  const char* record_ = nullptr;
  int32_t recno_ = 0;
};

std::vector<char> MakeRecords(int n) {
  std::vector<char> buf(static_cast<size_t>(n) * kRecordLength);
  for (int i = 0; i < n; ++i) {
    char rec[64];
    // The widths must add up to kRecordLength. Record 1234 becomes " 23402F0001234.ZIP20261103":
    // area 234, level 02, date 2026-11-03. Days stop at 28, so every month gets a valid date.
    std::snprintf(rec, sizeof rec, " %03d%02dF%07d.ZIP%04d%02d%02d", i % 1000, i % 7, i % 10000000,
                  1980 + i % 99, 1 + i % 12, 1 + i % 28);
    // Copies exactly 26 bytes, leaving out the terminating NUL; records lie back to back.
    std::memcpy(&buf[static_cast<size_t>(i) * kRecordLength], rec, kRecordLength);
  }
  return buf;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs fn(ctx) once per record; returns the best of three passes in seconds.
template <typename Fn>
double Pass(const std::vector<char>& records, int n, RecordContext* ctx, Fn fn) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      // Record numbers start at 1 while the buffer index starts at 0. This call is inside the
      // timed loop of every variant alike.
      ctx->Point(&records[static_cast<size_t>(i) * kRecordLength], i + 1);
      fn(*ctx);
    }
    best = std::min(best, Seconds(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0 and so ends in the usage message.
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: expr_bench [records]\n");
    return 2;
  }
  const std::vector<char> records = MakeRecords(n);
  RecordContext ctx;
  // Takes in a little of every key built and is printed at the end, so the compiler cannot drop
  // the timed work as unused.
  size_t checksum = 0;

  struct Key {
    const char* text;
    // The same key built by hand from the context.
    void (*baseline)(const RecordContext&, std::string*);
  } keys[] = {
      {"arealvl+area_no+file_name",
       [](const RecordContext& c, std::string* out) {
         // Indexes into kFields in the key text's order, level, area, name: record 1234 gives
         // "02234F0001234.ZIP".
         Value a = c.FieldValue(1), b = c.FieldValue(0), f = c.FieldValue(2);
         *out = std::get<std::string>(a);
         *out += std::get<std::string>(b);
         *out += std::get<std::string>(f);
       }},
      {"DTOS(putol)",
       [](const RecordContext& c, std::string* out) {
         *out = quorvel::runtime::Dtos(std::get<Date>(c.FieldValue(3)));
       }},
  };

  std::printf("%d records\n", n);
  std::printf("%-28s %14s %14s %14s %8s\n", "key text", "evals/s", "block evals/s", "baseline/s",
              "ratio");
  for (const Key& k : keys) {
    std::shared_ptr<const Expr> e;
    if (!quorvel::runtime::Compile(k.text, &e).ok()) return 1;
    std::string err;
    Value v;

    // The key evaluator of an index build: "{ | | key }" compiled once.
    std::shared_ptr<const Expr> block_text;
    // The parentheses keep the whole key together as the block's single body expression.
    if (!quorvel::runtime::Compile(std::string("{ | | (") + k.text + ")}", &block_text).ok())
      return 1;
    Value bv;
    // Yields the block as a value without running its body. For the first key no record has been
    // pointed at yet, so a field read here would go through a null pointer.
    if (!block_text->Eval(ctx, &bv, &err)) return 1;
    const std::shared_ptr<const Expr> block = std::get<Block>(bv).expr;

    // Reused for every record, as v is below, so string storage can be kept between calls.
    std::string base;
    const double t_base = Pass(records, n, &ctx, [&](const RecordContext& c) {
      k.baseline(c, &base);
      checksum += base.size() + static_cast<unsigned char>(base[0]);
    });
    const double t_expr = Pass(records, n, &ctx, [&](const RecordContext& c) {
      if (!e->Eval(c, &v, &err)) std::abort();
      // Both keys yield character values; a key text of another type would make std::get throw.
      const std::string& s = std::get<std::string>(v);
      checksum += s.size() + static_cast<unsigned char>(s[0]);
    });
    const double t_block = Pass(records, n, &ctx, [&](const RecordContext& c) {
      if (!block->Eval(c, &v, &err)) std::abort();
      const std::string& s = std::get<std::string>(v);
      checksum += s.size() + static_cast<unsigned char>(s[0]);
    });
    // The ratio compares times, not rates, and leaves the block out: 0.3 s against a baseline of
    // 0.2 s prints 1.50x, so above 1 means slower than by hand.
    std::printf("%-28s %14.0f %14.0f %14.0f %7.2fx\n", k.text, n / t_expr, n / t_block, n / t_base,
                t_expr / t_base);
  }
  std::printf(
      "(ratio: time of the compiled expression / time of the hand-built key; checksum %zu)\n",
      checksum);
  return 0;
}
