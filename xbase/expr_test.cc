// Expressions over a small fake record: the stored key texts, the list line
// templates, operators, functions, "&name" substitution, blocks and errors.
#include "xbase/expr.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/clock.h"
#include "xbase/named_values.h"

namespace quorvel::runtime {
namespace {

// The named values the test's contexts see, as a run's would.
ScopeChain& Names() {
  // One chain for the whole test program, made on first use. Tests that create values therefore
  // open a ScopeGuard first, so that they work in a scope of their own.
  static ScopeChain chain;
  return chain;
}
// Ties NestedScope to the shared chain, so that a test needs just one local variable to get its
// own scope.
class ScopeGuard : public NestedScope {
 public:
  ScopeGuard() : NestedScope(&Names()) {}
};
void CreateValue(std::string_view name, Value v) { Names().Create(name, std::move(v)); }
// The pointer allows writing: one test evaluates an expression straight into the named value it
// reads.
Value* FindValue(std::string_view name) { return Names().Find(name); }
Scope* CurrentScope() { return Names().current(); }

// Brings a text to its field's full width. resize would also cut a longer text, so width must not
// be below the length.
std::string Pad(std::string s, size_t width) {
  s.resize(width, ' ');
  return s;
}

// A record: fields by upper-case name, C fields at full width.
class FakeRecord : public EvalContext {
 public:
  // With cacheable false the record gives no layout id, which makes a compiled name ask for its
  // field number again on each evaluation.
  FakeRecord(std::vector<std::pair<std::string, Value>> fields, bool cacheable = true)
      : fields_(std::move(fields)), cacheable_(cacheable) {}
  int FieldIndex(std::string_view upper_name) const override {
    // Counted so that the caching test can tell a remembered field number from a fresh lookup.
    ++lookups;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].first == upper_name) return static_cast<int>(i);
    }
    return -1;
  }
  // The index must come from a successful FieldIndex, as it is not checked here; a -1 would become
  // a huge position.
  Value FieldValue(int index) const override { return fields_[static_cast<size_t>(index)].second; }
  // 42 and a deleted state differ from the 0 and false of NoFields, so a test of RECNO() or
  // DELETED() shows that the record was really asked.
  int32_t RecNo() const override { return 42; }
  bool Deleted() const override { return true; }
  // The object's address serves as its layout id. That holds because Set changes values but
  // neither the names nor the order of the fields.
  const void* LayoutId() const override { return cacheable_ ? this : nullptr; }
  const Value* NamedValue(std::string_view upper_name) const override {
    return FindValue(upper_name);
  }
  Date Today() const override { return runtime::Today(clock); }

  // The name must be an existing field in upper case, because the result of FieldIndex is used
  // unchecked. The call also adds to lookups.
  void Set(const std::string& name, Value v) {
    fields_[static_cast<size_t>(FieldIndex(name))].second = std::move(v);
  }
  mutable int lookups = 0;
  // Not owned: a test that puts its own clock here must keep it alive as long as the record is
  // evaluated.
  Clock* clock = SystemClock();

 private:
  std::vector<std::pair<std::string, Value>> fields_;
  bool cacheable_;
};

// DATE and PUTOL hold different days, so an expression that picked the wrong one would show. A
// field named DATE also stands next to the function DATE(); only the parentheses tell them apart.
FakeRecord CatalogueRecord() {
  return FakeRecord({
      {"AREA_NO", std::string("005")},
      {"AREALVL", std::string("01")},
      {"FILE_NAME", Pad("TOOLS.ZIP", 12)},
      {"SIZE", 512.0},
      {"DATE", DateFromYmd(1993, 2, 1)},
      {"PUTOL", DateFromYmd(1993, 3, 5)},
      {"DESCRIP", Pad("Archive tools", 45)},
      {"INVISIBLE", false},
      {"LAST_ACC", DateFromYmd(1993, 2, 1)},
      {"XEND", false},
      {"NO_DLDS", 7.0},
      {"OFFLINE", false},
  });
}

// Calls its area number FARAREA where the catalogue says AREA_NO, while AREALVL occurs in both, so
// the same name is found at a different place in another layout.
FakeRecord AreaRecord() {
  return FakeRecord({
      {"FARAREA", std::string("005")},
      {"AREALVL", std::string("01")},
      {"DIRNAME", Pad("UTIL.DIR", 40)},
      {"FARPATH", Pad("TOPLEVEL2", 40)},
      {"FARDESC", Pad("Utilities", 40)},
      {"CD", false},
  });
}

FakeRecord OperatorRecord() {
  return FakeRecord({{"OPNAME", Pad("Sam Sysop", 20)}, {"OPAREA", std::string("012")}});
}

// Evaluates text, failing the test on any error.
Value Eval(const std::string& text, const EvalContext& ctx) {
  std::shared_ptr<const Expr> e;
  const Status s = Compile(text, &e);
  // EXPECT rather than ASSERT, as gtest's fatal assertions need a function that returns void. The
  // check below therefore has to leave by hand before e is used.
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (!s.ok()) return {};
  Value v;
  std::string err;
  EXPECT_TRUE(e->Eval(ctx, &v, &err)) << err;
  return v;
}

