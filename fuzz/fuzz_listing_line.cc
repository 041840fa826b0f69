// A DIR file line through the listing grammar: classification, then the
// name and detail stages as /ADD runs them, on a CD area and on one whose
// files are looked up on a probe that holds every name.
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "import/listing_line.h"

namespace {

using quorvel::import::FileProbe;

class EverythingThere : public FileProbe {
 public:
  bool Exists(const std::string&) override { return true; }
  int32_t Size(const std::string& name) override { return static_cast<int32_t>(name.size()); }
  std::string Date(const std::string&) override { return " 1-15-93"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel::import;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const ClassifiedLine c = ClassifyLine(raw);
  if (c.kind != LineKind::kEntry && c.kind != LineKind::kInvisibleEntry) return 0;
  EverythingThere probe;
  for (bool cd : {true, false}) {
    const NameResult named = NameStage(c.line, cd, "C:\\FILES\\", &probe);
    if (named.missing) continue;
    // Outside a CD area no name may reach beyond the area's directory.
    if (!cd) {
      FUZZ_CHECK(named.name.find_first_of("\\/:") == std::string::npos);
      FUZZ_CHECK(named.name != "." && named.name != "..");
    }
    const Entry e = DetailStage(c.line, c.copy, cd, "C:\\FILES\\", named, &probe);
    if (e.no_name) continue;
    FUZZ_CHECK(e.name.size() >= 12);
    FUZZ_CHECK(e.date_text.size() <= 8);
  }
  return 0;
}
