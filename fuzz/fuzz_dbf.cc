// A DBF file: the header decoder, then each record's fields decoded and
// written back, and the table opened and read through the engine's table
// class over an in-memory file.
#include <memory>
#include <string>
#include <string_view>

#include "dbf/dbf_format.h"
#include "dbf/table.h"
#include "fuzz/fuzz.h"
#include "platform/clock.h"
#include "platform/mem_env.h"

namespace {

using namespace quorvel::runtime;
constexpr uint32_t kMaxRecords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  dbf::Header h;
  if (!dbf::DecodeHeader("fuzz.dbf", bytes, bytes.size(), &h).ok()) return 0;
  FUZZ_CHECK(h.header_length <= bytes.size());
  FUZZ_CHECK(h.header_length + uint64_t{h.record_count} * h.record_length <= bytes.size());

  // What the decoder accepted, the encoder writes back as a header that
  // decodes to the same fields.
  const std::string again = dbf::EncodeHeader(h);
  dbf::Header h2;
  FUZZ_CHECK(dbf::DecodeHeader("fuzz.dbf", again, UINT64_MAX / 2, &h2).ok());
  FUZZ_CHECK(h2.fields.size() == h.fields.size());
  for (size_t i = 0; i < h.fields.size(); ++i) {
    FUZZ_CHECK(h2.fields[i].name == h.fields[i].name.substr(0, dbf::kMaxNameLength));
    FUZZ_CHECK(h2.fields[i].type == h.fields[i].type && h2.fields[i].length == h.fields[i].length);
    FUZZ_CHECK(h2.fields[i].offset == h.fields[i].offset);
  }

  std::string rec(h.record_length, ' ');
  for (uint32_t r = 0; r < h.record_count && r < kMaxRecords; ++r) {
    const char* stored = bytes.data() + h.header_length + uint64_t{r} * h.record_length;
    for (const dbf::Field& f : h.fields) {
      const Value v = dbf::DecodeField(f, stored);
      Value into;
      dbf::DecodeFieldInto(f, stored, &into);
      // A value read from a field can always be stored in it again.
      if (f.type != 'M') FUZZ_CHECK(dbf::EncodeField("fuzz.dbf", f, v, rec.data()).ok());
    }
  }

  MemEnv env;
  env.bytes("fuzz.dbf") = bytes;
  std::unique_ptr<dbf::Table> t;
  if (!dbf::Table::Open(&env, DefaultClock(), "fuzz.dbf", &t).ok()) return 0;
  for (uint32_t r = 1; r <= t->record_count() && r <= kMaxRecords; ++r) {
    const char* p = nullptr;
    FUZZ_CHECK(t->Peek(r, &p).ok());
  }
  (void)t->Close();
  return 0;
}