// Gives the value as text with a mark of its type, so that the number 7 and the text '7' differ
// and the quotes make trailing blanks visible in a failure. Numbers are compared to six decimals,
// which hides tiny rounding differences.
std::string Show(const Value& v) {
  if (IsString(v)) return "'" + std::get<std::string>(v) + "'";
  if (IsNumber(v)) return "N" + StrNum(std::get<double>(v), 20, 6);
  if (IsDate(v)) return "D" + Dtos(std::get<Date>(v));
  if (IsLogical(v)) return std::get<bool>(v) ? ".T." : ".F.";
  if (std::holds_alternative<Block>(v)) return "block";
  return "nil";
}

// Expected texts are written as std::string(...) since a bare literal is a pointer, which a
// variant may turn into a logical instead of a text. text is not copied, so strings passed by
// c_str() must outlive the case.
struct Case {
  const char* text;
  Value expected;
};

void ExpectAll(const std::vector<Case>& cases, const EvalContext& ctx) {
  // Compiles each text afresh and goes on after a mismatch, so one run lists the failing texts of
  // a table together.
  for (const Case& c : cases) EXPECT_EQ(Show(Eval(c.text, ctx)), Show(c.expected)) << c.text;
}

TEST(ExprTest, StoredKeyTexts) {
  const FakeRecord rec = CatalogueRecord();
  // The parts keep their full widths, 2 + 3 + 12 = 17 characters, so the blanks after TOOLS.ZIP
  // belong to the key. The spellings in small letters, in capitals and in parentheses must give
  // the same key.
  ExpectAll({{"arealvl+area_no+file_name", std::string("01005TOOLS.ZIP   ")},
             {"(arealvl+area_no+file_name)", std::string("01005TOOLS.ZIP   ")},
             {"AREALVL+AREA_NO+FILE_NAME", std::string("01005TOOLS.ZIP   ")},
             {"file_name", std::string("TOOLS.ZIP   ")},
             {"(file_name)", std::string("TOOLS.ZIP   ")},
             {"no_dlds", 7.0},
             {"DTOS(putol)", std::string("19930305")},
             {"(DTOS(putol))", std::string("19930305")},
             {"DTOS(PUTOL)", std::string("19930305")},
             {"NO_DLDS", 7.0}},
            rec);
  ExpectAll({{"arealvl+fararea", std::string("01005")}}, AreaRecord());
  ExpectAll({{"UPPER(opname)", Pad("SAM SYSOP", 20)},
             {"UPPER(OPNAME)", Pad("SAM SYSOP", 20)},
             {"oparea", std::string("012")}},
            OperatorRecord());
}

// The shape index builds copy straight from the record: names, UPPER and
// DTOS of names, joined by "+"; anything else is evaluated.
TEST(ExprTest, NameTermsOfKeyTexts) {
  using Op = NameTerm::Op;
  // The names need not exist, since nothing is evaluated and the terms are read from the compiled
  // tree. A group on the right, as in "a+(b+c)", counts as another shape, whereas parentheses
  // around single names do not matter.
  const struct {
    const char* text;
    std::vector<std::pair<std::string, Op>> terms;  // empty: not of that shape
  } cases[] = {
      {"arealvl+area_no+file_name", {{"AREALVL", Op::kRaw}, {"AREA_NO", Op::kRaw}, {"FILE_NAME", Op::kRaw}}},
      {"(arealvl + fararea)", {{"AREALVL", Op::kRaw}, {"FARAREA", Op::kRaw}}},
      {"(a)+((b))", {{"A", Op::kRaw}, {"B", Op::kRaw}}},
      {"no_dlds", {{"NO_DLDS", Op::kRaw}}},
      {"DTOS(putol)", {{"PUTOL", Op::kDtos}}},
      {"upper ( opname )", {{"OPNAME", Op::kUpper}}},
      {"UPPER((opname))+oparea", {{"OPNAME", Op::kUpper}, {"OPAREA", Op::kRaw}}},
      {"a-b", {}},
      {"a+b-c", {}},
      {"a+(b+c)", {}},
      {"UPPER(a+b)", {}},
      {"LOWER(a)", {}},
      {"TRIM(a)+b", {}},
      {"a+'x'", {}},
      {"-a", {}},
      {"a*2", {}},
      {"STR(no_dlds)", {}},
      {"DTOS(DATE())", {}},
      {"a=b", {}},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Expr> e;
    // ASSERT, because e is dereferenced below.
    ASSERT_TRUE(Compile(c.text, &e).ok()) << c.text;
    std::vector<NameTerm> got;
    const bool shaped = NameTerms(*e, &got);
    EXPECT_EQ(shaped, !c.terms.empty()) << c.text;
    // For a text of another shape only the answer false is checked, not what got may hold.
    if (!shaped) continue;
    // The terms are turned into pairs so that they can be compared with the table as a whole.
    std::vector<std::pair<std::string, Op>> seen;
    for (const NameTerm& t : got) seen.emplace_back(t.name, t.op);
    EXPECT_EQ(seen, c.terms) << c.text;
  }
}

