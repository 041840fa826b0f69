// Damaged NDX files: each kind of damage gives Corruption naming the file
// (and the page, for damage inside the tree), nothing is written back, and
// randomly damaged files never crash, loop or read out of range.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "basics/coding.h"
#include "ndx/ndx.h"
#include "ndx/ndx_page.h"
#include "platform/mem_env.h"

namespace quorvel::runtime::ndx {
namespace {


void Put32(std::string* b, size_t off, uint32_t v) { PutU32(b->data() + off, v); }
uint32_t Get32(const std::string& b, size_t off) { return GetU32(b.data() + off); }

// A three-level index of 12-byte keys (group 20, 25 keys a page at most).
std::string GoodIndex() {
  MemEnv env;
  NdxBuilder b(&env, "good.ndx", "FILE_NAME", KeyType::kCharacter, 12, false);
  for (int i = 1; i <= 2000; ++i) b.Add("F" + std::to_string(100000 + (i * 7919) % 2000) + ".ZIP", i);
  EXPECT_TRUE(b.Finish().ok());
  return env.bytes("good.ndx");
}

// Everything a reader and a writer do with an index, until the first
// failure; returns it (OK when none).
Status UseIndex(MemEnv* env, int max_steps = 5000) {
  std::unique_ptr<NdxFile> ndx;
  QV_RETURN_IF_ERROR(NdxFile::Open(env, "x.ndx", 8, &ndx));
  int32_t r;
  QV_RETURN_IF_ERROR(ndx->First(&r));
  for (int i = 0; r != 0 && i < max_steps; ++i) QV_RETURN_IF_ERROR(ndx->Next(&r));
  QV_RETURN_IF_ERROR(ndx->Last(&r));
  for (int i = 0; r != 0 && i < max_steps; ++i) QV_RETURN_IF_ERROR(ndx->Prev(&r));
  bool found;
  for (const char* k : {"", "F1", "F100500.ZIP", "ZZZ"}) QV_RETURN_IF_ERROR(ndx->Seek(k, &found, &r));
  for (int i = 0; i < 60; ++i) QV_RETURN_IF_ERROR(ndx->Insert("F1" + std::to_string(i * 31 % 1000), 5000 + i));
  Status d = ndx->Delete("F100007.ZIP", 1);
  if (!d.ok() && !d.IsNotFound()) return d;
  QV_RETURN_IF_ERROR(ndx->SeekEntry("F100500.ZIP", 3, &found));
  return ndx->Close();
}

struct Damage {
  const char* what;
  void (*apply)(std::string* b);
  const char* expect;  // in the message
};

// Page numbers of the tree built by GoodIndex: leaves first, root last.
uint32_t Root(const std::string& b) { return Get32(b, 0); }
uint32_t FirstChild(const std::string& b, uint32_t page) { return Get32(b, page * 512 + 4); }

const Damage kDamages[] = {
    {"truncated header", [](std::string* b) { b->resize(300); }, "x.ndx: file of 300 bytes"},
    {"truncated tree", [](std::string* b) { b->resize(b->size() - 2048); }, "x.ndx: header: page count"},
    {"root out of range", [](std::string* b) { Put32(b, 0, 99999); }, "x.ndx: header: root page 99999"},
    {"root zero", [](std::string* b) { Put32(b, 0, 0); }, "x.ndx: header: root page 0"},
    {"key length too large", [](std::string* b) { (*b)[12] = 0x2c; (*b)[13] = 0x01; }, "key length 300 does not fit"},
    {"group length wrong", [](std::string* b) { (*b)[18] = 24; }, "group length 24"},
    {"max keys too large", [](std::string* b) { (*b)[14] = 26; }, "26 keys per page"},
    {"key type unknown", [](std::string* b) { (*b)[16] = 7; }, "key type 7"},
    {"expression unterminated", [](std::string* b) { std::fill(b->begin() + 24, b->begin() + 512, 'X'); },
     "not terminated"},
    {"key count too large in the root",
     [](std::string* b) { Put32(b, Root(*b) * 512, 1000); }, "keys on a page that holds at most 25"},
    {"key count too large in a leaf", [](std::string* b) { Put32(b, 5 * 512, 26); }, "x.ndx: page 5: 26 keys"},
    {"pointer out of range",
     [](std::string* b) {
       uint32_t mid = FirstChild(*b, Root(*b));
       Put32(b, mid * 512 + 4 + 3 * 20, 4000);
     },
     "page pointer 4000"},
    {"cycle to an ancestor",
     [](std::string* b) {
       uint32_t root = Root(*b);
       uint32_t mid = FirstChild(*b, root);
       Put32(b, mid * 512 + 4 + 2 * 20, root);
     },
     "points back to page"},
    {"page shared by two parents",
     [](std::string* b) {
       uint32_t mid = FirstChild(*b, Root(*b));
       Put32(b, mid * 512 + 4 + 2 * 20, Get32(*b, mid * 512 + 4 + 1 * 20));
     },
     "keys out of order"},
    {"keys out of order in a leaf",
     [](std::string* b) {
       for (int i = 0; i < 12; ++i) std::swap((*b)[7 * 512 + 4 + 8 + i], (*b)[7 * 512 + 4 + 20 * 3 + 8 + i]);
     },
     "x.ndx: page 7: keys out of order"},
    {"record number zero", [](std::string* b) { Put32(b, 9 * 512 + 4 + 20 * 2 + 4, 0); }, "x.ndx: page 9: record number 0"},
    {"leaf entry with a pointer", [](std::string* b) { Put32(b, 9 * 512 + 4 + 20 * 2, 3); }, "x.ndx: page 9: leaf entry 2"},
};

TEST(NdxCorruption, EachDamageIsNamedAndNothingIsWritten) {
  const std::string good = GoodIndex();
  ASSERT_GT(Get32(good, 4), 80u);  // leaves, a middle level and the root
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.what);
    MemEnv env;
    std::string bad = good;
    d.apply(&bad);
    env.bytes("x.ndx") = bad;
    Status s = UseIndex(&env);
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(s.message().find(d.expect), std::string::npos) << s.message();
    EXPECT_EQ(s.message().rfind("x.ndx: ", 0), 0u) << s.message();
    EXPECT_TRUE(env.bytes("x.ndx") == bad) << "the damaged file was written";
  }
  MemEnv env;
  env.bytes("x.ndx") = good;
  Status s = UseIndex(&env);
  EXPECT_TRUE(s.ok()) << s.ToString();
}

