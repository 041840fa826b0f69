// ListFile: lists of many blocks come out whole and in order, written here
// or behind by the file's writer thread, and any failure keeps the old list.
#include "lists/list_file.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fault_env.h"
#include "platform/mem_env.h"

namespace quorvel::lists {
namespace {

// Lines of every kind of call, numbered so that a block lost, doubled or
// written out of turn shows; `bytes` of them or a little more.
std::string WriteLines(ListFile* f, size_t bytes) {
  std::string expect;
  for (size_t i = 0; expect.size() < bytes; ++i) {
    const std::string text = "line " + std::to_string(i) + std::string(i % 97, '.');
    switch (i % 3) {
      case 0:
        f->Line(text);
        expect += text + "\r\n";
        break;
      case 1: {
        size_t mark;
        f->BeginLine(&mark)->append(text + std::string(1, '\0') + "cut");
        f->EndLine(mark);
        expect += text + "\r\n";
        break;
      }
      default:
        f->Write(text + "\n");
        expect += text + "\n";
    }
  }
  return expect;
}

TEST(ListFile, BlocksComeOutWholeAndInOrder) {
  for (const bool behind : {false, true}) {
    for (const size_t bytes : {size_t{0}, size_t{100}, size_t{5u << 20}}) {
      SCOPED_TRACE(std::to_string(bytes) + (behind ? " bytes behind" : " bytes"));
      runtime::MemEnv env;
      env.bytes("MAST.INX") = "old\r\n";
      ListFile f(&env);
      f.WriteBehind(behind);
      f.Create("MAST.INX");
      ASSERT_TRUE(f.open());
      const std::string expect = WriteLines(&f, bytes);
      ASSERT_TRUE(f.Commit().ok());
      EXPECT_EQ(expect, env.bytes("MAST.INX"));
      EXPECT_FALSE(env.has("MAST.INX.tmp"));
    }
  }
}

TEST(ListFile, AnyFailureKeepsTheOldList) {
  struct Case {
    const char* what;
    void (*arm)(runtime::FaultEnv*);
  } cases[] = {
      {"first block refused", [](runtime::FaultEnv* f) { f->FailRandomWrite(1); }},
      // With the writer thread, the next block is filled meanwhile.
      {"third block refused", [](runtime::FaultEnv* f) { f->FailRandomWrite(3); }},
      {"disk full in the middle", [](runtime::FaultEnv* f) { f->DiskFullAfter(int64_t{5} << 19); }},
      {"rename refused", [](runtime::FaultEnv* f) { f->FailRename(1); }},
  };
  for (const bool behind : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (behind ? " behind" : ""));
      runtime::MemEnv mem;
      mem.bytes("MAST.INX") = "old\r\n";
      runtime::FaultEnv env(&mem);
      c.arm(&env);
      ListFile f(&env);
      f.WriteBehind(behind);
      f.Create("MAST.INX");
      WriteLines(&f, 6u << 20);
      EXPECT_FALSE(f.Commit().ok());
      EXPECT_EQ("old\r\n", mem.bytes("MAST.INX"));
      EXPECT_FALSE(mem.has("MAST.INX.tmp"));
      // The same object starts the next list afresh.
      env.Reset();
      f.Create("MAST.INX");
      f.Line("new");
      EXPECT_TRUE(f.Commit().ok());
      EXPECT_EQ("new\r\n", mem.bytes("MAST.INX"));
    }
  }
}

}  // namespace
}  // namespace quorvel::lists