TEST(ExprTest, ListLineTemplates) {
  ScopeGuard qvlist;
  CreateValue("DATLINE", std::string("02-01-93"));
  // The fields are 40 wide and are trimmed inside the chain, so the closing '*' must follow the
  // last letter directly.
  const std::string subheading = "';*  Area '+TRIM(fararea)+' -- *'+TRIM(fardesc)+'*'";
  const std::string sublevel = "';  --->  Level '+TRIM(arealvl)+' -- *'+TRIM(fardesc)+'*'";
  const std::string master =
      "area_no+'-'+arealvl+' '+file_name+' '+STR(size,8,0)+'  '+datline+' '+TRIM(descrip)";
  const std::string area = "file_name+' '+STR(size,8,0)+'  '+datline+' '+TRIM(descrip)";
  ExpectAll({{subheading.c_str(), std::string(";*  Area 005 -- *Utilities*")},
             {sublevel.c_str(), std::string(";  --->  Level 01 -- *Utilities*")}},
            AreaRecord());
  FakeRecord rec = CatalogueRecord();
  // The nine blanks before 512 are three of the file name's padding, one literal blank and five
  // from STR(size,8,0). Only the description is trimmed, which keeps the columns before it
  // aligned.
  ExpectAll({{area.c_str(), std::string("TOOLS.ZIP         512  02-01-93 Archive tools")},
             {master.c_str(), std::string("005-01 TOOLS.ZIP         512  02-01-93 Archive tools")}},
            rec);
  // A size that does not fit, a missing file's -1, and the off-line column.
  CurrentScope()->Assign("DATLINE", std::string("Off-Line"));
  // Nine digits do not fit the width of 8, so the column fills with asterisks instead of pushing
  // the rest of the line to the right.
  rec.Set("SIZE", 100000000.0);
  ExpectAll({{area.c_str(), std::string("TOOLS.ZIP    ********  Off-Line Archive tools")}}, rec);
  rec.Set("SIZE", -1.0);
  ExpectAll({{area.c_str(), std::string("TOOLS.ZIP          -1  Off-Line Archive tools")}}, rec);
}

TEST(ExprTest, DateColumnPicture) {
  FakeRecord rec = CatalogueRecord();
  const char* datline = "TRANSFORM(DTOC(date),'99-99-99')";
  // Both forms must agree, as TRANSFORM turns a date into its DTOC text before it lays the picture
  // over it.
  ExpectAll(
      {{datline, std::string("02-01-93")}, {"TRANSFORM(date,'99-99-99')", std::string("02-01-93")}},
      rec);
  // An empty date has only blanks to offer, but the hyphens come from the picture and still appear
  // at places 3 and 6.
  rec.Set("DATE", Date{});
  ExpectAll({{datline, std::string("  -  -  ")}}, rec);
}

TEST(ExprTest, OtherTextsOfTheCommands) {
  LocalTime t;
  t.year = 2026;
  t.month = 3;
  t.day = 5;
  // A fixed day makes the log line below repeatable: DATE() is 5 March 2026 and prints as
  // 03/05/26. The clock is declared before the record that points to it and so outlives it.
  FixedClock clock(t);
  FakeRecord rec = CatalogueRecord();
  rec.clock = &clock;
  // The division by zero gives 0 and not an error, so a rate over no elapsed time prints as 0.00.
  ExpectAll(
      {// the duplicates log line
       {"DTOC(DATE())+'  '+area_no+'-'+arealvl+'  '+file_name+'  '+STR(size,7)+'  '+DTOC(date)+"
        "'  '+ALLTRIM(descrip)",
        std::string("03/05/26  005-01  TOOLS.ZIP         512  02/01/93  Archive tools")},
       // elapsed time and rate of the reindex
       {"LTRIM(STR(90/60,10,2))", std::string("1.50")},
       {"LTRIM(STR(1000/0,10,2))", std::string("0.00")},
       {"';  Count='+LTRIM(STR(12,10))", std::string(";  Count=12")},
       // the area walk's tests
       {"area_no = '000'", false},
       {"area_no = '005'", true},
       {"LEFT(file_name, 5) = 'TOOLS'", true}},
      rec);
  const FakeRecord area = AreaRecord();
  // FARPATH holds TOPLEVEL2 and still equals 'TOPLEVEL', because "=" compares only over the length
  // of its right side.
  ExpectAll({{"farpath = 'TOPLEVEL'", true}, {"fararea = '000'", false}}, area);
}