TEST(NdxCorruption, RandomDamageNeverCrashesOrLoops) {
  const std::string good = GoodIndex();
  std::mt19937 rng(2024);
  int corrupt = 0;
  for (int round = 0; round < 400; ++round) {
    MemEnv env;
    std::string bad = good;
    int hits = 1 + rng() % 6;
    for (int h = 0; h < hits; ++h) {
      if (bad.size() < 512) break;
      size_t page = rng() % (bad.size() / 512);
      size_t off = page * 512 + (rng() % 3 == 0 ? rng() % 24 : 4 + (rng() % 25) * 20 + (rng() % 3) * 4);
      if (off + 4 > bad.size()) continue;
      switch (rng() % 4) {
        case 0: bad[off] = static_cast<char>(rng()); break;
        case 1: Put32(&bad, off, rng() % (Get32(good, 4) + 3)); break;  // a plausible page number
        case 2: Put32(&bad, off, rng()); break;
        default: bad.resize(rng() % bad.size()); break;
      }
    }
    env.bytes("x.ndx") = bad;
    Status s = UseIndex(&env, 20000);
    if (s.IsCorruption()) ++corrupt;
    EXPECT_TRUE(s.ok() || s.IsCorruption()) << s.ToString();
  }
  EXPECT_GT(corrupt, 100);
}

// The in-page order check compares character keys as unsigned bytes at
// every length: two keys whose first difference is at each place, in
// either order (a high byte too), and equal keys ordered by record number.
TEST(NdxCorruption, PageOrderIsByteOrderAtEveryKeyLength) {
  for (int len : {1, 7, 8, 12, 17, 24, 32, 33, 100}) {
    Geometry g;
    g.key_length = len;
    g.group_length = GroupLengthFor(len);
    g.max_keys = MaxKeysFor(g.group_length);
    for (int at = 0; at < len; ++at) {
      for (const bool rising : {true, false}) {
        SCOPED_TRACE(std::to_string(len) + " bytes, at " + std::to_string(at) +
                     (rising ? " rising" : " falling"));
        // The byte after the first difference says the opposite.
        std::string lo(len, 'k'), hi = lo;
        hi[at] = static_cast<char>(0xe9);
        if (at + 1 < len) {
          lo[at + 1] = static_cast<char>(0xf0);
          hi[at + 1] = 'a';
        }
        char page[512] = {};
        PutKeyCount(page, 2);
        std::memcpy(LeafKeyAt(page, g, 0), (rising ? lo : hi).data(), len);
        std::memcpy(LeafKeyAt(page, g, 1), (rising ? hi : lo).data(), len);
        PutLeafRecno(page, g, 0, 1);
        PutLeafRecno(page, g, 1, 2);
        EXPECT_EQ(CheckNode(page, g, 1, 2, "x.ndx").ok(), rising);
      }
    }
    char page[512] = {};
    PutKeyCount(page, 2);
    for (int recno : {2, 1}) {
      std::memset(LeafKeyAt(page, g, 2 - recno), 'k', len);
      PutLeafRecno(page, g, 2 - recno, static_cast<uint32_t>(recno));
    }
    EXPECT_FALSE(CheckNode(page, g, 1, 2, "x.ndx").ok()) << len;  // equal keys, record 2 before 1
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
