// The full check of an NDX file: a sound three-level tree gives no fault and
// every entry in order; each kind of damage gives its fault naming the page;
// randomly damaged files never crash or loop.
#include "ndx/ndx_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "basics/coding.h"
#include "platform/mem_env.h"

namespace quorvel::runtime::ndx {
namespace {

using runtime::MemEnv;

void Put32(std::string* b, size_t off, uint32_t v) { PutU32(b->data() + off, v); }
uint32_t Get32(const std::string& b, size_t off) { return GetU32(b.data() + off); }

// A three-level index of 12-byte keys (group 20), each key twice.
std::string GoodIndex() {
  MemEnv env;
  NdxBuilder b(&env, "good.ndx", "FILE_NAME", KeyType::kCharacter, 12, false);
  for (int i = 1; i <= 2000; ++i) b.Add("F" + std::to_string(100000 + (i * 7919) % 1000) + ".ZIP", i);
  EXPECT_TRUE(b.Finish().ok());
  return env.bytes("good.ndx");
}

uint32_t Root(const std::string& b) { return Get32(b, 0); }
size_t Entry(uint32_t page, int i) { return page * 512 + 4 + i * 20; }
uint32_t Child(const std::string& b, uint32_t page, int i) { return Get32(b, Entry(page, i)); }

struct Outcome {
  Status status;
  NdxVerifyResult result;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, uint32_t>> entries;
};

// observe: with an entry observer (without one, the check may pass over
// the entries inside a leaf, and must find the same faults).
Outcome Verify(const std::string& bytes, bool observe = true) {
  MemEnv env;
  env.bytes("x.ndx") = bytes;
  Outcome o;
  auto entry = [&](std::string_view k, uint32_t r) { o.entries.emplace_back(std::string(k), r); };
  o.status = VerifyNdx(
      &env, "x.ndx", observe ? std::function<void(std::string_view, uint32_t)>(entry) : nullptr,
      [&](std::string_view, const std::string& line) { o.lines.push_back(line); }, &o.result);
  return o;
}

bool AnyLine(const Outcome& o, const std::string& part) {
  for (const std::string& l : o.lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(NdxVerify, SoundTreeGivesEveryEntryInOrder) {
  const std::string good = GoodIndex();
  Outcome o = Verify(good);
  ASSERT_TRUE(o.status.ok());
  EXPECT_TRUE(o.lines.empty()) << o.lines.front();
  EXPECT_TRUE(o.result.header_ok);
  EXPECT_EQ(2000u, o.result.entries);
  ASSERT_EQ(2000u, o.entries.size());
  for (size_t i = 1; i < o.entries.size(); ++i) ASSERT_LT(o.entries[i - 1], o.entries[i]);
  EXPECT_EQ(o.result.page_count - 1, o.result.pages_reached);
  EXPECT_EQ(0u, o.result.pages_unreached);
  // Child of root is interior: three levels.
  ASSERT_NE(0u, Child(good, Child(good, Root(good), 0), 0));

  // A page no pointer leads to (a delete leaves such pages) is counted, no fault.
  std::string spare = good + std::string(512, '\0');
  Put32(&spare, 4, Get32(good, 4) + 1);
  o = Verify(spare);
  EXPECT_TRUE(o.lines.empty());
  EXPECT_EQ(1u, o.result.pages_unreached);
}

TEST(NdxVerify, EachDamageGivesItsFault) {
  struct Case {
    const char* what;
    void (*apply)(std::string* b);
    const char* line;
  };
  const Case cases[] = {
      {"a subtree reached twice",
       [](std::string* b) { Put32(b, Entry(Root(*b), 1), Child(*b, Root(*b), 0)); },
       "reached a second time"},
      {"an interior key below its subtree",
       [](std::string* b) { b->replace(Entry(Root(*b), 0) + 8, 12, "A           "); },
       "lies outside the range its parent page gives"},
      {"a leaf one level up",
       [](std::string* b) {
         const uint32_t inner = Child(*b, Root(*b), 0);
         Put32(b, Entry(Root(*b), 0), Child(*b, inner, 0));
       },
       "a leaf at depth 2, the first leaf is at depth 1"},
      {"an empty leaf",
       [](std::string* b) {
         const uint32_t leaf = Child(*b, Child(*b, Root(*b), 1), 1);
         Put32(b, leaf * 512, 0);
       },
       "an empty leaf below the root"},
      {"a malformed page", [](std::string* b) { Put32(b, Child(*b, Root(*b), 0) * 512, 999); },
       "keys on a page that holds at most"},
      // A leaf is checked where it lies in the page, not decoded: each of
      // its checks, on an entry past the first.
      {"a leaf entry with a page pointer",
       [](std::string* b) { Put32(b, Entry(Child(*b, Child(*b, Root(*b), 0), 0), 3), 2); },
       "leaf entry 3 has a page pointer"},
      {"a leaf entry without a record number",
       [](std::string* b) { Put32(b, Entry(Child(*b, Child(*b, Root(*b), 0), 0), 3) + 4, 0); },
       "record number 0 in entry 3"},
      {"keys out of order within a leaf",
       [](std::string* b) { (*b)[Entry(Child(*b, Child(*b, Root(*b), 0), 0), 4) + 8] = '0'; },
       "keys out of order at entry 4"},
      {"an interior pointer beyond the file",
       [](std::string* b) { Put32(b, Entry(Child(*b, Root(*b), 1), 1), 99999); },
       "page pointer 99999 in entry 1"},
      {"keys out of order across leaves",
       [](std::string* b) {
         const uint32_t inner = Child(*b, Root(*b), 0);
         const uint32_t a = Child(*b, inner, 0), c = Child(*b, inner, 1);
         Put32(b, Entry(inner, 0), c);
         Put32(b, Entry(inner, 1), a);
       },
       "is not above the entry before it"},
      {"a unique index holding a key twice", [](std::string* b) { (*b)[23] = 1; },
       "repeats a key of a unique index"},
      {"a header that does not fit the file", [](std::string* b) { Put32(b, 4, 100000); },
       "header: page count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string b = GoodIndex();
    c.apply(&b);
    Outcome o = Verify(b);
    ASSERT_TRUE(o.status.ok()) << o.status.ToString();
    EXPECT_TRUE(AnyLine(o, c.line)) << (o.lines.empty() ? "no fault" : o.lines.front());
    EXPECT_EQ(o.lines.size(), o.result.faults);
    for (const std::string& l : o.lines) EXPECT_EQ(0u, l.rfind("x.ndx: ", 0)) << l;
    const Outcome unseen = Verify(b, /*observe=*/false);
    EXPECT_EQ(unseen.lines, o.lines);
    EXPECT_EQ(unseen.result.entries, o.result.entries);
  }
}

// A file many times the size of the pages the check keeps: every entry
// still comes once and in order, and damage on a page read long after the
// first ones is found and named.
TEST(NdxVerify, FileLargerThanTheWalksStoreIsCheckedWhole) {
  MemEnv env;
  constexpr int kKeys = 150000;  // some 6,500 pages
  NdxBuilder b(&env, "big.ndx", "FILE_NAME", KeyType::kCharacter, 12, false);
  for (int i = 1; i <= kKeys; ++i) b.Add("F" + std::to_string(1000000 + (i * 7919) % kKeys) + ".ZIP", i);
  ASSERT_TRUE(b.Finish().ok());
  std::string bytes = env.bytes("big.ndx");
  ASSERT_GT(bytes.size(), 6000u * 512);
  Outcome o = Verify(bytes);
  ASSERT_TRUE(o.status.ok()) << o.status.ToString();
  EXPECT_EQ(o.result.faults, 0u);
  ASSERT_EQ(o.entries.size(), static_cast<size_t>(kKeys));
  for (size_t i = 1; i < o.entries.size(); ++i) ASSERT_LT(o.entries[i - 1], o.entries[i]) << i;

  // The leaf written last (the builder's leaves come first, in order): its
  // first two keys swapped.
  uint32_t leaf = 0;
  for (uint32_t p = 1; p * 512 < bytes.size(); ++p) {
    if (Get32(bytes, p * 512) >= 2 && Get32(bytes, Entry(p, 0)) == 0) leaf = p;
  }
  ASSERT_GT(leaf, 6000u);
  std::string a = bytes.substr(Entry(leaf, 0) + 8, 12), c = bytes.substr(Entry(leaf, 1) + 8, 12);
  bytes.replace(Entry(leaf, 0) + 8, 12, c);
  bytes.replace(Entry(leaf, 1) + 8, 12, a);
  o = Verify(bytes);
  ASSERT_TRUE(o.status.ok()) << o.status.ToString();
  ASSERT_GE(o.result.faults, 1u);
  EXPECT_NE(o.lines[0].find("page " + std::to_string(leaf)), std::string::npos) << o.lines[0];
}

TEST(NdxVerify, MissingFileIsAStatusShortFileAFault) {
  MemEnv env;
  NdxVerifyResult r;
  EXPECT_FALSE(VerifyNdx(&env, "none.ndx", nullptr, nullptr, &r).ok());
  Outcome o = Verify(std::string(100, '\0'));
  EXPECT_TRUE(o.status.ok());
  EXPECT_TRUE(AnyLine(o, "shorter than its header page"));
  EXPECT_FALSE(o.result.header_ok);
}

TEST(NdxVerify, RandomDamageNeverCrashes) {
  const std::string good = GoodIndex();
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string b = good;
    for (int k = 0; k < 1 + round % 8; ++k) {
      b[rng() % b.size()] = static_cast<char>(rng());
    }
    Outcome o = Verify(b);
    EXPECT_TRUE(o.status.ok());
    EXPECT_EQ(o.lines.size(), o.result.faults);
  }
}

}  // namespace
}  // namespace quorvel::runtime::ndx
