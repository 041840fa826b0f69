// Work areas: opening, navigation, changes written when the pointer moves,
// seeks, index builds, and seven indexes kept current through thousands of
// appends and key changes, checked against a model of the records.
#include "workarea/workareas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#include "dbf/dbf_format.h"
#include "ndx/ndx.h"
#include "platform/clock.h"
#include "testsupport/testsupport.h"

namespace quorvel::runtime {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;

// Resizing works both ways: a short text is filled with blanks to n and a longer one is cut to n.
// Character fields come back at full width, so expected texts are built with this.
std::string Pad(std::string s, size_t n) {
  s.resize(n, ' ');
  return s;
}

// Each test gets a fresh fixture: a fixed clock, its own directory and one set of work areas.
// Members are destroyed in reverse order, so wa_ goes before dir_ and clock_, and the destructor
// body has already closed the tables while the directory still exists.
class WorkAreasTest : public ::testing::Test {
 protected:
  WorkAreasTest() : clock_(LocalTime{2026, 3, 14, 9, 30, 0, 0, 6}) { SetDefaultClock(&clock_); }
  ~WorkAreasTest() override {
    (void)wa_.CloseAll();
    // The default clock is a pointer into this fixture, so it must be dropped before clock_ dies,
    // or later code would read a dead object.
    SetDefaultClock(nullptr);
  }

  std::string P(const std::string& name) { return dir_ / name; }