TEST(ExprTest, Operators) {
  const NoFields none(&Names());
  // The non-exact rule reaches the ordering too: 'ABC'<'AB' is false, yet 'ABC'<='AB' is true
  // because the two count as equal. Otherwise bytes decide, so 'a' (97) is greater than 'B' (66).
  // The texts with bogus and 'a'+1 on the right pass only if that side is skipped.
  ExpectAll({{"1+2*3", 7.0},
             {"(1+2)*3", 9.0},
             {"10/4", 2.5},
             {"5/0", 0.0},
             {"5%0", 0.0},
             {"7%3", 1.0},
             {"-3+1", -2.0},
             {"- -3", 3.0},
             {"+2", 2.0},
             {"2-3-4", -5.0},
             {"1.5+.5", 2.0},
             {"'ab'+'cd'", std::string("abcd")},
             {"'ab  '-'cd'", std::string("abcd  ")},
             {"CTOD('02/28/93')+1", DateFromYmd(1993, 3, 1)},
             {"1+CTOD('02/28/96')", DateFromYmd(1996, 2, 29)},
             {"CTOD('03/01/93')-1", DateFromYmd(1993, 2, 28)},
             {"CTOD('03/01/93')-CTOD('02/28/93')", 1.0},
             {"CTOD('')+1", Date{}},
             // comparisons: "=" compares over the right side's length
             {"'ABC'='AB'", true},
             {"'AB'='ABC'", false},
             {"'ABC'=''", true},
             {"''='A'", false},
             {"'ABC'=='AB'", false},
             {"'AB '=='AB '", true},
             {"'ABC'<>'AB'", false},
             {"'ABC'#'X'", true},
             {"'AB'!='ABC'", true},
             {"'AB'<'ABC'", true},
             {"'ABC'<'AB'", false},
             {"'ABC'<='AB'", true},
             {"'B'>'A'", true},
             {"'a'>'B'", true},
             {"'ab'>='ab'", true},
             {"'ab' $ 'xaby'", true},
             {"'ba' $ 'xaby'", false},
             {"1<2", true},
             {"2<=1", false},
             {"3=3", true},
             {"3#3", false},
             {"CTOD('01/01/80')<CTOD('01/01/79')", true},  // 1980 before 2079
             {".F.<.T.", true},
             // logic, with .NOT. looser than the comparisons
             {".T. .AND. .F.", false},
             {".t. .or. .f.", true},
             {".NOT. .F.", true},
             {"!.Y.", false},
             {".N. = .F.", true},
             {".NOT. 1=2", true},
             {"1+1=2 .AND. 'a'='a'", true},
             {".F. .AND. .T. .OR. .T.", true},
             {".F. .AND. bogus", false},  // the right side is not evaluated
             {".T. .OR. 'a'+1", true}},
            none);
}

