// An expression text through the compiler, and what compiles evaluated on a
// record of every field type (and on none).
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "xbase/expr.h"

namespace {

using namespace quorvel::runtime;

class Record : public EvalContext {
 public:
  int FieldIndex(std::string_view name) const override {
    for (int i = 0; i < 4; ++i) {
      if (name == kNames[i]) return i;
    }
    return -1;
  }
  Value FieldValue(int index) const override {
    switch (index) {
      // Eight characters and four blanks: expressions see a padded, fixed-width text of 12.
      case 0: return std::string("FILE.ZIP    ");
      case 1: return 12345.0;
      case 2: return Ctod("03/07/24");
      default: return true;
    }
  }
  int32_t RecNo() const override { return 7; }
  bool Deleted() const override { return false; }
  const void* LayoutId() const override { return this; }

 private:
  // A name's position is the index FieldIndex returns and FieldValue switches on: XEND, at 3,
  // reaches the default and yields true. A fifth name needs its own case there and a higher loop
  // bound.
  static constexpr const char* kNames[4] = {"FILE_NAME", "SIZE", "DATE", "XEND"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<const Expr> e;
  // Text the compiler rejects is ordinary input, not a finding.
  if (!Compile(text, &e).ok()) return 0;
  FUZZ_CHECK(e != nullptr);
  // Both evaluations share these and their outcome is dropped: an expression may fail to evaluate,
  // but must not crash.
  Value v;
  std::string err;
  (void)e->Eval(NoFields(), &v, &err);
  const Record rec;
  (void)e->Eval(rec, &v, &err);
  return 0;
}