  // NAME C 8, GRP C 2, N N 6, D D 8, NOTE C 10, OK L 1.
  void MakeTable(const std::string& name = "t") {
    // A failing ASSERT in a helper returns from the helper only; the calling test carries on, so
    // the first failure reported is the one to read.
    ASSERT_TRUE(CreateTable(PosixEnv(), P(name),
                            {{"NAME", 'C', 8, 0},
                             {"GRP", 'C', 2, 0},
                             {"N", 'N', 6, 0},
                             {"D", 'D', 8, 0},
                             {"NOTE", 'C', 10, 0},
                             {"OK", 'L', 1, 0}})
                    .ok());
  }
  // Appends to the selected area and leaves the pointer on the new record. The last field values
  // may still be unwritten on return: they go out when the pointer next moves, or on a flush or
  // close. NOTE and OK stay blank.
  void Add(const std::string& name, const std::string& grp, double n, Date d = {}) {
    ASSERT_TRUE(wa_.Append().ok());
    ASSERT_TRUE(wa_.Put("NAME", name).ok());
    ASSERT_TRUE(wa_.Put("grp", grp).ok());
    ASSERT_TRUE(wa_.Put("N", n).ok());
    ASSERT_TRUE(wa_.Put("D", d).ok());
  }
  // Record numbers from the top to the end in the controlling order.
  std::vector<int32_t> Walk() {
    std::vector<int32_t> out;
    // EXPECT is used here because ASSERT returns without a value and so cannot appear in a
    // function that returns one.
    EXPECT_TRUE(wa_.GoTop().ok());
    while (!wa_.eof()) {
      out.push_back(wa_.RecNo());
      EXPECT_TRUE(wa_.Skip().ok());
      // Bounds the walk: an index that loops, or a Skip that fails without moving, would otherwise
      // never reach the end of file.
      if (out.size() > 100000) break;
    }
    return out;
  }
  // Collects from the bottom up and then reverses, so the result can be compared directly with
  // that of Walk. Stepping back from the first record sets bof but stays on that record without
  // setting eof, so the loop needs its own bof check. An empty table is at eof at once and gives
  // an empty list.
  std::vector<int32_t> WalkBack() {
    std::vector<int32_t> out;
    EXPECT_TRUE(wa_.GoBottom().ok());
    while (!wa_.eof()) {
      out.push_back(wa_.RecNo());
      EXPECT_TRUE(wa_.Skip(-1).ok());
      if (wa_.bof() || out.size() > 100000) break;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::string Text(const char* field) { return AsString(wa_.Field(field)); }

  FixedClock clock_;
  TempDir dir_;
  WorkAreas wa_{PosixEnv()};
};

TEST_F(WorkAreasTest, MissingFilesAreNotFoundAndNameTheFile) {
  Status s = wa_.Use(P("nope"));
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(s.message().find("nope.dbf"), std::string::npos) << s.message();
  EXPECT_FALSE(wa_.used());
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  // The name is passed without an extension, yet the message is expected to hold gone.ndx: the
  // user should see the file that was really looked for.
  s = wa_.SetIndex({P("gone")});
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(s.message().find("gone.ndx"), std::string::npos) << s.message();
  WriteFile(P("junk.ndx"), std::string(1024, '\x7f'));
  s = wa_.SetIndex({P("junk.ndx")});
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.message().find("junk.ndx"), std::string::npos) << s.message();
  // A refused file has to keep its bytes; opening must not repair or rewrite something that is not
  // an index.
  EXPECT_EQ(ReadFile(P("junk.ndx")), std::string(1024, '\x7f'));
}

TEST_F(WorkAreasTest, NavigationInRecordOrder) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  // With no records both ends are true at once, and the record number is the count plus one, here
  // 1.
  EXPECT_TRUE(wa_.eof());
  EXPECT_TRUE(wa_.bof());
  EXPECT_EQ(wa_.RecNo(), 1);
  // Moving back in an empty table is not an error and leaves the pointer at the end.
  ASSERT_TRUE(wa_.Skip(-1).ok());
  EXPECT_TRUE(wa_.eof());
  for (const char* n : {"A", "B", "C"}) Add(n, "01", 1);
  EXPECT_EQ(wa_.RecCount(), 3);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(WalkBack(), (std::vector<int32_t>{1, 2, 3}));
  // Past the last record: the blank record after it.
  ASSERT_TRUE(wa_.Goto(3).ok());
  ASSERT_TRUE(wa_.Skip().ok());
  EXPECT_TRUE(wa_.eof());
  // The end position is the record count plus one: 3 + 1 = 4. Fields read there give blanks, zero
  // and an empty date rather than an error.
  EXPECT_EQ(wa_.RecNo(), 4);
  EXPECT_EQ(Text("NAME"), "        ");
  EXPECT_EQ(AsNumber(wa_.Field("N")), 0);
  EXPECT_TRUE(AsDate(wa_.Field("D")).empty());
  // One step back from the end lands on the last record, so the end counts as a position of its
  // own.
  ASSERT_TRUE(wa_.Skip(-1).ok());
  EXPECT_EQ(wa_.RecNo(), 3);
  ASSERT_TRUE(wa_.Goto(1).ok());
  ASSERT_TRUE(wa_.Skip(-1).ok());
  EXPECT_TRUE(wa_.bof());
  EXPECT_EQ(wa_.RecNo(), 1);
  // The bof flag takes up no step: from record 1 with bof set, moving by 2 reaches record 3.
  ASSERT_TRUE(wa_.Skip(2).ok());
  EXPECT_EQ(wa_.RecNo(), 3);
  // A number beyond the table is accepted and brought back to the end position, so RecNo gives 4
  // and not 9.
  ASSERT_TRUE(wa_.Goto(9).ok());
  EXPECT_TRUE(wa_.eof());
  EXPECT_EQ(wa_.RecNo(), 4);
  // Fields: full width, by name in any case, unknown ones NotFound.
  ASSERT_TRUE(wa_.Goto(2).ok());
  EXPECT_EQ(Text("name"), "B       ");
  Value v;
  EXPECT_TRUE(wa_.Get("NOSUCH", &v).IsNotFound());
  // Field has no status to return, so an unknown name shows as an empty variant, while Get reports
  // NotFound for the same name.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(wa_.Field("NOSUCH")));
  EXPECT_EQ(wa_.FieldIndex("grp"), 1);
  // By number: the same value; a number outside the table NotFound.
  ASSERT_TRUE(wa_.GetAt(wa_.FieldIndex("NAME"), &v).ok());
  EXPECT_EQ(AsString(v), "B       ");
  EXPECT_TRUE(wa_.GetAt(-1, &v).IsNotFound());
  // Six fields take the numbers 0 to 5, which makes 6 the first one outside.
  EXPECT_TRUE(wa_.GetAt(6, &v).IsNotFound());
  EXPECT_FALSE(wa_.Put("N", std::string("x")).ok());
  ASSERT_EQ(wa_.fields().size(), 6u);
  EXPECT_EQ(wa_.fields()[2].type, 'N');
}

TEST_F(WorkAreasTest, DeletedRecordsAreSeenLikeOthers) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("LIVE", "01", 1);
  Add("GONE", "01", 2);
  ASSERT_TRUE(wa_.Close().ok());
  std::string bytes = ReadFile(P("t.dbf"));
  // The 16-bit numbers at offsets 8 and 10 of a dbf header are the header length and the record
  // length. Records follow the header without gaps, so record r starts at hl + (r - 1) * rl.
  const size_t hl = runtime::GetU16(&bytes[8]), rl = runtime::GetU16(&bytes[10]);
  // The first byte of a record is its deletion flag. For record 2 that is at hl + rl, and an
  // asterisk marks it deleted. The table is closed around this edit so that the change is read
  // afresh.
  bytes[hl + rl] = '*';
  WriteFile(P("t.dbf"), bytes);
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  ASSERT_TRUE(wa_.CreateIndex(P("n"), "name").ok());
  // GONE sorts before LIVE, so record 2 comes first; the deleted record has its entry in the index
  // like the other.
  EXPECT_EQ(Walk(), (std::vector<int32_t>{2, 1}));
  ASSERT_TRUE(wa_.Seek(std::string("GONE")).ok());
  EXPECT_TRUE(wa_.found());
  EXPECT_TRUE(wa_.Deleted());
  Value d;
  ASSERT_TRUE(EvaluateText("DELETED()", wa_.context(), &d).ok());
  EXPECT_TRUE(AsLogical(d));
  ASSERT_TRUE(wa_.Goto(1).ok());
  EXPECT_FALSE(wa_.Deleted());
}

TEST_F(WorkAreasTest, ChangesReachTheFileWhenThePointerMoves) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("ONE", "01", 1);
  Add("TWO", "01", 2);
  // An append is on disk with its count at once.
  std::string bytes = ReadFile(P("t.dbf"));
  // The 32-bit number at offset 4 is the record count. The second record's fields may still be
  // pending here, but the count and the end mark must already be right.
  EXPECT_EQ(runtime::GetU32(&bytes[4]), 2u);
  EXPECT_EQ(bytes.back(), '\x1A');
  ASSERT_TRUE(wa_.Goto(1).ok());
  // Taken after Goto has written what was pending for record 2, so that only the next Put could
  // make the file differ.
  const std::string before = ReadFile(P("t.dbf"));
  ASSERT_TRUE(wa_.Put("NOTE", std::string("changed")).ok());
  EXPECT_EQ(ReadFile(P("t.dbf")), before);
  ASSERT_TRUE(wa_.Skip().ok());
  EXPECT_NE(ReadFile(P("t.dbf")).find("changed"), std::string::npos);
  ASSERT_TRUE(wa_.Put("NOTE", std::string("flushed")).ok());
  ASSERT_TRUE(wa_.Flush().ok());
  EXPECT_NE(ReadFile(P("t.dbf")).find("flushed"), std::string::npos);
  ASSERT_TRUE(wa_.Put("NOTE", std::string("closed")).ok());
  ASSERT_TRUE(wa_.Use(P("t")).ok());  // closes what was open
  EXPECT_NE(ReadFile(P("t.dbf")).find("closed"), std::string::npos);
  // Assigning at the end of file changes nothing.
  ASSERT_TRUE(wa_.Goto(99).ok());
  // The pointer is past the last record, so there is nothing to assign to: Put still returns ok,
  // but the value must never reach the file.
  ASSERT_TRUE(wa_.Put("NAME", std::string("GHOST")).ok());
  ASSERT_TRUE(wa_.Close().ok());
  EXPECT_EQ(ReadFile(P("t.dbf")).find("GHOST"), std::string::npos);
}