// A run of "+" and "-" is built into one buffer: the results and the errors
// must be those of taking the operators pair by pair, left to right.
TEST(ExprTest, ChainsOfPlusAndMinus) {
  const FakeRecord rec = CatalogueRecord();
  ScopeGuard scope;
  CreateValue("DATLINE", std::string("02-01-93"));
  CreateValue("COUNT", 3.0);
  // TRIM within a chain may cut only what it added itself: 'b '+TRIM('   ')+RTRIM(' c ') keeps the
  // blank after b and the one before c. In 'ab  '-'cd  '-'ef' the first step gives "abcd" and four
  // blanks, and the second moves those four behind "ef".
  ExpectAll({{"area_no+'-'+arealvl+' '+file_name+' '+STR(size,8,0)+'  '+datline+' '+TRIM(descrip)",
              std::string("005-01 TOOLS.ZIP         512  02-01-93 Archive tools")},
             {"'ab  '-'cd  '-'ef'", std::string("abcdef    ")},
             // the "-" moves only its own left side's blanks
             {"'  '+('  '-'a')", std::string("  a  ")},
             {"'x'+('ab  '-'cd')+'y'", std::string("xabcd  y")},
             {"'b '+TRIM('   ')+RTRIM(' c ')", std::string("b  c")},
             {"TRIM(file_name)+TRIM(datline)", std::string("TOOLS.ZIP02-01-93")},
             {"'&DATLINE.!'+datline", std::string("02-01-93!02-01-93")},
             {"IIF(.T.,'a','b')+'c'", std::string("ac")},
             {"1+2-3+size", 512.0},
             {"count+1", 4.0},
             {"CTOD('02/28/93')+1-1", DateFromYmd(1993, 2, 28)},
             {"1+CTOD('02/28/93')-CTOD('02/27/93')", 2.0},
             {"(1+2)*3-(4+5)", 0.0}},
            rec);
  // STR on its own and inside a chain, whole numbers and others.
  const struct {
    // Covers the edges of the width: an exact fit ("-12.0" in 5), too small (asterisks), and zero
    // or below (empty). The last row asks for -840000000000000000, which ToCount pins to
    // -1000000000000000; the low 32 bits of that would be a width of 1530494976 if it were
    // narrowed before being raised to 0.
    const char* call;
    const char* text;
  } strs[] = {
      {"STR(512)", "       512"},  {"STR(-12,5,1)", "-12.0"},      {"STR(-123,3)", "***"},
      {"STR(-12,3)", "-12"},         {"STR(12,3)", " 12"},           {"STR(5,2,2)", "**"},
      {"STR(0,3)", "  0"},           {"STR(-0.4,3)", "  0"},         {"STR(1.5,4)", "   2"},
      {"STR(-3,2,1)", "**"},         {"STR(7,0)", ""},               {"STR(7,-2)", ""},
      {"STR(2.25,6,1)", "   2.3"},   {"STR(size,8,-1)", "     512"}, {"STR(no_dlds,size/128)", "   7"},
      {"STR(1000000000000000,20)", "    1000000000000000"},
      {"STR(7,-5000000000)", ""},    {"STR(1,1000000000000000-841000000000000000)", ""},
  };
  for (const auto& c : strs) {
    EXPECT_EQ(Show(Eval(c.call, rec)), Show(std::string(c.text))) << c.call;
    // The same call as an operand of a chain, where the text is appended to a shared buffer. It
    // must match the stand-alone result, and the "<" and ">" show that its neighbours stay intact.
    EXPECT_EQ(Show(Eval(std::string("'<'+") + c.call + "+'>'", rec)),
              Show("<" + std::string(c.text) + ">"))
        << c.call;
  }
  // Operands are taken strictly in order: 'a'+1+bogus reports the type mismatch and does not get
  // as far as the unknown name, while 'a'+bogus+1 reports the name. The length limit applies to
  // the sum too: 40000 + 1 + 30000 is more than 65535, though neither SPACE is too long alone.
  const struct {
    const char* text;
    const char* message;
  } errors[] = {
      {"'a'+'b'+1", "type mismatch: character + numeric"},
      {"'a'-.T.", "type mismatch: character - logical"},
      {"1+2+'a'", "type mismatch: numeric + character"},
      {"file_name+datline+count", "type mismatch: character + numeric"},
      {"'a'+{||1}", "type mismatch: character + block"},
      {"'a'+TRIM(size)", "TRIM: argument 1 must be character, not numeric"},
      {"'a'+bogus+1", "unknown name BOGUS (no field or named value of that name)"},
      {"'a'+1+bogus", "type mismatch: character + numeric"},
      {"'a'+STR(1,100000)", "STR: width 100000 is too large"},
      {"'a'+STR('1')", "STR: argument 1 must be numeric, not character"},
      {"SPACE(40000)+'a'+SPACE(30000)", "string too long (more than 65535 characters)"},
      {"SPACE(65535)+'a'", "string too long (more than 65535 characters)"},
      {"'a'+(SPACE(65535)+'')", "string too long (more than 65535 characters)"},
  };
  for (const auto& c : errors) {
    std::shared_ptr<const Expr> e;
    // These texts must compile, as the errors belong to evaluation.
    ASSERT_TRUE(Compile(c.text, &e).ok()) << c.text;
    Value v;
    std::string err;
    EXPECT_FALSE(e->Eval(rec, &v, &err)) << c.text;
    EXPECT_EQ(err, "expression \"" + std::string(c.text) + "\": " + c.message);
  }
  // 65534 + 1 is exactly the limit and is still allowed.
  EXPECT_EQ(Show(Eval("SPACE(65534)+'a'", rec)), Show(std::string(65534, ' ') + "a"));

  // The result may go into a named value that the text itself reads.
  std::shared_ptr<const Expr> e;
  ASSERT_TRUE(Compile("datline+'!'+datline", &e).ok());
  std::string err;
  // The text reads DATLINE twice while the result goes into that same value, so the result may not
  // replace it before the second read is done.
  ASSERT_TRUE(e->Eval(rec, FindValue("DATLINE"), &err)) << err;
  EXPECT_EQ(Show(*FindValue("DATLINE")), Show(std::string("02-01-93!02-01-93")));
  // A shorter line after a longer one.
  ASSERT_TRUE(Compile("TRIM(datline)+'.'", &e).ok());
  Value v;
  ASSERT_TRUE(e->Eval(rec, &v, &err));
  // The value shrinks between two runs into the same v. Nothing of the earlier "02-01-93." may
  // remain behind "x.".
  FindValue("DATLINE")->emplace<std::string>("x");
  ASSERT_TRUE(e->Eval(rec, &v, &err));
  EXPECT_EQ(Show(v), Show(std::string("x.")));
}

TEST(ExprTest, Functions) {
  const FakeRecord rec = CatalogueRecord();
  // Positions and counts outside the text are cut to what exists and are not errors:
  // SUBSTR('abc',5) is empty and LEFT('abc',9) is the whole text. The byte \xe9 must pass through
  // UPPER unchanged, and VAL stops at the first character that is not part of the number.
  ExpectAll({{"TRIM('ab  ')", std::string("ab")},
             {"RTRIM('  ab  ')", std::string("  ab")},
             {"LTRIM('  ab ')", std::string("ab ")},
             {"ALLTRIM('  ab ')", std::string("ab")},
             {"trim(descrip)", std::string("Archive tools")},
             {"UPPER('aBc\xe9')", std::string("ABC\xe9")},
             {"Lower('AbC')", std::string("abc")},
             {"STR(12)", std::string("        12")},
             {"STR(12.345,8,2)", std::string("   12.35")},
             {"STR(-1,8,0)", std::string("      -1")},
             {"STR(12.7,4)", std::string("  13")},
             {"STR(123456,4)", std::string("****")},
             {"DTOS(date)", std::string("19930201")},
             {"DTOC(putol)", std::string("03/05/93")},
             {"DTOS(CTOD('12/31/79'))", std::string("20791231")},
             {"DTOS(CTOD(' 1-15-93'))", std::string("19930115")},
             {"DTOS(CTOD('small to'))", std::string("        ")},
             {"SUBSTR('abcdef',2,3)", std::string("bcd")},
             {"SUBSTR('abcdef',4)", std::string("def")},
             {"SUBSTR('abcdef',0,2)", std::string("ab")},
             {"SUBSTR('abc',-2)", std::string("bc")},
             {"SUBSTR('abc',5)", std::string("")},
             {"SUBSTR('abc',2,0)", std::string("")},
             {"SUBSTR('abc',2,99)", std::string("bc")},
             {"LEFT('abc',2)", std::string("ab")},
             {"LEFT('abc',9)", std::string("abc")},
             {"LEFT('abc',-1)", std::string("")},
             {"RIGHT('abc',2)", std::string("bc")},
             {"RIGHT('abc',9)", std::string("abc")},
             {"VAL('  12.5xyz')", 12.5},
             {"VAL('-3')", -3.0},
             {"VAL('abc')", 0.0},
             {"VAL('')", 0.0},
             {"SPACE(3)", std::string("   ")},
             {"SPACE(-1)", std::string("")},
             {"IIF(1>2,'a','b')", std::string("b")},
             {"IIF(.T.,1,bogus)", 1.0},
             {"RECNO()", 42.0},
             {"DELETED()", true},
             {"LEN(file_name)", 12.0},
             {"TRANSFORM(1234.5,'9,999.99')", std::string("1,234.50")},
             {"TRANSFORM(5,'9,999')", std::string("    5")},
             {"TRANSFORM('abc','@!')", std::string("ABC")},
             {"TRANSFORM('abc','!X')", std::string("Ab")},
             {"TRANSFORM(.T.,'Y')", std::string("Y")}},
            rec);
}

