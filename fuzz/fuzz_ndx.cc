// An NDX file: the header and every page through the page codec (a page
// that decodes encodes back to the same entries), then the tree opened over
// an in-memory file, walked both ways (a walk must end, each entry once),
// sought, changed and walked again.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"
#include "ndx/ndx.h"
#include "ndx/ndx_page.h"
#include "platform/mem_env.h"

namespace {

using namespace quorvel::runtime;
using namespace quorvel::runtime::ndx;

void PageCodec(const std::string& bytes) {
  if (bytes.size() < static_cast<size_t>(kPageSize)) return;
  HeaderFields hf;
  DecodeHeader(bytes.data(), &hf);
  Geometry g;
  if (!ValidateHeader(hf, bytes.size(), "fuzz.ndx", &g).ok()) return;
  const uint32_t pages = static_cast<uint32_t>(bytes.size() / kPageSize);
  for (uint32_t pgno = 1; pgno < pages && pgno < hf.page_count; ++pgno) {
    auto node = std::make_unique<Node>();
    if (!DecodeNode(bytes.data() + size_t{pgno} * kPageSize, g, pgno, hf.page_count, "fuzz.ndx", node.get()).ok()) {
      continue;
    }
    std::string page(kPageSize, '\0');
    EncodeNode(*node, g, page.data());
    auto again = std::make_unique<Node>();
    FUZZ_CHECK(DecodeNode(page.data(), g, pgno, hf.page_count, "fuzz.ndx", again.get()).ok());
    FUZZ_CHECK(again->leaf == node->leaf && again->count == node->count);
    FUZZ_CHECK(std::memcmp(again->keys, node->keys, static_cast<size_t>(node->count) * g.key_length) == 0);
  }
}

// Entries walked from the start (or -1 after a reported fault); a walk that
// goes on beyond every entry the file could hold is a fault of its own.
long Walk(NdxFile& f, bool forward, uint64_t bound) {
  int32_t r = 0;
  Status s = forward ? f.First(&r) : f.Last(&r);
  long n = 0;
  while (s.ok() && r != 0) {
    ++n;
    FUZZ_CHECK(static_cast<uint64_t>(n) <= bound);
    s = forward ? f.Next(&r) : f.Prev(&r);
  }
  return s.ok() ? n : -1;
}

std::string KeyFrom(const NdxFile& f, std::string_view data) {
  if (f.key_type() == KeyType::kNumeric) {
    double v = 0;
    if (data.size() >= 2) v = static_cast<double>(static_cast<int16_t>(data[0] | data[1] << 8));
    return EncodeNumberKey(v);
  }
  return EncodeCharKey(data.substr(0, static_cast<size_t>(f.key_length())), f.key_length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  PageCodec(bytes);

  MemEnv env;
  env.bytes("fuzz.ndx") = bytes;
  std::unique_ptr<NdxFile> f;
  if (!NdxFile::Open(&env, "fuzz.ndx", 8, &f).ok()) return 0;
  const uint64_t bound = (bytes.size() / kPageSize + 1) * (kPageSize / 4);
  const long forward = Walk(*f, true, bound);
  const long backward = Walk(*f, false, bound);
  if (forward >= 0 && backward >= 0) FUZZ_CHECK(forward == backward);

  // The tail of the file, past the pages, chooses a key to seek and insert.
  const std::string_view tail = std::string_view(bytes).substr(bytes.size() - std::min<size_t>(bytes.size(), 16));
  const std::string key = KeyFrom(*f, tail);
  bool found = false;
  int32_t r = 0;
  (void)f->Seek(key, &found, &r);
  constexpr int32_t kNewRecno = 0x7ffffff0;
  if (f->Insert(key, kNewRecno).ok() && f->Flush().ok()) {
    const long after = Walk(*f, true, bound + 1);
    if (forward >= 0 && after >= 0) FUZZ_CHECK(after == forward || after == forward + 1);
    (void)f->Delete(key, kNewRecno);
    (void)f->Flush();
  }
  (void)f->Close();
  return 0;
}