TEST_F(WorkAreasTest, SeekFollowsThePrefixAndExactRules) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("README", "02", 10, DateFromYmd(1993, 1, 15));
  Add("READ", "01", 2.5, DateFromYmd(1994, 2, 1));
  Add("ZIP", "01", 3, Date{});
  Add("README", "01", 7, DateFromYmd(1993, 1, 15));
  ASSERT_TRUE(wa_.CreateIndex(P("byname"), "name").ok());
  struct Case {
    const char* key;
    bool found;
    int32_t recno;
  };
  // In name order the records are READ (2), README (1), README (4), ZIP (3). A shorter key matches
  // as a prefix and stops at the first entry that begins with it, so R gives 2 and the empty key
  // gives the first entry. A miss goes to the end, 4 + 1 = 5; READX does not stop at the nearest
  // key, and case counts.
  const Case cases[] = {
      {"READ", true, 2},       {"README", true, 1},      {"README  XX", true, 1},  // cut to 8
      {"R", true, 2},          {"", true, 2},            {"READX", false, 5},
      {"ZZ", false, 5},        {"readme", false, 5},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(wa_.Seek(std::string(c.key)).ok());
    EXPECT_EQ(wa_.found(), c.found) << c.key;
    EXPECT_EQ(wa_.eof(), !c.found) << c.key;
    EXPECT_EQ(wa_.RecNo(), c.recno) << c.key;
  }
  ASSERT_TRUE(wa_.Seek(std::string("README")).ok());
  ASSERT_TRUE(wa_.Skip().ok());
  EXPECT_EQ(wa_.RecNo(), 4);  // equal keys in record order
  ASSERT_TRUE(wa_.CreateIndex(P("byn"), "n").ok());
  ASSERT_TRUE(wa_.Seek(2.5).ok());  // N 6 0 stored 2.5 as 3: numbers match exactly
  EXPECT_FALSE(wa_.found());
  // Records 2 and 3 both hold 3, one of them rounded from 2.5; the lower record number is found
  // first.
  ASSERT_TRUE(wa_.Seek(3.0).ok());
  EXPECT_TRUE(wa_.found());
  EXPECT_EQ(wa_.RecNo(), 2);
  ASSERT_TRUE(wa_.Seek(4.0).ok());
  EXPECT_FALSE(wa_.found());
  EXPECT_TRUE(wa_.eof());
  // The index is numeric, so a character key is refused with an error instead of being treated as
  // a key that is absent.
  EXPECT_FALSE(wa_.Seek(std::string("3")).ok());
  ASSERT_TRUE(wa_.CreateIndex(P("byd"), "d").ok());
  ASSERT_TRUE(wa_.Seek(DateFromYmd(1993, 1, 15)).ok());
  EXPECT_EQ(wa_.RecNo(), 1);
  // An empty date is a key that can be sought, and the walk below shows it ahead of the real
  // dates.
  ASSERT_TRUE(wa_.Seek(Date{}).ok());
  EXPECT_EQ(wa_.RecNo(), 3);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{3, 1, 4, 2}));
  ASSERT_TRUE(wa_.CloseIndexes().ok());
  // Without a controlling index a seek is an error, not a miss.
  EXPECT_FALSE(wa_.Seek(std::string("A")).ok());
}

TEST_F(WorkAreasTest, ChangingTheCurrentKeyKeepsThePosition) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  for (const char* n : {"B", "D", "F", "H"}) Add(n, "01", 0);
  ASSERT_TRUE(wa_.CreateIndex(P("byname"), "name").ok());
  ASSERT_TRUE(wa_.Seek(std::string("D")).ok());
  // The current record's entry moves while the pointer is on it. The order becomes B, F, G, H, and
  // the next step must start from G's new place, so it reaches H and not F, which followed the old
  // key D.
  ASSERT_TRUE(wa_.Put("NAME", std::string("G")).ok());  // moves between F and H
  ASSERT_TRUE(wa_.Skip().ok());
  EXPECT_EQ(Text("NAME"), Pad("H", 8));
  // Two steps back from H pass G and reach F, so the moved entry is met once, at its new place.
  ASSERT_TRUE(wa_.Skip(-2).ok());
  EXPECT_EQ(Text("NAME"), Pad("F", 8));
  ASSERT_TRUE(wa_.Put("NAME", std::string("A")).ok());  // to the top
  ASSERT_TRUE(wa_.Skip(-1).ok());
  EXPECT_TRUE(wa_.bof());
  EXPECT_EQ(Text("NAME"), Pad("A", 8));
  ASSERT_TRUE(wa_.Skip().ok());
  EXPECT_EQ(Text("NAME"), Pad("B", 8));
  // The final order is A (3), B (1), G (2), H (4).
  EXPECT_EQ(Walk(), (std::vector<int32_t>{3, 1, 2, 4}));
}

