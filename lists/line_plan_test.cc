// The list line plans against the general evaluator: for every template
// and every record of a table of awkward field bytes, the same text, or
// the same failure.
#include "lists/line_plan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "lists/list_text.h"
#include "platform/mem_env.h"

namespace quorvel::lists {
namespace {

using runtime::Value;

std::shared_ptr<const runtime::Expr> Compiled(std::string_view text) {
  std::shared_ptr<const runtime::Expr> e;
  EXPECT_TRUE(runtime::Compile(text, &e).ok()) << text;
  return e;
}

// The evaluator's line as the list takes it: a result that is not text
// gives no bytes.
bool GeneralLine(const runtime::Expr& e, const runtime::WorkAreas& wa, std::string* out, std::string* err) {
  Value v;
  if (!e.Eval(wa.context(), &v, err)) return false;
  if (const auto* s = std::get_if<std::string>(&v)) *out = *s;
  return true;
}

class LinePlanTest : public ::testing::Test {
 protected:
  LinePlanTest() : wa_(&env_, nullptr, &names_) {}
  ~LinePlanTest() override { (void)wa_.CloseAll(); }

  // A catalogue whose records hold, field by field, the bytes given (a
  // field not named is blank): written through the table's bytes, as
  // another program might have left them.
  void MakeCatalog(const std::vector<std::vector<std::pair<std::string, std::string>>>& records) {
    ASSERT_TRUE(runtime::CreateTable(&env_, "CAT", dispatch::CatalogFields()).ok());
    ASSERT_TRUE(wa_.Use("CAT").ok());
    for (size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(wa_.Append().ok());
    ASSERT_TRUE(wa_.Close().ok());
    std::string& bytes = env_.bytes("CAT.DBF");
    const size_t header = static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8;
    const size_t rl = static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8;
    ASSERT_TRUE(wa_.Use("CAT").ok());
    for (size_t r = 0; r < records.size(); ++r) {
      for (const auto& [name, text] : records[r]) {
        const int f = wa_.FieldIndex(name);
        ASSERT_GE(f, 0) << name;
        char type;
        int offset, length;
        ASSERT_TRUE(wa_.FieldPlace(f, &type, &offset, &length));
        std::string v = text;
        v.resize(static_cast<size_t>(length), ' ');
        std::memcpy(&bytes[header + r * rl + static_cast<size_t>(offset)], v.data(), v.size());
      }
    }
    ASSERT_TRUE(wa_.Close().ok());
    ASSERT_TRUE(wa_.Use("CAT").ok());
  }

  // Every record of the table through plan and evaluator alike, and
  // through a copy of the plan from the bytes alone, which gives the same
  // line or none. Returns how many lines the copy gave.
  int ExpectSameLines(LinePlan* plan) {
    LinePlan from_bytes = *plan;
    const bool prepared = from_bytes.PrepareBytes(wa_);
    EXPECT_TRUE(wa_.GoTop().ok());
    int recno = 0, bytes_lines = 0;
    while (!wa_.eof()) {
      ++recno;
      std::string want, want_err, got = "kept:", got_err;
      const bool want_ok = GeneralLine(plan->general(), wa_, &want, &want_err);
      const bool got_ok = plan->Append(wa_, &got, &got_err);
      EXPECT_EQ(want_ok, got_ok) << plan->general().text() << " record " << recno;
      if (want_ok) {
        EXPECT_EQ("kept:" + want, got) << plan->general().text() << " record " << recno;
      } else {
        EXPECT_EQ(want_err, got_err) << plan->general().text() << " record " << recno;
        EXPECT_EQ("kept:", got) << "a failed line leaves the buffer as it was";
      }
      std::string bytes = "kept:";
      if (prepared && from_bytes.AppendBytes(wa_.RecordBytes(), &bytes)) {
        ++bytes_lines;
        EXPECT_TRUE(want_ok) << plan->general().text() << " record " << recno;
        EXPECT_EQ("kept:" + want, bytes) << plan->general().text() << " record " << recno;
      } else {
        EXPECT_EQ("kept:", bytes) << "a line refused leaves the buffer as it was";
      }
      EXPECT_TRUE(wa_.Skip(1).ok());
    }
    return bytes_lines;
  }

  runtime::MemEnv env_;
  runtime::ScopeChain names_;
  runtime::WorkAreas wa_;
};

TEST_F(LinePlanTest, SameLinesAsTheEvaluatorOverAwkwardRecords) {
  // SIZE is N 10: its texts are right-aligned as writers store them, and
  // some as no writer should.
  auto n = [](std::string text) { return std::string(text.size() < 10 ? 10 - text.size() : 0, ' ') + text; };
  MakeCatalog({
      {{"AREA_NO", "005"}, {"AREALVL", "01"}, {"FILE_NAME", "PKZ204G.EXE"}, {"SIZE", n("202574")},
       {"DESCRIP", "Archiver, the latest      "}},
      // Blank name and description; too wide for STR(size,8); no size at all.
      {{"AREA_NO", "005"}, {"SIZE", n("123456789")}},
      {{"AREA_NO", "005"}, {"FILE_NAME", "A.B"}, {"SIZE", ""}},
      // Signs, zeros, points, inner blanks, stray bytes, asterisks of an overflow.
      {{"SIZE", n("-0")}, {"DESCRIP", "   leading blanks"}},
      {{"SIZE", n("-1234")}},
      {{"SIZE", n("-1234567")}},
      {{"SIZE", n("+77")}},
      {{"SIZE", n("0000012")}},
      {{"SIZE", n("-000")}},
      {{"SIZE", "9999999999"}},
      {{"SIZE", n("12.50")}},
      {{"SIZE", n("1 2")}},
      {{"SIZE", "    77    "}},
      {{"SIZE", n("**********")}},
      {{"SIZE", n("x")}},
      {{"SIZE", n("-")}},
      {{"SIZE", std::string("\0\0      42", 10)}},
      // STR(size,8) a word at a time: eight digits, a leading zero, a sign
      // or a digit before the last 8 bytes, bytes with the high bit set.
      {{"SIZE", n("12345678")}, {"DESCRIP", "exactly sixteen."}},
      {{"SIZE", n("01234567")}, {"DESCRIP", "blanks after eight        "}},
      {{"SIZE", n("-1234567")}},
      {{"SIZE", n("-12345678")}},
      {{"SIZE", n("123456789")}},
      {{"SIZE", n("0")}},
      {{"SIZE", n("7")}},
      {{"SIZE", n("-7")}},
      {{"SIZE", n("-07")}},
      {{"SIZE", "      \xb9\x31"}},
      {{"SIZE", " 1      2"}},
      {{"SIZE", "1      2  "}},
      {{"SIZE", "-      12"}},
      {{"SIZE", "  12-3456"}},
      {{"SIZE", "  - 12345"}},
      // A NUL inside a C field stays in the text (the list line ends there).
      {{"FILE_NAME", std::string("AB\0CD.ZIP", 9)}, {"DESCRIP", "tail  "}},
      {{"DESCRIP", std::string(45, 'x')}},
  });
  names_.Create("DATLINE", std::string("03-05-93"));
  names_.Create("NUMBER", 12.0);
  names_.Create("PADDED", std::string("pad   "));
  // Named values of every size the short copies take differently.
  names_.Create("MIDDLE", std::string("twenty-six bytes of text  "));
  names_.Create("WIDE", std::string("a named value of forty bytes, and blanks     "));
  names_.Create("ONE", std::string("1"));
  names_.Create("NONE", std::string());
  const Value* datline = names_.Find("DATLINE");

  const std::vector<std::string> templates = {
      std::string(kMasterDetailText),
      std::string(kAreaDetailText),
      // Shapes the plan takes, written otherwise.
      "FILE_NAME + ' ' + STR( size ) + \"|\" + rtrim(Descrip)",
      "STR(size,12,2)+STR(size,3)+STR(size,8,0)",
      "STR(size,9)+'|'+STR(size,8)+'|'+STR(size,7)+STR(size,10)+'||'",
      "'a'+'b'+file_name+'c'+'d'",
      "'a literal longer than the blocks the short pieces are copied in: '+trim(descrip)+'!'",
      "trim(padded)+padded+datline",
      "middle+'|'+trim(middle)+'|'+wide+'|'+trim(wide)+one+none+trim(none)+'|'",
      "'only a literal'",
      "descrip",
      // Shapes it leaves to the evaluator, and failures.
      "number+'x'",
      "'x'+number",
      "descrip+size",
      "STR(descrip,8,0)",
      "STR(number,5)",
      "TRIM(number)",
      "nosuchname+'x'",
      "'&padded'+file_name",
      "UPPER(file_name)+' '+descrip",
      "file_name-descrip",
      "STR(size,8.5,0)",
      std::string(kSubheadingText),
  };
  for (const std::string& t : templates) {
    LinePlan plan(t, Compiled(t));
    plan.BindName("DATLINE", datline);
    const int from_bytes = ExpectSameLines(&plan);
    // The list's own lines come from the bytes, but for the records whose
    // size the short way cannot read.
    if (t == kMasterDetailText || t == kAreaDetailText) {
      EXPECT_GE(from_bytes, 15) << t;
    }
  }
  // A name bound to nothing is the engine's to look up: not from the bytes.
  LinePlan unbound(kAreaDetailText, Compiled(kAreaDetailText));
  EXPECT_FALSE(unbound.PrepareBytes(wa_));
  LinePlan bound(kAreaDetailText, Compiled(kAreaDetailText));
  bound.BindName("DATLINE", datline);
  EXPECT_TRUE(bound.PrepareBytes(wa_));
  // The list templates themselves take the short way.
  EXPECT_TRUE(LinePlan(kMasterDetailText, Compiled(kMasterDetailText)).planned());
  EXPECT_TRUE(LinePlan(kAreaDetailText, Compiled(kAreaDetailText)).planned());
  EXPECT_FALSE(LinePlan("'&padded'+file_name", Compiled("'&padded'+file_name")).planned());
}

TEST_F(LinePlanTest, NamedValuesAreReadAtEachLine) {
  MakeCatalog({{{"FILE_NAME", "ONE.ZIP"}}});
  names_.Create("DATLINE", std::string("Off-Line"));
  LinePlan bound(kAreaDetailText, Compiled(kAreaDetailText));
  bound.BindName("datline", names_.Find("DATLINE"));
  LinePlan looked_up(kAreaDetailText, Compiled(kAreaDetailText));
  ExpectSameLines(&bound);
  ExpectSameLines(&looked_up);
  // Changed between lines, and then no longer text.
  *names_.Find("DATLINE") = std::string("12-31-99");
  ExpectSameLines(&bound);
  ExpectSameLines(&looked_up);
  *names_.Find("DATLINE") = 5.0;
  ExpectSameLines(&bound);
  ExpectSameLines(&looked_up);
}

TEST_F(LinePlanTest, ALineLongerThanAStringIsTheEvaluatorsError) {
  MakeCatalog({{{"FILE_NAME", "ONE.ZIP"}}});
  names_.Create("BIG", std::string(65530, 'b'));
  const std::string t = "big+file_name";
  LinePlan plan(t, Compiled(t));
  ASSERT_TRUE(plan.planned());
  ExpectSameLines(&plan);
  std::string out, err;
  EXPECT_FALSE(plan.Append(wa_, &out, &err));
}

}  // namespace
}  // namespace quorvel::lists