TEST(ExprTest, NamesAreFieldsFirstThenNamedValues) {
  ScopeGuard g;
  // Named like a field of the record on purpose: with the record the field's "005" must win, and
  // without fields the same text gives "zzz".
  CreateValue("AREA_NO", std::string("zzz"));
  CreateValue("MCOMB", std::string("01005"));
  const FakeRecord rec = CatalogueRecord();
  ExpectAll({{"area_no", std::string("005")},
             {"mcomb", std::string("01005")},
             {"arealvl+area_no = MCOMB", true}},
            rec);
  // NoFields answers -1 for any field name, so the search goes on to the named values.
  ExpectAll({{"area_no", std::string("zzz")}}, NoFields(&Names()));
}

// A context outside a run: no named values, DATE() by the clock it is given.
TEST(ExprTest, ContextWithoutARunSeesNoNamesAndItsOwnClock) {
  ScopeGuard g;
  // The value exists on the shared chain, so the failures below show that a context without a
  // chain does not look there.
  CreateValue("MCOMB", std::string("01005"));
  LocalTime t;
  t.year = 2027;
  t.month = 1;
  t.day = 2;
  FixedClock clock(t);
  const NoFields alone(nullptr, &clock);
  // An unknown "&MCOMB" inside a literal is no error by itself; the second text fails only because
  // of the name after the "+".
  for (const char* text : {"mcomb", "'&MCOMB'+mcomb"}) {
    std::shared_ptr<const Expr> e;
    ASSERT_TRUE(Compile(text, &e).ok()) << text;
    Value v;
    std::string err;
    EXPECT_FALSE(e->Eval(alone, &v, &err)) << text;
    EXPECT_NE(err.find("unknown name MCOMB"), std::string::npos) << err;
  }
  ExpectAll({{"'&MCOMB'", std::string("&MCOMB")}, {"DTOS(DATE())", std::string("20270102")}},
            alone);
  // With both a chain and a clock the same texts see the value and the fixed day, so the two
  // arguments work independently.
  ExpectAll({{"DTOS(DATE())", std::string("20270102")}, {"mcomb", std::string("01005")}},
            NoFields(&Names(), &clock));
}

TEST(ExprTest, TextSubstitutionInLiterals) {
  ScopeGuard g;
  CreateValue("IPATH", std::string("/srv/lists/"));
  CreateValue("COUNT", 3.0);
  const NoFields none(&Names());
  // The point that ends a name is used up: "&IPATH.MAST.INX" gives the path followed directly by
  // "MAST.INX". When there is no such value, or it is not character, the literal keeps its "&" and
  // its point.
  ExpectAll({{"'&IPATH.MAST.INX'", std::string("/srv/lists/MAST.INX")},
             {"\"&ipath\"+'x'", std::string("/srv/lists/x")},
             {"'at &IPATH now'", std::string("at /srv/lists/ now")},
             {"'&DELETE'", std::string("&DELETE")},  // no such value: as written
             {"'&delete.x'", std::string("&delete.x")},
             {"'&COUNT'", std::string("&COUNT")},  // not character: as written
             {"'a & b &'", std::string("a & b &")},
             {"'&IPATH&IPATH'", std::string("/srv/lists//srv/lists/")}},
            none);
  // The value is looked up when evaluated, not when compiled.
  std::shared_ptr<const Expr> e;
  // One compiled text is run before and after the value is created, so a lookup done at compile
  // time would fail the second check.
  ASSERT_TRUE(Compile("'&WORK.'", &e).ok());
  Value v;
  std::string err;
  ASSERT_TRUE(e->Eval(none, &v, &err));
  EXPECT_EQ(AsString(v), "&WORK.");
  CreateValue("WORK", std::string("/tmp/"));
  ASSERT_TRUE(e->Eval(none, &v, &err));
  EXPECT_EQ(AsString(v), "/tmp/");
}