// A record changed while its index was not open is not where the index
// says: moving on from it is refused (naming the index) instead of guessed,
// for a plain and a unique index; walking from a synced cursor still works.
TEST_F(WorkAreasTest, AnIndexThatDisagreesWithTheTableIsReportedNotFollowed) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  for (const char* n : {"B", "D", "F", "H"}) Add(n, "01", 0);
  ASSERT_TRUE(wa_.CreateIndex(P("byname"), "name").ok());
  ASSERT_TRUE(wa_.CreateIndex(P("uname"), "name", nullptr, /*unique=*/true).ok());
  ASSERT_TRUE(wa_.Use(P("t")).ok());  // no index open now
  ASSERT_TRUE(wa_.Goto(2).ok());
  // Both index files still list record 2 under D, while the table now says A.
  ASSERT_TRUE(wa_.Put("NAME", std::string("A")).ok());
  for (const char* index : {"byname", "uname"}) {
    SCOPED_TRACE(index);
    ASSERT_TRUE(wa_.SetIndex({P(index)}).ok());
    // Goto places the pointer by record number, so the following Skip has to look up the record's
    // place in the index by its current key A, and no such entry exists.
    ASSERT_TRUE(wa_.Goto(2).ok());
    const Status s = wa_.Skip();
    EXPECT_TRUE(s.IsCorruption()) << s.ToString();
    EXPECT_NE(s.message().find("does not agree with"), std::string::npos) << s.ToString();
    // A walk that only follows the index ends, each entry once.
    EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 2, 3, 4}));
  }

  // An index of a longer table leads beyond this one's end: not taken for
  // the end of the walk.
  MakeTable("short");
  ASSERT_TRUE(wa_.Use(P("short")).ok());
  for (const char* n : {"B", "D"}) Add(n, "01", 0);
  ASSERT_TRUE(wa_.SetIndex({P("byname")}).ok());
  // Record 2 is D in both table and index, so the seek succeeds. The next entry, F, points to
  // record 3 of a table that has two records.
  ASSERT_TRUE(wa_.Seek(std::string("D")).ok());
  const Status skip = wa_.Skip();  // the walk's own step, from a synced cursor
  EXPECT_TRUE(skip.IsCorruption()) << skip.ToString();
  EXPECT_NE(skip.message().find("holds record 3 of a table of 2 records"), std::string::npos) << skip.ToString();
  const Status s = wa_.Seek(std::string("H"));
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.message().find("holds record 4 of a table of 2 records"), std::string::npos) << s.ToString();
}

TEST_F(WorkAreasTest, OnlyIndexesWhoseKeyChangedAreWritten) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  for (int i = 0; i < 50; ++i) Add("N" + std::to_string(i), "01", i);
  ASSERT_TRUE(wa_.CreateIndex(P("a"), "name").ok());
  ASSERT_TRUE(wa_.CreateIndex(P("b"), "grp+name").ok());
  ASSERT_TRUE(wa_.CreateIndex(P("c"), "n").ok());
  // All three indexes are opened together, so the flushes below could write to any of them; only
  // the snapshots tell which ones were written.
  ASSERT_TRUE(wa_.SetIndex({P("a"), P("b"), P("c")}).ok());
  auto snapshot = [&] {
    return std::vector<std::string>{ReadFile(P("a.ndx")), ReadFile(P("b.ndx")), ReadFile(P("c.ndx"))};
  };
  const auto before = snapshot();
  // Record 7 was added with i = 6, so putting 6.0 into N below stores the value it already has and
  // no key changes.
  ASSERT_TRUE(wa_.Goto(7).ok());
  ASSERT_TRUE(wa_.Put("NOTE", std::string("no key")).ok());
  ASSERT_TRUE(wa_.Put("N", 6.0).ok());  // unchanged
  ASSERT_TRUE(wa_.Flush().ok());
  EXPECT_TRUE(snapshot() == before);
  // Only the key of b, grp+name, uses GRP, so a and c must stay the same byte for byte.
  ASSERT_TRUE(wa_.Put("GRP", std::string("02")).ok());
  ASSERT_TRUE(wa_.Flush().ok());
  const auto after = snapshot();
  EXPECT_TRUE(after[0] == before[0]);
  EXPECT_TRUE(after[1] != before[1]);
  EXPECT_TRUE(after[2] == before[2]);
}

