// The catalogue description (fields, widths, index keys, index orders) and
// the setup tool that creates an empty catalogue from it.
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "ndx/ndx.h"
#include "testsupport/testsupport.h"

namespace quorvel::dispatch {
namespace {

using quorvel::testing::ReadFile;
using quorvel::testing::TempDir;
using quorvel::testing::WriteFile;
using runtime::FieldSpec;

// Names are compared exactly, case included. The result points into the caller's vector, so that
// vector has to outlive it; null means no such field.
const FieldSpec* Find(const std::vector<FieldSpec>& fields, const std::string& name) {
  for (const FieldSpec& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST(CatalogTest, TablesHoldTheFieldsTheCommandsUse) {
  struct Case {
    const char* table;
    const char* field;
    char type;
    int width;  // fixed by the board's other programs or our default
  };
  // Kept as a named local because Find returns pointers into these vectors and the loop below
  // reads through them.
  const std::map<std::string, std::vector<FieldSpec>> tables = {
      {kCatalogTable, CatalogFields()},
      {kAreaTable, AreaFields()},
      {kConfigTable, ConfigFields()},
      {kFileopTable, FileopFields()}};
  const Case cases[] = {
      {"quorvel", "AREA_NO", 'C', 3},    {"quorvel", "AREALVL", 'C', 2},   {"quorvel", "FILE_NAME", 'C', 12},
      {"quorvel", "SIZE", 'N', 10},      {"quorvel", "DATE", 'D', 8},      {"quorvel", "PUTOL", 'D', 8},
      {"quorvel", "DESCRIP", 'C', 45},   {"quorvel", "INVISIBLE", 'L', 1}, {"quorvel", "LAST_ACC", 'D', 8},
      {"quorvel", "XEND", 'L', 1},       {"quorvel", "NO_DLDS", 'N', 6},   {"quorvel", "OFFLINE", 'L', 1},
      {"fardata", "FARAREA", 'C', 3},    {"fardata", "AREALVL", 'C', 2},   {"fardata", "DIRNAME", 'C', 40},
      {"fardata", "FARPATH", 'C', 40},   {"fardata", "FARDESC", 'C', 40},  {"fardata", "CD", 'L', 1},
      {"fardata", "CDSERVER", 'L', 1},   {"fardata", "TRUEDRV", 'C', 1},   {"fardata", "INSTALLED", 'L', 1},
      {"filecfg", "QPATH", 'C', 40},     {"filecfg", "SYSNAME", 'C', 30},  {"filecfg", "SYSPHONE", 'C', 20},
      {"fileop", "OPNAME", 'C', 20},     {"fileop", "OPAREA", 'C', 3},
  };
  // Counts the rows checked for each table, which makes the comparison two-way: the loop catches a
  // field that is missing or changed, the totals catch one that was added. A thirteenth field in
  // CatalogFields would give 13 against the 12 rows here.
  std::map<std::string, size_t> seen;
  for (const Case& c : cases) {
    const FieldSpec* f = Find(tables.at(c.table), c.field);
    // Stops the test at a missing field, since the next lines dereference f.
    ASSERT_NE(f, nullptr) << c.table << "." << c.field;
    EXPECT_EQ(f->type, c.type) << c.field;
    EXPECT_EQ(f->length, c.width) << c.field;
    EXPECT_EQ(f->decimals, 0) << c.field;
    ++seen[c.table];
  }
  for (const auto& [table, fields] : tables) EXPECT_EQ(fields.size(), seen[table]) << table;
}

TEST(CatalogTest, IndexFilesKeysAndOrders) {
  // Compared by position, so the order counts as well as the contents: moving an entry in
  // kAllIndexes changes the rebuild order and fails here.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"farea.ndx", "quorvel", "arealvl+area_no+file_name"},
      {"fname.ndx", "quorvel", "file_name"},
      {"dlstat.ndx", "quorvel", "no_dlds"},
      {"putol.ndx", "quorvel", "DTOS(putol)"},
      {"fararea.ndx", "fardata", "arealvl+fararea"},
      {"fileop.ndx", "fileop", "UPPER(opname)"},
      {"oparea.ndx", "fileop", "oparea"}};
  // Must hold before the loop, which indexes kAllIndexes up to want.size().
  ASSERT_EQ(std::size(kAllIndexes), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(kAllIndexes[i].file, std::get<0>(want[i]));
    EXPECT_EQ(kAllIndexes[i].table, std::get<1>(want[i]));
    EXPECT_EQ(kAllIndexes[i].key, std::get<2>(want[i]));
  }
  EXPECT_EQ(AddCatalogIndexes(), (std::vector<std::string>{"fname", "farea", "putol", "dlstat"}));
  EXPECT_EQ(ListCatalogIndexes(), (std::vector<std::string>{"farea", "fname", "putol", "dlstat"}));
  EXPECT_EQ(AreaIndexes(), std::vector<std::string>{"fararea"});
  EXPECT_EQ(kCatalogArea, 1);
  EXPECT_EQ(kAreaArea, 2);
}

// Written out by hand instead of being built from the constants in catalog.h, so renaming a file
// there shows up as a failure.
std::vector<std::string> SetFiles() {
  return {"quorvel.dbf", "fardata.dbf", "filecfg.dbf", "fileop.dbf", "farea.ndx",  "fname.ndx",
          "dlstat.ndx",  "putol.ndx",   "fararea.ndx", "fileop.ndx", "oparea.ndx", "QVEXT.TXT"};
}

TEST(SetupTest, CreatesAnEmptyCatalogue) {
  TempDir dir;
  const auto r = quorvel::testing::Run({QVSETUP_BIN, dir.path()}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const std::string& f : SetFiles()) EXPECT_TRUE(quorvel::testing::FileExists(dir / f)) << f;
  EXPECT_EQ(ReadFile(dir / "QVEXT.TXT"), "");

  runtime::WorkAreas wa(runtime::PosixEnv());
  ASSERT_TRUE(wa.Use(dir / "filecfg").ok());
  // The configuration table starts with one blank record, unlike the three indexed tables, which
  // start with none.
  EXPECT_EQ(wa.RecCount(), 1);
  // Character fields come back padded to their full width, so a blank QPATH is 40 spaces and not
  // an empty string.
  EXPECT_EQ(runtime::AsString(wa.Field("QPATH")), std::string(40, ' '));
  // Every index opens on its table with the width of its key.
  const std::map<std::string, int> widths = {{"farea.ndx", 17},  {"fname.ndx", 12},  {"dlstat.ndx", 8},
                                             {"putol.ndx", 8},   {"fararea.ndx", 5}, {"fileop.ndx", 20},
                                             {"oparea.ndx", 3}};
  // Each pass opens the index's table first and then attaches the index to it. The catalogue table
  // is therefore opened four times, and filecfg not at all, as it has no index.
  for (const IndexDef& ix : kAllIndexes) {
    ASSERT_TRUE(wa.Use(dir / ix.table).ok()) << ix.table;
    EXPECT_EQ(wa.RecCount(), 0);
    ASSERT_TRUE(wa.SetIndex({dir / ix.file}).ok()) << ix.file;
    std::unique_ptr<runtime::ndx::NdxFile> f;
    ASSERT_TRUE(runtime::ndx::NdxFile::Open(runtime::PosixEnv(), dir / ix.file, &f).ok());
    // Character keys are as wide as their parts together: farea.ndx has 2 + 3 + 12 = 17,
    // fararea.ndx 2 + 3 = 5. DTOS gives 8 characters, and the numeric no_dlds key takes 8 bytes
    // although its field is 6 wide.
    EXPECT_EQ(f->key_length(), widths.at(ix.file)) << ix.file;
    EXPECT_EQ(f->key_expression(), ix.key);
  }
  ASSERT_TRUE(wa.CloseAll().ok());
  // The tables as the board's other programs read them: header, fields, end mark.
  const std::string q = ReadFile(dir / "quorvel.dbf");
  // A 32-byte header, 12 field descriptors of 32 bytes, the byte that ends the descriptors and the
  // end mark: 32 + 384 + 1 + 1 = 418. A new field adds 32.
  EXPECT_EQ(q.size(), 32u + 12 * 32 + 1 + 1);
  EXPECT_EQ(q[0], '\x03');
  EXPECT_EQ(q[29], '\x01');  // code page 437, so other readers decode the texts right
  // With no records the end mark directly follows the header, at offset 417.
  EXPECT_EQ(q.back(), '\x1A');
}

// One existing file of the set is enough to refuse the whole setup, and the refusal must come
// before a catalogue table is left behind.
TEST(SetupTest, NeverOverwritesAFile) {
  for (const std::string& existing : {std::string("fname.ndx"), std::string("qvext.txt")}) {
    // A new directory for each name, so that the file of the previous pass can't cause the
    // refusal.
    TempDir dir;
    WriteFile(dir / existing, "keep");
    const auto r = quorvel::testing::Run({QVSETUP_BIN, dir.path()}, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    // The lower-case file has to be reported under the board's own spelling, which shows that the
    // tool matches names without regard to case.
    EXPECT_NE(r.err.find(existing == "qvext.txt" ? "QVEXT.TXT" : existing), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(dir / existing), "keep");
    EXPECT_FALSE(quorvel::testing::FileExists(dir / "quorvel.dbf"));
  }
  TempDir dir;
  ASSERT_EQ(quorvel::testing::Run({QVSETUP_BIN, dir.path()}, dir.path()).exit_code, 0);
  const std::string before = ReadFile(dir / "quorvel.dbf");
  // The second run names the same directory as ".", relative to its working directory, and must
  // still find the finished set there.
  const auto again = quorvel::testing::Run({QVSETUP_BIN, "."}, dir.path());
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("quorvel.dbf already exists"), std::string::npos) << again.err;
  EXPECT_EQ(ReadFile(dir / "quorvel.dbf"), before);
}

TEST(SetupTest, CommandLineConventions) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // found in standard output ("" when it must stay empty)
    const char* err;  // found in standard error ("" when it must stay empty)
  };
  const Case cases[] = {
      {{}, 2, "", "usage: qvsetup DIR"},
      {{"a", "b"}, 2, "", "usage: qvsetup DIR"},
      {{"--demo"}, 2, "", "usage: qvsetup DIR"},
      {{"--bogus"}, 2, "", "looks like a switch"},
      {{"/HELP"}, 2, "", "looks like a switch"},
      {{"--demo", "-x"}, 2, "", "looks like a switch"},
      {{"--help"}, 0, "usage: qvsetup DIR", ""},
      {{"-h"}, 0, "Exit status:", ""},
      {{"--version"}, 0, "qvsetup 1.0", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QVSETUP_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Labels a failure with the row's first argument; the empty row is handled apart because it
    // has no args[0].
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const auto r = quorvel::testing::Run(argv, dir.path());
    // Usage errors end with 2, which keeps them distinct from the 1 of a refused setup.
    EXPECT_EQ(r.exit_code, c.status);
    if (*c.out) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (*c.err) {
      // Only a fragment is searched for, so the rest of the message may change freely. A row
      // without expected error text demands that standard error be empty, so even a stray warning
      // fails it.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // On this platform "/HELP" is also a valid absolute path; had the tool taken the switch for its
  // DIR argument, it could have created it.
  EXPECT_FALSE(quorvel::testing::FileExists("/HELP"));
  // A missing directory is made, parents included.
  const auto r = quorvel::testing::Run({QVSETUP_BIN, dir / "new/board"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Looks for a table inside the new directory, since making the directory alone would not prove
  // that the setup went on to fill it.
  EXPECT_TRUE(quorvel::testing::FileExists(dir / "new/board/quorvel.dbf"));
}

}  // namespace
}  // namespace quorvel::dispatch