TEST(ExprTest, BlocksCarryTheirInnerExpression) {
  const FakeRecord rec = CatalogueRecord();
  // Blanks and tabs around the bars and the inner text, and parentheses around it, must not change
  // the key.
  for (const char* text :
       {"{ | | (arealvl+area_no+file_name)}", "{||arealvl+area_no+file_name}",
        "{ |  |\tarealvl+area_no+file_name }", "{ || (arealvl+area_no+file_name) }"}) {
    const Value v = Eval(text, rec);
    ASSERT_TRUE(std::holds_alternative<Block>(v)) << text;
    const Block& b = std::get<Block>(v);
    // ASSERT, since the expression is dereferenced next.
    ASSERT_NE(b.expr, nullptr);
    Value key;
    std::string err;
    // Evaluating the block only yields its expression; the fields are read here, from the context
    // given to this call.
    ASSERT_TRUE(b.expr->Eval(rec, &key, &err)) << err;
    EXPECT_EQ(AsString(key), "01005TOOLS.ZIP   ") << text;
  }
  const Value v = Eval("{ | | DTOS(putol)}", rec);
  // The inner text comes without the braces, the bars and the blank before it.
  EXPECT_EQ(std::get<Block>(v).expr->text(), "DTOS(putol)");
}

TEST(ExprTest, FieldNumbersAreCachedPerLayout) {
  const FakeRecord a = CatalogueRecord();
  std::shared_ptr<const Expr> e;
  ASSERT_TRUE(Compile("arealvl+area_no+file_name", &e).ok());
  Value v;
  std::string err;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(e->Eval(a, &v, &err));
  // Three names in the text, so three lookups for a hundred evaluations: only the first one asks.
  EXPECT_EQ(a.lookups, 3);
  // Another layout with the fields elsewhere, then back again.
  const FakeRecord b({{"FILE_NAME", Pad("B.ZIP", 12)},
                      {"AREA_NO", std::string("002")},
                      {"AREALVL", std::string("09")}});
  // Field numbers kept from the first record would read AREA_NO, FILE_NAME and AREALVL in place of
  // the three wanted, so the right key proves that they were looked up again.
  ASSERT_TRUE(e->Eval(b, &v, &err));
  EXPECT_EQ(AsString(v), "09002B.ZIP       ");
  // Returning to the first layout must not use the numbers just learned from the second.
  ASSERT_TRUE(e->Eval(a, &v, &err));
  EXPECT_EQ(AsString(v), "01005TOOLS.ZIP   ");
  // Without a layout id every evaluation asks.
  const FakeRecord c({{"AREALVL", std::string("01")},
                      {"AREA_NO", std::string("005")},
                      {"FILE_NAME", Pad("C", 12)}},
                     /*cacheable=*/false);
  ASSERT_TRUE(e->Eval(c, &v, &err));
  ASSERT_TRUE(e->Eval(c, &v, &err));
  // Two evaluations of three names.
  EXPECT_EQ(c.lookups, 6);
  // Ids for tables are never handed out twice.
  const void* id1 = NewLayoutId();
  const void* id2 = NewLayoutId();
  // A null id would mean "no caching", so a real one must differ from it.
  EXPECT_NE(id1, nullptr);
  EXPECT_NE(id1, id2);
}

TEST(ExprTest, CompileErrorsQuoteTheText) {
  // Columns count from 1. Where something is missing at the end, the column is one past the text:
  // 7 for the six characters of "TRIM(a". A wrong number of arguments is reported at the
  // function's name.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"TRIMX(a)", "expression \"TRIMX(a)\": at column 1: unknown function TRIMX()"},
      {"TRIM(a", "expression \"TRIM(a\": at column 7: missing \")\", found end of text"},
      {"(a+b", "expression \"(a+b\": at column 5: missing \")\", found end of text"},
      {"'abc", "expression \"'abc\": at column 1: missing closing ' of a string"},
      {"a @ b", "expression \"a @ b\": at column 3: unexpected character \"@\""},
      {"", "expression \"\": the expression is empty"},
      {"   ", "expression \"   \": the expression is empty"},
      {"1 2", "expression \"1 2\": at column 3: unexpected number 2 after the expression"},
      {"a)", "expression \"a)\": at column 2: \")\" without \"(\""},
      {"1+", "expression \"1+\": unexpected end of text"},
      {"STR()", "expression \"STR()\": at column 1: STR() takes 1 to 3 arguments, not 0"},
      {"TRIM(a,b)", "expression \"TRIM(a,b)\": at column 1: TRIM() takes 1 argument, not 2"},
      {"{|x| x}", "expression \"{|x| x}\": at column 3: block parameters are not supported"},
      {"{|| a", "expression \"{|| a\": at column 6: missing \"}\" of a block, found end of text"},
      {"a.b", "expression \"a.b\": at column 2: unexpected character \".\""},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Expr> e;
    const Status s = Compile(c.text, &e);
    EXPECT_EQ(s.code(), Status::Code::kInvalid) << c.text;
    EXPECT_EQ(s.message(), c.message);
  }
}

