// Run-wide named values: visible to callees, gone when their creator returns.
#include "session/run_scope.h"

#include <gtest/gtest.h>

#include "session/session.h"
#include "xbase/expr.h"

namespace quorvel::runtime {
namespace {

// A callee that reads and changes its caller's values by name only.
std::string CalleeReads(const char* name) {
  const Value* v = FindValue(name);
  return v == nullptr ? "<none>" : AsString(*v);
}

void CalleeAssigns(const char* name, const char* text) {
  CurrentScope()->Assign(name, std::string(text));
}

TEST(NamedValuesTest, RootScopeAlwaysExists) {
  Scope* root = CurrentScope();
  ASSERT_NE(root, nullptr);
  {
    ScopeGuard g;
    EXPECT_EQ(CurrentScope(), g.scope());
    EXPECT_EQ(g.scope()->parent(), root);
  }
  EXPECT_EQ(CurrentScope(), root);
}

TEST(NamedValuesTest, VisibleInCalleesUntilTheCreatorReturns) {
  {
    ScopeGuard qvlist;
    CreateValue("DatLine", std::string("02-01-93"));
    EXPECT_EQ(CalleeReads("DATLINE"), "02-01-93");
    {
      ScopeGuard nested;  // a procedure called in turn
      EXPECT_EQ(CalleeReads("datline"), "02-01-93");
    }
  }
  EXPECT_EQ(CalleeReads("DATLINE"), "<none>");
}

TEST(NamedValuesTest, InnerValuesHideOuterOnesOnlyForTheirLifetime) {
  ScopeGuard outer;
  CreateValue("MTIME", std::string("outer"));
  {
    ScopeGuard inner;
    CreateValue("mtime", std::string("inner"));
    EXPECT_EQ(CalleeReads("MTIME"), "inner");
  }
  EXPECT_EQ(CalleeReads("MTIME"), "outer");
}

TEST(NamedValuesTest, AssignChangesTheCallersValueOrCreatesOneHere) {
  ScopeGuard caller;
  CreateValue("RPS", std::string("0"));
  {
    ScopeGuard callee;
    CalleeAssigns("rps", "12.50");      // the caller's value
    CalleeAssigns("ECHRTIME", "1.50");  // none exists: the callee's own
    EXPECT_NE(callee.scope()->Find("ECHRTIME"), nullptr);
  }
  EXPECT_EQ(CalleeReads("RPS"), "12.50");
  EXPECT_EQ(CalleeReads("ECHRTIME"), "<none>");
}

TEST(NamedValuesTest, CreateReplacesInTheSameScope) {
  ScopeGuard g;
  CreateValue("QQ", 1.0);
  CreateValue("qq", 2.0);
  ASSERT_NE(FindValue("Qq"), nullptr);
  EXPECT_EQ(AsNumber(*FindValue("Qq")), 2.0);
  // Long names are compared ignoring case as well.
  const std::string long_name(100, 'x');
  CreateValue(long_name, true);
  EXPECT_NE(FindValue(std::string(100, 'X')), nullptr);
}

// The run's work areas evaluate against the run's chain: a value a
// procedure creates is seen by expressions until the procedure returns.
TEST(NamedValuesTest, TheRunsWorkAreasSeeTheRunsValues) {
  std::shared_ptr<const Expr> e;
  ASSERT_TRUE(Compile("'&IPATH.'+mcomb", &e).ok());
  Value v;
  std::string err;
  {
    ScopeGuard g;
    CreateValue("IPATH", std::string("/srv/"));
    CreateValue("MCOMB", std::string("01005"));
    ASSERT_TRUE(e->Eval(TheWorkAreas().context(), &v, &err)) << err;
    EXPECT_EQ(AsString(v), "/srv/01005");
  }
  EXPECT_FALSE(e->Eval(TheWorkAreas().context(), &v, &err));
}

}  // namespace
}  // namespace quorvel::runtime