TEST_F(WorkAreasTest, CreateIndexCallsTheEvaluatorOncePerRecordInOrder) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("CC", "01", 3);
  Add("AA", "02", 1);
  Add("BB", "01", 2);
  std::vector<int32_t> calls;
  // The evaluator is told the record number but reads the fields through wa_, which works only
  // because the build moves the pointer to each record before calling it.
  KeyEvaluator eval = [&](int32_t recno, Value* key, std::string*) {
    calls.push_back(recno);
    EXPECT_EQ(wa_.RecNo(), recno);  // the record is current while its key is computed
    *key = AsString(wa_.Field("GRP")) + AsString(wa_.Field("NAME"));
    return true;
  };
  ASSERT_TRUE(wa_.CreateIndex(P("g"), "(GRP+NAME)", eval).ok());
  EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3}));
  // The keys are 01CC, 02AA and 01BB for records 1 to 3, which sorts them as 3, 1, 2.
  EXPECT_EQ(Walk(), (std::vector<int32_t>{3, 1, 2}));
  EXPECT_EQ(wa_.RecNo(), 4);
  std::unique_ptr<ndx::NdxFile> f;
  ASSERT_TRUE(ndx::NdxFile::Open(PosixEnv(), P("g.ndx"), &f).ok());
  // The expression is kept exactly as given, parentheses included. The evaluator is gone after the
  // build, so later appends depend on this text.
  EXPECT_EQ(f->key_expression(), "(GRP+NAME)");
  // The width comes from the computed keys: 2 characters of GRP plus 8 of NAME.
  EXPECT_EQ(f->key_length(), 10);
  f.reset();
  // The stored text keeps the index current afterwards.
  Add("AA", "00", 0);
  EXPECT_EQ(Walk(), (std::vector<int32_t>{4, 3, 1, 2}));

  // A failed build leaves the old file and says why.
  ASSERT_TRUE(wa_.Flush().ok());
  // Read after the flush, so the entry for record 4 is already in it and a later difference can
  // only come from one of the failed builds.
  const std::string old = ReadFile(P("g.ndx"));
  // Fails on the second record, when one key has already been accepted, so the build is stopped
  // partway and not at its start.
  KeyEvaluator failing = [](int32_t recno, Value* key, std::string* err) {
    if (recno == 2) {
      *err = "stopped";
      return false;
    }
    *key = std::string("x");
    return true;
  };
  Status s = wa_.CreateIndex(P("g"), "name", failing);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("stopped"), std::string::npos) << s.message();
  EXPECT_TRUE(ReadFile(P("g.ndx")) == old);
  s = wa_.CreateIndex(P("g"), "name+", nullptr);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(ReadFile(P("g.ndx")) == old);
  // This text compiles, unlike the one before, and is refused for the type of its value.
  s = wa_.CreateIndex(P("g"), "ok", nullptr);  // a logical key
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(ReadFile(P("g.ndx")) == old);
}

TEST_F(WorkAreasTest, AHookBeforeEachKeyLeavesTheEnginesKeysAndCanStopTheBuild) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("CC", "01", 3);
  Add("aa", "02", 1);
  Add("BB", "01", 2);
  Add("AB", "00", 4);
  // Keys taken straight from the record bytes, and ones the expression gives.
  for (const char* key : {"(grp+UPPER(name))", "(TRIM(name)+grp)", "(n)"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(wa_.CreateIndex(P("plain"), key).ok());
    std::vector<int32_t> calls;
    // Unlike a KeyEvaluator, a hook supplies no key: it is called with the record number before
    // the engine computes the key, and returning false ends the build.
    RecordHook hook = [&](int32_t recno, std::string*) {
      calls.push_back(recno);
      return true;
    };
    ASSERT_TRUE(wa_.CreateIndex(P("hooked"), key, false, hook).ok());
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3, 4}));
    // Equal bytes mean that the hook changed neither the keys nor their order nor the header.
    EXPECT_TRUE(ReadFile(P("hooked.ndx")) == ReadFile(P("plain.ndx")));
    EXPECT_EQ(Walk().size(), 4u);  // the new index controls the order

    // A hook that fails stops the build and leaves the file as it was.
    const std::string old = ReadFile(P("hooked.ndx"));
    calls.clear();
    RecordHook failing = [&](int32_t recno, std::string* err) {
      calls.push_back(recno);
      if (recno < 3) return true;
      *err = "interrupted";
      return false;
    };
    Status s = wa_.CreateIndex(P("hooked"), key, false, failing);
    EXPECT_FALSE(s.ok());
    // The hook's own text is passed on, prefixed with the path of the index being built.
    EXPECT_EQ(s.message(), P("hooked.ndx") + ": interrupted");
    // The hook refuses record 3, so it is called for 1, 2 and 3 but not for 4.
    EXPECT_EQ(calls, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_TRUE(ReadFile(P("hooked.ndx")) == old);
    EXPECT_FALSE(quorvel::testing::FileExists(P("hooked.ndx.tmp")));
    // None of the three keys sorts these records as 1, 2, 3, 4, so this result shows plain record
    // order: the failed build has left no index controlling.
    EXPECT_EQ(Walk(), (std::vector<int32_t>{1, 2, 3, 4}));  // no index open
  }
}

TEST_F(WorkAreasTest, AnEmptyTableGetsTheKeyWidthOfItsBlankRecord) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  ASSERT_TRUE(wa_.CreateIndex(P("e"), "grp+name").ok());
  ASSERT_TRUE(wa_.CreateIndex(P("d"), "DTOS(d)").ok());
  ASSERT_TRUE(wa_.CreateIndex(P("n"), "n").ok());
  // With no record to measure, the width comes from evaluating the key on the blank record: 2 + 8
  // = 10 for grp+name and 8 for the text of a date. A numeric key takes 8 bytes whatever the
  // field's width.
  for (auto [file, len] : {std::pair{"e.ndx", 10}, {"d.ndx", 8}, {"n.ndx", 8}}) {
    std::unique_ptr<ndx::NdxFile> f;
    ASSERT_TRUE(ndx::NdxFile::Open(PosixEnv(), P(file), &f).ok());
    EXPECT_EQ(f->key_length(), len) << file;
  }
  EXPECT_TRUE(wa_.eof());
  ASSERT_TRUE(wa_.SetIndex({P("e"), P("d")}).ok());
  Add("X", "01", 1, DateFromYmd(2001, 2, 3));
  EXPECT_EQ(Walk(), std::vector<int32_t>{1});
}