TEST(ExprTest, DeepOrLongTextsFailCleanly) {
  std::shared_ptr<const Expr> e;
  // Far beyond any sensible nesting; the compiler must refuse with a message rather than run out
  // of stack.
  const std::string nested = std::string(5000, '(') + "1" + std::string(5000, ')');
  Status s = Compile(nested, &e);
  EXPECT_NE(s.message().find("nested too deeply"), std::string::npos);
  std::string chain = "1";
  // Makes a text of 200001 characters without any nesting, so that it is the length that is
  // refused.
  for (int i = 0; i < 100000; ++i) chain += "+1";
  s = Compile(chain, &e);
  EXPECT_NE(s.message().find("too long"), std::string::npos);
  std::string nots(100000, '!');
  s = Compile(nots + ".T.", &e);
  // Either limit may stop this one, so only the failure itself is checked.
  EXPECT_FALSE(s.ok());
  // Moderate texts are fine.
  std::string sum = "0";
  for (int i = 0; i < 200; ++i) sum += "+1";
  // A hundred parentheses around 200 additions must still compile and give 200, so the limits may
  // not be drawn too tightly.
  EXPECT_EQ(AsNumber(Eval(std::string(100, '(') + sum + std::string(100, ')'), NoFields(&Names()))),
            200);
}

TEST(ExprTest, EvaluationErrorsNameTheTextAndWhatIsWrong) {
  const FakeRecord rec = CatalogueRecord();
  // A left side that is not logical is reported alone ("numeric .AND."), while a wrong right side
  // names both types. In ".F. .OR. .T. .AND. 2" the .AND. binds tighter, and .OR. needs its result
  // because its own left side is false.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"'a'+1", "expression \"'a'+1\": type mismatch: character + numeric"},
      {"size+file_name", "expression \"size+file_name\": type mismatch: numeric + character"},
      {"file_name*2", "expression \"file_name*2\": type mismatch: character * numeric"},
      {"date+date", "expression \"date+date\": type mismatch: date + date"},
      {"1='1'", "expression \"1='1'\": type mismatch: numeric = character"},
      {"1 $ 'a'", "expression \"1 $ 'a'\": type mismatch: numeric $ character"},
      {"bogus", "expression \"bogus\": unknown name BOGUS (no field or named value of that name)"},
      {"arealvl+nosuch",
       "expression \"arealvl+nosuch\": unknown name NOSUCH (no field or named "
       "value of that name)"},
      {"TRIM(size)", "expression \"TRIM(size)\": TRIM: argument 1 must be character, not numeric"},
      {"DTOS(file_name)",
       "expression \"DTOS(file_name)\": DTOS: argument 1 must be date, not character"},
      {"STR(1,'8')", "expression \"STR(1,'8')\": STR: argument 2 must be numeric, not character"},
      {"IIF('x',1,2)",
       "expression \"IIF('x',1,2)\": IIF: argument 1 must be logical, not character"},
      {".NOT. 1", "expression \".NOT. 1\": type mismatch: .NOT. numeric"},
      {"-'a'", "expression \"-'a'\": type mismatch: unary - character"},
      {"1 .AND. .T.", "expression \"1 .AND. .T.\": type mismatch: numeric .AND."},
      {".F. .OR. .T. .AND. 2",
       "expression \".F. .OR. .T. .AND. 2\": type mismatch: logical .AND. numeric"},
      {"{||1}+1", "expression \"{||1}+1\": type mismatch: block + numeric"},
      {"SPACE(1e9)", "expression \"SPACE(1e9)\": at column 8: missing \")\", found name e9"},
      {"SPACE(1000000)", "expression \"SPACE(1000000)\": SPACE: 1000000 blanks is too many"},
      {"STR(1,100000)", "expression \"STR(1,100000)\": STR: width 100000 is too large"},
  };
  for (const auto& c : cases) {
    std::shared_ptr<const Expr> e;
    const Status s = Compile(c.text, &e);
    // One row, SPACE(1e9), already fails to compile: numbers have no exponent, so 1 ends the
    // number and e9 is read as a name. Its message is compared here and there is nothing to
    // evaluate.
    if (!s.ok()) {
      EXPECT_EQ(s.message(), c.message);
      continue;
    }
    Value v;
    std::string err;
    EXPECT_FALSE(e->Eval(rec, &v, &err)) << c.text;
    EXPECT_EQ(err, c.message);
  }
  // EvaluateText reports both kinds as Invalid.
  Value v;
  // Fails in evaluation, whereas the next text fails in compiling; a caller gets both through the
  // same Status.
  EXPECT_EQ(EvaluateText("'a'+1", rec, &v).message(),
            "expression \"'a'+1\": type mismatch: character + numeric");
  EXPECT_EQ(EvaluateText("TRIM(", rec, &v).code(), Status::Code::kInvalid);
  ASSERT_TRUE(EvaluateText("DTOS(putol)", rec, &v).ok());
  EXPECT_EQ(AsString(v), "19930305");
}

}  // namespace
}  // namespace quorvel::runtime