// Builds each index twice, once letting the engine choose how to get the keys and once forcing the
// compiled expression through an evaluator, then compares the files. Odd contents matter because a
// key read straight from the bytes must agree with the expression there too.
TEST_F(WorkAreasTest, KeysFromTheRecordBytesEqualTheExpressionsValues) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("readme", "01", -12, DateFromYmd(1993, 1, 15));
  // The literal is split because B and e are hex digits and would otherwise be read as part of the
  // escape.
  Add("\x81" "Ber", "ab", 0, Date{});
  Add("Zip", "01", 1e9, DateFromYmd(2026, 12, 31));  // N 6: asterisks, read as 0
  Add("", "", 5, DateFromYmd(1980, 1, 1));
  Add("README", "00", 3, DateFromYmd(1993, 1, 16));
  // Dates no program should store but some do, the calendar's edges, and a
  // run of equal dates.
  const std::vector<std::string> odd = {"19931301", "abcdefgh", "00000101", "19930229", "20000229",
                                        "19000229", "19930100", "19931231", "19931231", "1993123 "};
  // Five records exist already and the first two odd dates go into records 4 and 5, so only the
  // other eight need new records, which makes 13 in all.
  for (size_t i = 2; i < odd.size(); ++i) Add("odd" + std::to_string(i), "02", static_cast<double>(i));
  ASSERT_TRUE(wa_.Close().ok());
  std::string bytes = ReadFile(P("t.dbf"));
  // D starts after the deletion flag, NAME, GRP and N: 1 + 8 + 2 + 6 = 17 bytes into the record.
  const size_t hl = runtime::GetU16(&bytes[8]), rl = runtime::GetU16(&bytes[10]), d_at = 1 + 8 + 2 + 6;
  // Overwrites D from record 4 on, since 3 + i counts from zero. Each text has 8 characters, so no
  // later byte shifts. The bytes are patched directly because Put takes a Date and could not store
  // texts such as abcdefgh.
  for (size_t i = 0; i < odd.size(); ++i) bytes.replace(hl + (3 + i) * rl + d_at, 8, odd[i]);
  WriteFile(P("t.dbf"), bytes);
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  for (const char* expr : {"name", "(NAME)", "grp+name", " ( grp + name ) ", "UPPER(name)", "DTOS(d)",
                           "grp+DTOS(d)+UPPER(name)", "n", "d", "((d))", "upper( Name )+grp", "name+grp",
                           "name+grp+note", "DTOS(d)+DTOS(d)", "(grp)+(UPPER((name)))"}) {
    std::shared_ptr<const Expr> compiled;
    ASSERT_TRUE(Compile(expr, &compiled).ok()) << expr;
    KeyEvaluator through_expression = [&](int32_t, Value* key, std::string* err) {
      return compiled->Eval(wa_.context(), key, err);
    };
    ASSERT_TRUE(wa_.CreateIndex(P("fast"), expr).ok()) << expr;
    ASSERT_TRUE(wa_.CreateIndex(P("slow"), expr, through_expression).ok()) << expr;
    EXPECT_TRUE(ReadFile(P("fast.ndx")) == ReadFile(P("slow.ndx"))) << expr;
  }
}

TEST_F(WorkAreasTest, ABuildReadingTheTableInBlocksSeesEveryRecordOnce) {
  // Records 31 bytes long: 50,000 of them span more than one read block.
  ASSERT_TRUE(CreateTable(PosixEnv(), P("big"), {{"K", 'C', 30, 0}}).ok());
  constexpr uint32_t kCount = 50000;
  std::string bytes = ReadFile(P("big.dbf"));
  const size_t hl = runtime::GetU16(&bytes[8]);
  // Cuts everything after the header, including the end mark, which is added again behind the new
  // records.
  bytes.resize(hl);
  std::mt19937 rng(7);
  // The leading blank is the deletion flag of a live record and the other 30 characters are K, 31
  // in all. Only 1000 different keys are spread over 50,000 records, so many are equal and their
  // order by record number is compared as well.
  for (uint32_t r = 1; r <= kCount; ++r) bytes += Pad(" key" + std::to_string(rng() % 1000), 31);
  bytes += dbf::kEndMark;
  // The records were added behind the engine's back, so the count in the header has to be set by
  // hand.
  runtime::PutU32(&bytes[4], kCount);
  WriteFile(P("big.dbf"), bytes);
  ASSERT_TRUE(wa_.Use(P("big")).ok());
  int32_t next = 1;
  // The counter goes up on each call, so a record that is skipped, repeated or out of order sets
  // the error text, and a text that is not empty stops the build. After a full run it stands one
  // past the last record, at 50,001.
  RecordHook in_order = [&](int32_t recno, std::string* err) {
    if (recno != next++) *err = "record " + std::to_string(recno) + " out of order";
    return err->empty();
  };
  ASSERT_TRUE(wa_.CreateIndex(P("fast"), "k", false, in_order).ok());
  EXPECT_EQ(next, static_cast<int32_t>(kCount) + 1);
  std::shared_ptr<const Expr> compiled;
  ASSERT_TRUE(Compile("k", &compiled).ok());
  KeyEvaluator through_expression = [&](int32_t, Value* key, std::string* err) {
    return compiled->Eval(wa_.context(), key, err);
  };
  ASSERT_TRUE(wa_.CreateIndex(P("slow"), "k", through_expression).ok());
  EXPECT_TRUE(ReadFile(P("fast.ndx")) == ReadFile(P("slow.ndx")));
}

TEST_F(WorkAreasTest, StoredKeyTextsAreCompiledAndCheckedOnOpen) {
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("B", "01", 1);
  Add("A", "01", 2);
  struct Case {
    const char* expr;
    bool opens;
  };
  // The refused texts fail in different ways: one does not parse, one names a field the table
  // lacks and one calls an unknown function.
  const Case cases[] = {{"NAME", true},     {"(name)", true},          {"UPPER(NAME)", true},
                        {"name+(", false}, {"NOSUCHFIELD", false},     {"NOFUNC(name)", false}};
  for (const Case& c : cases) {
    // The builder takes the key text as it is, so a well-formed index can carry an expression that
    // cannot be used; that has to come out when the index is opened.
    ndx::NdxBuilder b(PosixEnv(), P("k.ndx"), c.expr, ndx::KeyType::kCharacter, 8, false);
    b.Add(ndx::EncodeCharKey("B", 8), 1);
    b.Add(ndx::EncodeCharKey("A", 8), 2);
    ASSERT_TRUE(b.Finish().ok());
    Status s = wa_.SetIndex({P("k")});
    EXPECT_EQ(s.ok(), c.opens) << c.expr << ": " << s.ToString();
    if (!s.ok()) {
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the file name.
      EXPECT_EQ(s.message().rfind(P("k.ndx") + ":", 0), 0u) << s.message();
    }
  }
}

TEST_F(WorkAreasTest, TheContextShowsTheCurrentRecord) {
  MakeTable();
  MakeTable("u");
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  Add("HELLO", "07", 42, DateFromYmd(1999, 12, 31));
  const EvalContext& ctx = wa_.context();
  EXPECT_EQ(ctx.FieldIndex("GRP"), 1);
  EXPECT_EQ(ctx.RecNo(), 1);
  Value v;
  // The parts are HELLO, 07, 42 right-aligned in four places and 19991231.
  ASSERT_TRUE(EvaluateText("TRIM(name)+grp+STR(n,4)+DTOS(d)", ctx, &v).ok());
  EXPECT_EQ(AsString(v), "HELLO07  4219991231");
  // Read into a Value that held a longer text, and appended in place.
  v = std::string(40, 'x');
  ctx.ReadField(0, &v);
  EXPECT_EQ(AsString(v), "HELLO   ");
  ctx.ReadField(2, &v);
  EXPECT_EQ(AsNumber(v), 42.0);
  std::string line = "[";
  Value other;
  // Field 4, NOTE, is character data, so its ten blanks go onto the line and the result is true.
  // Field 3 is a date: the result is false, the line stays as it was and the value arrives in
  // other.
  EXPECT_TRUE(ctx.AppendFieldText(4, &line, &other));
  EXPECT_FALSE(ctx.AppendFieldText(3, &line, &other));
  EXPECT_EQ(line, "[" + Pad("", 10));
  EXPECT_TRUE(std::get<Date>(other) == DateFromYmd(1999, 12, 31));
  const void* id = ctx.LayoutId();
  wa_.Select(2);
  ASSERT_TRUE(wa_.Use(P("u")).ok());
  // Both tables have the same fields, yet the ids differ, so an id taken for one open table must
  // not be used for the other.
  EXPECT_NE(wa_.context().LayoutId(), id);
  EXPECT_EQ(wa_.selected(), 2);
  ASSERT_TRUE(wa_.CloseAll().ok());
  // Closing everything also selects area 1 again.
  EXPECT_EQ(wa_.selected(), 1);
  EXPECT_FALSE(wa_.used());
}

// The model: each record's fields, and each index's key as the test computes it.
struct ModelRecord {
  // The defaults are what a freshly appended record holds. Some appends below leave fields
  // unassigned, and the model must then still give the blank key.
  std::string name = Pad("", 8), grp = Pad("", 2), note;
  int n = 0;
  Date d;
};

// Pairs a key expression with a separate computation of the same key. One half of the pair is the
// same for every record of a case, 0.0 or an empty text, so the other half alone decides the
// order.
struct IndexCase {
  const char* file;
  const char* key;
  // Sort key of a record: character bytes, or a number as text that sorts.
  std::function<std::pair<double, std::string>(const ModelRecord&)> of;
};

TEST_F(WorkAreasTest, EightIndexesStayCurrentThroughAppendsAndChanges) {
  // Changes ASCII letters only; bytes from 0x80 up stay as they are, and UPPER in the key
  // expression has to do the same to agree with the model.
  auto upper = [](std::string s) {
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return s;
  };
  const std::vector<IndexCase> cases = {
      {"i1", "grp+name", [](const ModelRecord& r) { return std::pair{0.0, r.grp + r.name}; }},
      {"i2", "name", [](const ModelRecord& r) { return std::pair{0.0, r.name}; }},
      {"i3", "n", [](const ModelRecord& r) { return std::pair{static_cast<double>(r.n), std::string()}; }},
      {"i4", "DTOS(d)", [](const ModelRecord& r) { return std::pair{0.0, Dtos(r.d)}; }},
      {"i5", "UPPER(name)", [&](const ModelRecord& r) { return std::pair{0.0, upper(r.name)}; }},
      {"i6", "(GRP)", [](const ModelRecord& r) { return std::pair{0.0, r.grp}; }},
      {"i7", "d", [](const ModelRecord& r) { return std::pair{static_cast<double>(r.d.jdn), std::string()}; }},
      // Through the compiled expression rather than straight from the record.
      {"i8", "LEFT(name,3)+grp", [](const ModelRecord& r) { return std::pair{0.0, r.name.substr(0, 3) + r.grp}; }},
  };
  MakeTable();
  ASSERT_TRUE(wa_.Use(P("t")).ok());
  std::vector<ModelRecord> model;
  // The fixed seed makes each run perform the same operations, so a failure can be repeated.
  std::mt19937 rng(20260314);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // The name with high bytes checks that keys compare as unsigned bytes, as std::string does in
  // the model: it must sort after the ASCII names.
  const std::vector<std::string> names = {"alpha", "Beta", "GAMMA", "delta", "\x80\xe9t\xe9", "zulu", "a"};
  auto random_name = [&] { return Pad(names[pick(7)] + std::to_string(pick(40)), 8).substr(0, 8); };
  // Twelve values over well over a thousand records give long runs of equal keys. They sort as
  // text, so 10 comes before 2.
  auto random_grp = [&] { return Pad(std::to_string(pick(12)), 2); };
  // One date in five is empty; days stop at 28 so that each month accepts them.
  auto random_date = [&] { return pick(5) == 0 ? Date{} : DateFromYmd(1990 + pick(30), 1 + pick(12), 1 + pick(28)); };
  // Writes the same random value to the model and to the current record. The caller must have the
  // pointer on the record that r stands for, or the two drift apart.
  auto put_field = [&](ModelRecord& r, int which) {
    switch (which) {
      case 0: r.name = random_name(); ASSERT_TRUE(wa_.Put("NAME", r.name).ok()); break;
      case 1: r.grp = random_grp(); ASSERT_TRUE(wa_.Put("GRP", r.grp).ok()); break;
      case 2: r.n = pick(2000) - 1000; ASSERT_TRUE(wa_.Put("N", static_cast<double>(r.n)).ok()); break;
      case 3: r.d = random_date(); ASSERT_TRUE(wa_.Put("D", r.d).ok()); break;
      default: ASSERT_TRUE(wa_.Put("NOTE", std::string("note") + std::to_string(pick(9))).ok()); break;
    }
  };
  // Some records before the build, the rest through the open indexes.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(wa_.Append().ok());
    model.emplace_back();
    // Sets the four fields that the keys use; NOTE is in no key.
    for (int f = 0; f < 4; ++f) put_field(model.back(), f);
  }
  std::vector<std::string> files;
  for (const IndexCase& c : cases) {
    ASSERT_TRUE(wa_.CreateIndex(P(c.file), c.key).ok()) << c.key;
    files.push_back(P(c.file));
  }
  // Opens all eight together, with the first, grp+name, controlling the moves below.
  ASSERT_TRUE(wa_.SetIndex(files).ok());
  for (int op = 0; op < 3000; ++op) {
    // Four in ten operations append, three change a record reached by number, and three change one
    // reached by a step through the controlling order.
    const int kind = pick(10);
    if (kind < 4) {
      ASSERT_TRUE(wa_.Append().ok());
      model.emplace_back();
      for (int f = 0; f < 5; ++f) {
        // Leaves each field blank one time in three, so blank keys enter the indexes too.
        if (pick(3) != 0) put_field(model.back(), f);
      }
    } else {
      const int r = 1 + pick(static_cast<int>(model.size()));
      if (kind < 7) {
        ASSERT_TRUE(wa_.Goto(r).ok());
      } else {
        // Land on it through the controlling order, then change its key.
        ASSERT_TRUE(wa_.Goto(r).ok());
        ASSERT_TRUE(wa_.Skip(pick(3) - 1).ok());
        // At the end of file there is no record to change, and after a step back from the first
        // one the round is simply passed over.
        if (wa_.eof() || wa_.bof()) continue;
      }
      // The record is taken from RecNo and not from r, because the Skip may have moved to a
      // neighbour. Record numbers start at 1 and the model at 0.
      put_field(model[static_cast<size_t>(wa_.RecNo() - 1)], pick(5));
      // Sometimes steps on at once, so that the change is written and the position found again
      // from the new key; otherwise it stays pending until a later operation moves the pointer.
      if (pick(4) == 0) {
        ASSERT_TRUE(wa_.Skip(pick(2) == 0 ? 1 : -1).ok());
      }
    }
  }
  // Sorting pairs of key and record number puts equal keys in record order, which is the order the
  // indexes must give.
  auto expected = [&](const IndexCase& c) {
    std::vector<std::pair<std::pair<double, std::string>, int32_t>> keys;
    for (size_t i = 0; i < model.size(); ++i) keys.push_back({c.of(model[i]), static_cast<int32_t>(i + 1)});
    std::sort(keys.begin(), keys.end());
    std::vector<int32_t> out;
    for (const auto& k : keys) out.push_back(k.second);
    return out;
  };
  // The first round reads the state left by the changes, the second what was closed and opened
  // again from disk.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Rotates the list so that index i comes first and controls the order, while the other seven
      // stay open behind it: for i = 2 the order is i3 to i8, then i1, i2.
      std::vector<std::string> order(files.begin() + static_cast<long>(i), files.end());
      order.insert(order.end(), files.begin(), files.begin() + static_cast<long>(i));
      ASSERT_TRUE(wa_.SetIndex(order).ok());
      const auto want = expected(cases[i]);
      ASSERT_EQ(Walk(), want) << cases[i].key << " round " << round;
      ASSERT_EQ(WalkBack(), want) << cases[i].key << " round " << round;
    }
    // Everything reached the files.
    ASSERT_TRUE(wa_.Close().ok());
    ASSERT_TRUE(wa_.Use(P("t")).ok());
    ASSERT_EQ(wa_.RecCount(), static_cast<int32_t>(model.size()));
  }
}

}  // namespace
}  // namespace quorvel::runtime
