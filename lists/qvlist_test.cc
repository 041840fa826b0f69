// /LIST end to end: the real binary on a small board built through the table
// engine, whole list files compared byte for byte with the expected files in
// lists/testdata/, and the catalogue read back after the disk check.
//
// The board: leading "000" records, level records in the middle and at the
// end of the area table, an area without files, an all-invisible area, two
// areas numbered 005 on levels 01 and 02 (the second on a CD server), a plain
// CD area, catalogue records of areas that do not exist or are level
// records, sizes that do not fit the column, negative sizes, empty dates,
// blank and overlong descriptions, off-line files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "console/console.h"
#include "lists/qvlist.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "session/run_files.h"
#include "session/run_scope.h"
#include "session/runtime_error.h"
#include "session/session.h"
#include "testsupport/testsupport.h"
#include "workarea/workareas.h"
#include "xbase/value.h"

namespace quorvel::lists {
namespace {

using runtime::Date;
using runtime::DateFromYmd;
using runtime::Status;
using runtime::Value;

struct AreaRec {
  const char* lvl;
  const char* area;
  const char* desc;
  const char* farpath;
  bool cd;
  bool cdserver;
  const char* truedrv;
};

struct FileRec {
  const char* lvl;
  const char* area;
  const char* name;
  double size;
  Date date;
  const char* desc;
  bool invisible;
  bool offline;
  Date putol = DateFromYmd(2026, 1, 2);
  bool xend = false;
};

Date Ymd(int y, int m, int d) { return DateFromYmd(y, m, d); }

// In table order, which is not the index order.
const std::vector<AreaRec>& BoardAreas() {
  static const std::vector<AreaRec> areas = {
      {"02", "005", "Games on CD", "F:\\CDROM\\DISK1\\", true, true, "K"},
      {"00", "000", "Sysop", "E:\\SYSOP\\", false, false, " "},
      {"01", "001", "Level One", "TOPLEVEL", false, false, " "},
      {"01", "005", "Utilities", "E:\\FILES\\UTIL\\", false, false, " "},
      {"01", "006", "Nothing here", "E:\\FILES\\EMPTY\\", false, false, " "},
      {"01", "007", "Hidden stuff", "E:\\FILES\\HIDDEN\\", false, false, " "},
      {"01", "008", "CD no server", "G:\\CD2\\", true, false, " "},
      {"02", "000", "Level Two Misc", "E:\\FILES\\MISC\\", false, false, " "},
      {"02", "001", "Level Two", "TOPLEVEL2", false, false, " "},
      {"03", "001", "Level Three", "TOPLEVEL", false, false, " "},
      {"03", "002", "Level Three B", "TOPLEVEL", false, false, " "},
  };
  return areas;
}

const std::vector<FileRec>& BoardFiles() {
  static const std::vector<FileRec> files = {
      {"01", "005", "TOOLS.ZIP", 512, Ymd(1993, 2, 1), "Archive tools", false, false},
      {"01", "005", "ARJ241.EXE", 99999999, Ymd(2004, 7, 15),
       "ARJ archiver, the long description is cut at 45 characters", false, false},
      {"01", "005", "SECRET.TXT", 10, Ymd(1995, 1, 7), "Invisible", true, false},
      {"01", "005", "OLD.ZIP", 100000000, Ymd(1999, 12, 31), "Off line and too big", false, true},
      {"01", "005", "BLANK.TXT", -5, Date{}, "", false, false},
      {"01", "007", "HID1.ZIP", 5, Ymd(1994, 4, 4), "Hidden one", true, false},
      {"01", "007", "HID2.ZIP", 6, Ymd(1994, 4, 5), "Hidden two", true, false},
      {"02", "000", "MISC.DOC", 1234, Ymd(2000, 10, 10), "Misc document", false, false},
      {"02", "005", "GAME.ZIP", 2048, Ymd(1996, 3, 5), "A game", false, false},
      {"02", "005", "AAA.ZIP", 1, Ymd(1996, 3, 6), "First by name", false, false},
      {"00", "000", "SYSOP.ZIP", 1, Ymd(1990, 1, 1), "Sysop only", false, false},
      {"04", "123", "ORPHAN.ZIP", 1, Ymd(1990, 1, 1), "No such area", false, false},
      {"02", "001", "LEVEL.ZIP", 1, Ymd(1990, 1, 1), "Under a level record", false, false},
      {"01", "008", "CDFILE.ZIP", 777, Ymd(1997, 1, 1), "On a plain CD", false, false},
      {"03", "002", "END.ZIP", 1, Ymd(1990, 1, 1), "Under the last level", false, false},
  };
  return files;
}

std::string Fixture(const std::string& name) {
  return testing::ReadFile(std::string(QUORVEL_SOURCE_DIR) + "/lists/testdata/" + name);
}

// The catalogue as stored: file name -> (SIZE, DTOS(DATE)).
using Stored = std::map<std::string, std::pair<double, std::string>>;

class ListBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    BuildBoard(BoardAreas(), BoardFiles(), "Night Owl BBS", "+1 555 0100");
    MakeDiskFiles();
  }

  std::string Path(const std::string& name) const { return dir_ / name; }

  // Starts over with another board in an empty directory.
  void Rebuild(const std::vector<AreaRec>& areas, const std::vector<FileRec>& files,
               const char* sysname = nullptr, const char* sysphone = nullptr) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    BuildBoard(areas, files, sysname, sysphone);
  }

  // The bytes of the index files, which the disk check must leave alone.
  std::map<std::string, std::string> IndexFiles() {
    std::map<std::string, std::string> out;
    for (const dispatch::IndexDef& ix : dispatch::kAllIndexes) {
      if (testing::FileExists(Path(ix.file))) out[ix.file] = testing::ReadFile(Path(ix.file));
    }
    return out;
  }

  static void Ok(const Status& s) { ASSERT_TRUE(s.ok()) << s.ToString(); }

  void BuildBoard(const std::vector<AreaRec>& areas, const std::vector<FileRec>& files,
                  const char* sysname, const char* sysphone) {
    auto env = runtime::NewPosixEnv();
    runtime::WorkAreas wa(env.get());
    Ok(runtime::CreateTable(env.get(), Path("quorvel.dbf"), dispatch::CatalogFields()));
    Ok(runtime::CreateTable(env.get(), Path("fardata.dbf"), dispatch::AreaFields()));
    Ok(runtime::CreateTable(env.get(), Path("filecfg.dbf"), dispatch::ConfigFields()));
    wa.Select(1);
    Ok(wa.Use(Path("quorvel.dbf")));
    for (const FileRec& f : files) {
      Ok(wa.Append());
      Ok(wa.Put("AREALVL", Value(std::string(f.lvl))));
      Ok(wa.Put("AREA_NO", Value(std::string(f.area))));
      Ok(wa.Put("FILE_NAME", Value(std::string(f.name))));
      Ok(wa.Put("SIZE", Value(f.size)));
      Ok(wa.Put("DATE", Value(f.date)));
      Ok(wa.Put("PUTOL", Value(f.putol)));
      Ok(wa.Put("XEND", Value(f.xend)));
      Ok(wa.Put("NO_DLDS", Value(static_cast<double>(f.name[0]))));
      Ok(wa.Put("DESCRIP", Value(std::string(f.desc))));
      Ok(wa.Put("INVISIBLE", Value(f.invisible)));
      Ok(wa.Put("OFFLINE", Value(f.offline)));
    }
    for (const dispatch::IndexDef& ix : {dispatch::kFareaIndex, dispatch::kFnameIndex,
                                         dispatch::kDlstatIndex, dispatch::kPutolIndex}) {
      Ok(wa.CreateIndex(Path(ix.file), ix.key));
    }
    Ok(wa.Close());
    Ok(wa.Use(Path("fardata.dbf")));
    for (const AreaRec& a : areas) {
      Ok(wa.Append());
      Ok(wa.Put("AREALVL", Value(std::string(a.lvl))));
      Ok(wa.Put("FARAREA", Value(std::string(a.area))));
      Ok(wa.Put("FARDESC", Value(std::string(a.desc))));
      Ok(wa.Put("FARPATH", Value(std::string(a.farpath))));
      Ok(wa.Put("CD", Value(a.cd)));
      Ok(wa.Put("CDSERVER", Value(a.cdserver)));
      Ok(wa.Put("TRUEDRV", Value(std::string(a.truedrv))));
    }
    Ok(wa.CreateIndex(Path(dispatch::kFarareaIndex.file), dispatch::kFarareaIndex.key));
    Ok(wa.Close());
    Ok(wa.Use(Path("filecfg.dbf")));
    if (sysname != nullptr) {
      Ok(wa.Append());
      Ok(wa.Put("SYSNAME", Value(std::string(sysname))));
      Ok(wa.Put("SYSPHONE", Value(std::string(sysphone))));
    }
    Ok(wa.CloseAll());
  }

  void DiskFile(const std::string& rel, off_t size, int y, int m, int d) {
    std::string p = Path("e/" + rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    testing::WriteFile(p, std::string(static_cast<size_t>(size < 4096 ? size : 0), 'x'));
    if (size >= 4096) {
      ASSERT_EQ(0, ::truncate(p.c_str(), size));  // sparse
    }
    testing::SetMTime(p, y, m, d);
  }

  // Drive E: holds the areas that are checked on disk; F: and G: (the CD
  // areas) are not mapped, so any look at them would be seen on stderr.
  void MakeDiskFiles() {
    DiskFile("FILES/UTIL/TOOLS.ZIP", 700, 2025, 11, 20);
    // Names on disk are matched ignoring case.
    DiskFile("FILES/UTIL/arj241.exe", 3000, 1995, 1, 7);
    DiskFile("FILES/UTIL/SECRET.TXT", 42, 2004, 7, 15);
    ASSERT_EQ(0, ::chmod(Path("e/FILES/UTIL/SECRET.TXT").c_str(), 0444));  // read-only
    DiskFile("FILES/UTIL/BLANK.TXT", 0, 1980, 1, 1);
    DiskFile("FILES/HIDDEN/HID1.ZIP", 5, 2001, 2, 3);
    DiskFile("FILES/MISC/MISC.DOC", 150000000, 2079, 12, 31);
    std::filesystem::create_directories(Path("e/FILES/EMPTY"));
  }

  testing::RunResult List(std::vector<std::string> args,
                          std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv = {"/usr/bin/faketime", "2026-03-05 12:00:00", QUORVEL_BIN,
                                     "/LIST"};
    argv.insert(argv.end(), args.begin(), args.end());
    env["QUORVEL_DRIVE_E"] = Path("e");
    env["NO_FAKE_STAT"] = "1";  // file times stay the real ones
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return testing::Run(argv, dir_.path(), env);
  }

  Stored ReadCatalogue() {
    Stored out;
    auto env = runtime::NewPosixEnv();
    runtime::WorkAreas wa(env.get());
    Status s = wa.Use(Path("quorvel.dbf"));
    EXPECT_TRUE(s.ok()) << s.ToString();
    for (; s.ok() && !wa.eof(); s = wa.Skip(1)) {
      std::string name = runtime::AsString(wa.Field("FILE_NAME"));
      name.erase(name.find_last_not_of(' ') + 1);
      out[name] = {runtime::AsNumber(wa.Field("SIZE")), runtime::Dtos(runtime::AsDate(wa.Field("DATE")))};
    }
    EXPECT_TRUE(wa.CloseAll().ok());
    return out;
  }

  static Stored AsBuilt() {
    Stored out;
    for (const FileRec& f : BoardFiles()) out[f.name] = {f.size, runtime::Dtos(f.date)};
    return out;
  }

  // The .INX files of a directory (names as on disk).
  std::vector<std::string> ListFiles(const std::string& rel = "") {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(rel.empty() ? dir_.path() : Path(rel))) {
      std::string n = e.path().filename().string();
      if (n.size() > 4 && n.substr(n.size() - 4) == ".INX") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The final screen's rows of a piped run, without the summary that
  // follows it after an empty line.
  static std::vector<std::string> ScreenRows(std::string out) {
    const size_t summary = out.find("\n\n/LIST: ");
    if (summary != std::string::npos) out.resize(summary + 1);
    std::vector<std::string> rows;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) nl = out.size();
      rows.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return rows;
  }

  testing::TempDir dir_;
};

const char* const kAreaFiles[] = {"01005.INX", "01007.INX", "01008.INX", "02000.INX", "02005.INX"};

TEST_F(ListBoard, MasterListWithoutDiskCheck) {
  const std::string table = testing::ReadFile(Path("quorvel.dbf"));
  const auto indexes = IndexFiles();
  auto r = List({"/NC"});
  ASSERT_EQ(0, r.exit_code) << r.err << r.out;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Fixture("master_nc.inx"), testing::ReadFile(Path("MAST.INX")));
  EXPECT_EQ(AsBuilt(), ReadCatalogue());
  // Not a byte of the catalogue changes.
  EXPECT_TRUE(table == testing::ReadFile(Path("quorvel.dbf")));
  EXPECT_TRUE(indexes == IndexFiles());
  EXPECT_EQ(std::vector<std::string>{"MAST.INX"}, ListFiles());

  // The screen: the banner fills row 0 (its three trailing blanks are not in
  // the final text), then the rows of the walk.
  std::vector<std::string> rows = ScreenRows(r.out);
  ASSERT_GE(rows.size(), 6u) << r.out;
  EXPECT_EQ(" QUORVEL 2.2 LIST MGR. ", rows[0].substr(0, 23));
  EXPECT_EQ(77u, rows[0].size()) << rows[0];
  EXPECT_EQ("12:00", rows[0].substr(72));
  EXPECT_EQ("", rows[1]);
  EXPECT_EQ("Processing MASTER File List", rows[2]);
  EXPECT_EQ("Processing Area 005-02  *Games on CD*", rows[3]);
  // The running number also moves on the test that ends each area's files.
  EXPECT_EQ("Processing record      15", rows[4]);
  EXPECT_EQ("Processing Complete!", rows[5]);
  EXPECT_EQ(6u, rows.size()) << r.out;
}

TEST_F(ListBoard, DiskCheckStoresAndListsWhatIsOnDisk) {
  const auto indexes = IndexFiles();
  auto r = List({});
  ASSERT_EQ(0, r.exit_code) << r.err << r.out;
  // The CD areas (drives F: and G:, unmapped) are never looked at.
  EXPECT_EQ("", r.err);
  EXPECT_EQ(Fixture("master_checked.inx"), testing::ReadFile(Path("MAST.INX")));

  Stored want = AsBuilt();
  want["TOOLS.ZIP"] = {700, "20251120"};
  want["ARJ241.EXE"] = {3000, "19950107"};
  // Read-only on disk: the true size; invisible files are checked too; the
  // year 04 is 2004.
  want["SECRET.TXT"] = {42, "20040715"};
  want["OLD.ZIP"] = {-1, "        "};  // missing
  want["BLANK.TXT"] = {0, "19800101"};
  want["HID1.ZIP"] = {5, "20010203"};
  want["HID2.ZIP"] = {-1, "        "};
  want["MISC.DOC"] = {150000000, "20791231"};
  EXPECT_EQ(want, ReadCatalogue());
  // SIZE and DATE are no key fields: no index page is written.
  EXPECT_TRUE(indexes == IndexFiles());

  // The indexes were kept: a run without the check lists the stored values.
  auto again = List({"/NC"});
  ASSERT_EQ(0, again.exit_code) << again.err;
  EXPECT_EQ(Fixture("master_checked.inx"), testing::ReadFile(Path("MAST.INX")));
}

TEST_F(ListBoard, AreaListsWithAndWithoutDiskCheck) {
  // Lists of an earlier run: the master list and the file of an area that
  // has no files now stay as they were.
  testing::WriteFile(Path("MAST.INX"), "old master\r\n");
  testing::WriteFile(Path("01006.INX"), "old area\r\n");

  auto r = List({"/NC", "/SDIRS"});
  ASSERT_EQ(0, r.exit_code) << r.err << r.out;
  EXPECT_EQ("", r.err);
  for (const char* name : kAreaFiles) {
    EXPECT_EQ(Fixture(std::string("area_nc_") + std::string(name, 5) + ".inx"),
              testing::ReadFile(Path(name)))
        << name;
  }
  EXPECT_EQ("old master\r\n", testing::ReadFile(Path("MAST.INX")));
  EXPECT_EQ("old area\r\n", testing::ReadFile(Path("01006.INX")));
  std::vector<std::string> want = {"01005.INX", "01006.INX", "01007.INX", "01008.INX",
                                   "02000.INX", "02005.INX", "MAST.INX"};
  EXPECT_EQ(want, ListFiles());
  EXPECT_EQ(AsBuilt(), ReadCatalogue());
  EXPECT_NE(std::string::npos, r.out.find("Processing Directory Lists"));

  auto checked = List({"/SDIRS"});
  ASSERT_EQ(0, checked.exit_code) << checked.err;
  for (const char* name : kAreaFiles) {
    std::string area(name, 5);
    bool changed = area == "01005" || area == "02000";
    EXPECT_EQ(Fixture(std::string(changed ? "area_checked_" : "area_nc_") + area + ".inx"),
              testing::ReadFile(Path(name)))
        << name;
  }
}

TEST_F(ListBoard, ListPathPrefixIsPutInFrontAsGiven) {
  std::filesystem::create_directories(Path("out"));
  std::filesystem::create_directories(Path("d/LISTS"));
  struct Case {
    std::vector<std::string> args;
    std::string file;  // relative to the board
  } cases[] = {
      {{"/NC", "/P:OUT\\"}, "out/MAST.INX"},  // found ignoring case
      {{"/NC", "/p:d:\\lists\\"}, "d/LISTS/MAST.INX"},
      {{"/NC", "/P:PRE"}, "PREMAST.INX"},  // no separator is added
      {{"/NC", "/P:", "  "}, "MAST.INX"},
  };
  for (const Case& c : cases) {
    auto r = List(c.args, {{"QUORVEL_DRIVE_D", Path("d")}});
    ASSERT_EQ(0, r.exit_code) << c.file << r.err;
    EXPECT_EQ(Fixture("master_nc.inx"), testing::ReadFile(Path(c.file))) << c.file;
  }
  auto r = List({"/NC", "/SDIRS", "/P:D:\\LISTS\\"}, {{"QUORVEL_DRIVE_D", Path("d")}});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ(Fixture("area_nc_02005.inx"), testing::ReadFile(Path("d/LISTS/02005.INX")));
  std::vector<std::string> want(std::begin(kAreaFiles), std::end(kAreaFiles));
  want.push_back("MAST.INX");
  EXPECT_EQ(want, ListFiles("d/LISTS"));
}

// A list file that cannot be written does not stop the walk or the disk
// check, but the run says so on row 6 and ends with status 1.
TEST_F(ListBoard, UnwritableListFileFailsTheRun) {
  struct Case {
    std::vector<std::string> args;
    std::string error_row;
  } cases[] = {
      {{"/P:NOWHERE\\"}, "Error: list file NOWHERE\\MAST.INX could not be written"},
      // Everything after "/P:" is the prefix, "/SDIRS" included.
      {{"/P:NOWHERE\\ /SDIRS"},
       "Error: list file NOWHERE\\ /SDIRS01005.INX and 4 more could not be written"},
  };
  for (const Case& c : cases) {
    auto r = List(c.args);
    EXPECT_EQ(1, r.exit_code) << r.err;
    std::vector<std::string> rows = ScreenRows(r.out);
    ASSERT_GE(rows.size(), 7u) << r.out;
    EXPECT_EQ("Processing Complete!", rows[5]);
    EXPECT_EQ(c.error_row, rows[6]);
    EXPECT_EQ(7u, rows.size()) << r.out;
    EXPECT_EQ(700, ReadCatalogue()["TOOLS.ZIP"].first);
    EXPECT_TRUE(ListFiles().empty());
    // Piped: the failures are on standard error too.
    EXPECT_NE(std::string::npos, r.err.find("quorvel: list file NOWHERE\\")) << r.err;
    // and in the summary after the screen.
    EXPECT_NE(std::string::npos, r.out.find("\n\n/LIST: ")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("could not be written (the old lists kept): NOWHERE\\")) << r.out;
  }
}

// The lists are put in place only when complete: a list that could not be
// written leaves the old one, and no temporary file stays behind.
TEST_F(ListBoard, FailedListKeepsTheOldOne) {
  testing::WriteFile(Path("MAST.INX"), "old master\r\n");
  // The temporary name taken by something that is not a file.
  std::filesystem::create_directories(Path("MAST.INX.tmp/sub"));
  auto r = List({"/NC"});
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_EQ("old master\r\n", testing::ReadFile(Path("MAST.INX")));
  EXPECT_NE(std::string::npos, r.err.find("quorvel: list file MAST.INX could not be written: ")) << r.err;
  std::filesystem::remove_all(Path("MAST.INX.tmp"));

  // A list marked read-only is not replaced.
  ASSERT_EQ(0, ::chmod(Path("MAST.INX").c_str(), 0444));
  r = List({"/NC"});
  EXPECT_EQ(1, r.exit_code) << r.err;
  EXPECT_EQ("old master\r\n", testing::ReadFile(Path("MAST.INX")));
  EXPECT_FALSE(testing::FileExists(Path("MAST.INX.tmp")));
}

// Walks that list no area: the master list is its heading alone, and the
// area lists mode creates no file at all. Catalogue records with a blank
// level and area belong to no area record and must not be listed either,
// also when the walk runs off the end of the area table after a plain area.
TEST_F(ListBoard, EmptyWalkGivesTheHeadingOnly) {
  const FileRec blank_key = {"  ", "   ", "NOAREA.ZIP", 1, Ymd(1990, 1, 1), "No area", false, false};
  const AreaRec empty_area = {"01", "006", "Nothing here", "E:\\FILES\\EMPTY\\", false, false, " "};
  struct Case {
    const char* what;
    std::vector<AreaRec> areas;
    std::vector<FileRec> files;
    const char* count;
  } cases[] = {
      // A fresh board: no area with files, no configuration record.
      {"leading 000 and level records only",
       {{"00", "000", "Sysop", "E:\\SYSOP\\", false, false, " "},
        {"01", "001", "Level One", "TOPLEVEL", false, false, " "}},
       {BoardFiles()[0], BoardFiles()[10], BoardFiles()[11]},
       "3"},
      {"an area without files last", {empty_area}, {blank_key, BoardFiles()[11]}, "2"},
      {"no area records", {}, {blank_key}, "1"},
      {"nothing at all", {}, {}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rebuild(c.areas, c.files);
    auto r = List({"/NC"});
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::string want = ";                        Quorvel Master File Listing                   \r\n" +
                       std::string(29, ' ') + "Prepared: 03/05/26\r\n" + std::string(35, ' ') +
                       "for: \r\n" + std::string(36, ' ') + "At: \r\n" + std::string(27, ' ') +
                       "List Contains " + c.count + " Files\r\n;\r\n;\r\n;\r\n;\r\n";
    EXPECT_EQ(want, testing::ReadFile(Path("MAST.INX")));

    auto sdirs = List({"/NC", "/SDIRS", "/P:NEW"});
    ASSERT_EQ(0, sdirs.exit_code) << sdirs.err;
    EXPECT_EQ(std::vector<std::string>{"MAST.INX"}, ListFiles());
  }

  // After the last area's files the walk ends; the blank-keyed record stays out.
  Rebuild({{"01", "005", "Utilities", "E:\\FILES\\UTIL\\", false, false, " "}},
          {blank_key, BoardFiles()[0]});
  auto r = List({"/NC", "/SDIRS"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ(std::vector<std::string>{"01005.INX"}, ListFiles());
  EXPECT_EQ(
      "@E:\\FILES\\UTIL\r\n;\r\n;" + std::string(64, '*') + "\r\n;*  Area 005 -- *Utilities*\r\n;" +
          std::string(64, '*') + "\r\n;  --->  Level 01 -- *Utilities*\r\n;\r\n"
          ";FILE NAME      SIZE    DATE     DESCRIPTION \r\n;" + std::string(79, '-') + "\r\n"
          "TOOLS.ZIP         512  02-01-93 Archive tools\r\n;  Count=1\r\n",
      testing::ReadFile(Path("01005.INX")));
}

// What the disk check stores and lists, file by file: a file is measured
// opened read-only, so a read-only file keeps its true size; what cannot be
// opened as a file gets -1 and the empty date; a size that the 32-bit file
// position cannot reach is -1 as well, with the file's true date; a DOS date
// of 0 (a time before 1980) is the empty date; two-digit years go through the
// century window.
TEST_F(ListBoard, DiskCheckFileByFile) {
  const Date old = Ymd(1990, 1, 1);
  Rebuild({{"01", "001", "Checks", "E:\\CHK\\", false, false, " "}},
          {{"01", "001", " LEAD.ZIP", 1, old, "leading blank", false, false},
           {"01", "001", "BIG.ISO", 1, old, "too big to measure", false, false},
           {"01", "001", "DIR.ZIP", 1, old, "a directory", false, false},
           {"01", "001", "EARLY.ZIP", 1, old, "dated before 1980", false, false},
           {"01", "001", "FIFO.ZIP", 1, old, "a pipe", false, false},
           {"01", "001", "GONE.ZIP", 1, old, "missing and off line", false, true},
           {"01", "001", "LATE.ZIP", 1, old, "dated 2085", false, false},
           {"01", "001", "LOCKED.ZIP", 1, old, "read-only", false, false},
           {"01", "001", "ZERO.ZIP", 1, old, "empty", false, false}});
  DiskFile("CHK/LEAD.ZIP", 11, 1993, 3, 5);
  DiskFile("CHK/BIG.ISO", 3000000000LL, 2001, 12, 25);
  std::filesystem::create_directories(Path("e/CHK/DIR.ZIP"));
  DiskFile("CHK/EARLY.ZIP", 7, 1975, 6, 1);
  ASSERT_EQ(0, ::mkfifo(Path("e/CHK/FIFO.ZIP").c_str(), 0644));
  DiskFile("CHK/LATE.ZIP", 5, 2085, 6, 1);
  DiskFile("CHK/LOCKED.ZIP", 300, 2010, 2, 3);
  ASSERT_EQ(0, ::chmod(Path("e/CHK/LOCKED.ZIP").c_str(), 0444));
  DiskFile("CHK/ZERO.ZIP", 0, 1980, 1, 1);

  const auto indexes = IndexFiles();
  auto r = List({"/SDIRS"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(
      "@E:\\CHK\r\n;\r\n;" + std::string(64, '*') + "\r\n;*  Area 001 -- *Checks*\r\n;" +
          std::string(64, '*') + "\r\n;  --->  Level 01 -- *Checks*\r\n;\r\n"
          ";FILE NAME      SIZE    DATE     DESCRIPTION \r\n;" + std::string(79, '-') + "\r\n"
          " LEAD.ZIP          11  03-05-93 leading blank\r\n"
          "BIG.ISO            -1  12-25-01 too big to measure\r\n"
          "DIR.ZIP            -1    -  -   a directory\r\n"
          "EARLY.ZIP           7    -  -   dated before 1980\r\n"
          "FIFO.ZIP           -1    -  -   a pipe\r\n"
          "GONE.ZIP           -1  Off-Line missing and off line\r\n"
          "LATE.ZIP            5  06-01-85 dated 2085\r\n"
          "LOCKED.ZIP        300  02-03-10 read-only\r\n"
          "ZERO.ZIP            0  01-01-80 empty\r\n"
          ";  Count=9\r\n",
      testing::ReadFile(Path("01001.INX")));
  const Stored want = {
      {" LEAD.ZIP", {11, "19930305"}}, {"BIG.ISO", {-1, "20011225"}},  {"DIR.ZIP", {-1, "        "}},
      {"EARLY.ZIP", {7, "        "}},  {"FIFO.ZIP", {-1, "        "}}, {"GONE.ZIP", {-1, "        "}},
      {"LATE.ZIP", {5, "19850601"}},   {"LOCKED.ZIP", {300, "20100203"}},
      {"ZERO.ZIP", {0, "19800101"}},
  };
  EXPECT_EQ(want, ReadCatalogue());
  EXPECT_TRUE(indexes == IndexFiles());
}

// The lists for browsers and programs from one walk: the text list stays
// as it is, every listed file is in the page and the JSON once (invisible
// ones only in the JSON, flagged), text is UTF-8 and escaped, long
// descriptions come from QVEXT.TXT, and the new-files list holds the files
// of the last n days by their PUTOL, newest first.
TEST_F(ListBoard, HtmlJsonAndNewFiles) {
  const Date today = Ymd(2026, 3, 5);
  auto days_ago = [&](int n) { return Date{today.jdn - n}; };
  Rebuild({{"01", "005", "Tools & <Utils>", "E:\\FILES\\UTIL\\", false, false, " "},
           {"01", "007", "Hidden", "E:\\FILES\\HIDDEN\\", false, false, " "},
           {"02", "000", "Misc \"quoted\"", "E:\\FILES\\MISC\\", false, false, " "},
           {"02", "001", "Level Two", "TOPLEVEL", false, false, " "}},
          {{"01", "005", "TAGS.ZIP", 512, Ymd(1993, 2, 1), "<b>bold</b> & \"q\" 'a'", false, false,
            today},
           {"01", "005", "ETE.ZIP", 100, Ymd(1994, 3, 4), "\x82t\x82 \xB3" "box\xB3", false, false,
            days_ago(6), true},
           {"01", "005", "SECRET.TXT", 10, Ymd(1995, 1, 7), "Invisible", true, false, today},
           {"01", "005", "OLD.ZIP", 5, Date{}, "Off line, dated long ago", false, true, days_ago(30)},
           {"01", "007", "HID.ZIP", 6, Ymd(1994, 4, 5), "Hidden", true, false, today},
           {"02", "000", "MISC.DOC", 1234, Ymd(2000, 10, 10), "Misc", false, false, days_ago(2), true},
           {"02", "000", "NOPUT.DOC", 1, Ymd(2000, 10, 10), "No date put on line", false, false, Date{}},
           {"02", "001", "LEVEL.ZIP", 1, Ymd(1990, 1, 1), "Under a level record", false, false, today}},
          "Owl & <Co>", "555");
  testing::WriteFile(Path("QVEXT.TXT"),
                     "?ETE.ZIP?\x82t\x82 \xB3" "box\xB3 and a second line\r\n"
                     "?MISC.DOC?&DELETE old\r\n"
                     "?TAGS.ZIP?not flagged in the catalogue\r\n");
  auto plain = List({"/NC"});
  ASSERT_EQ(0, plain.exit_code) << plain.err;
  const std::string master = testing::ReadFile(Path("MAST.INX"));

  auto r = List({"/NC", "/HTML", "/JSON", "/NEW:7"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(master, testing::ReadFile(Path("MAST.INX")));

  // The JSON read by an independent parser, one line per file.
  testing::WriteFile(Path("dump.py"), R"(import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
b = d["board"]
print(b["name"], b["phone"], b["prepared"], b["records"], sep="|")
for a in d["areas"]:
    for f in a["files"]:
        print(a["level"], a["area"], a["description"], a["path"], a["cd"], f["name"], f["size"],
              f["date"], f["put_online"], f["downloads"], f["invisible"], f["offline"],
              f["description"], f["long_description"], sep="|")
)");
  auto dump = testing::Run({"/usr/bin/python3", Path("dump.py"), Path("MAST.JSON")}, dir_.path(), {});
  ASSERT_EQ(0, dump.exit_code) << dump.err;
  EXPECT_EQ(
      "Owl & <Co>|555|2026-03-05|8\n"
      "01|005|Tools & <Utils>|E:\\FILES\\UTIL\\|False|ETE.ZIP|100|1994-03-04|2026-02-27|69|False|False|"
      "\u00e9t\u00e9 \u2502box\u2502|\u00e9t\u00e9 \u2502box\u2502 and a second line\n"
      "01|005|Tools & <Utils>|E:\\FILES\\UTIL\\|False|OLD.ZIP|5|None|2026-02-03|79|False|True|"
      "Off line, dated long ago|None\n"
      "01|005|Tools & <Utils>|E:\\FILES\\UTIL\\|False|SECRET.TXT|10|1995-01-07|2026-03-05|83|True|False|"
      "Invisible|None\n"
      "01|005|Tools & <Utils>|E:\\FILES\\UTIL\\|False|TAGS.ZIP|512|1993-02-01|2026-03-05|84|False|False|"
      "<b>bold</b> & \"q\" 'a'|None\n"
      "01|007|Hidden|E:\\FILES\\HIDDEN\\|False|HID.ZIP|6|1994-04-05|2026-03-05|72|True|False|Hidden|None\n"
      "02|000|Misc \"quoted\"|E:\\FILES\\MISC\\|False|MISC.DOC|1234|2000-10-10|2026-03-03|77|False|False|"
      "Misc|None\n"
      "02|000|Misc \"quoted\"|E:\\FILES\\MISC\\|False|NOPUT.DOC|1|2000-10-10|None|78|False|False|"
      "No date put on line|None\n",
      dump.out);

  // The page: each visible file once, nothing invisible, escaped UTF-8.
  const std::string page = testing::ReadFile(Path("MAST.HTM"));
  for (const char* name : {"TAGS.ZIP", "ETE.ZIP", "OLD.ZIP", "MISC.DOC", "NOPUT.DOC"}) {
    const std::string cell = std::string("<td class=\"n\">") + name + "</td>";
    const size_t at = page.find(cell);
    EXPECT_NE(std::string::npos, at) << name;
    EXPECT_EQ(std::string::npos, page.find(cell, at + 1)) << name;
  }
  for (const char* absent : {"SECRET.TXT", "HID.ZIP", "LEVEL.ZIP", "<b>", "http"}) {
    EXPECT_EQ(std::string::npos, page.find(absent)) << absent;
  }
  for (const char* shown :
       {"&lt;b&gt;bold&lt;/b&gt; &amp; &quot;q&quot; &#39;a&#39;", "<h1>Owl &amp; &lt;Co&gt;</h1>",
        "Area 005 &mdash; Tools &amp; &lt;Utils&gt;", "\u00e9t\u00e9 \u2502box\u2502 and a second line",
        "<td class=\"d\">Off-Line</td>", "<h2>Level 02</h2>", "Prepared 2026-03-05"}) {
    EXPECT_NE(std::string::npos, page.find(shown)) << shown;
  }

  // The new files of the last 7 days, newest first, in the master format.
  std::string lines;
  for (const char* l : {";                        Quorvel New Files Listing                     ",
                        "                             Prepared: 03/05/26",
                        "                              for: Owl & <Co>",
                        "                                  At: 555",
                        "                      New in the last 7 days: 3 Files", ";", ";",
                        ";AREA   FILE NAME      SIZE    DATE     DESCRIPTION ",
                        ";-------------------------------------------------------------------------------",
                        "005-01 TAGS.ZIP          512  02-01-93 <b>bold</b> & \"q\" 'a'",
                        "000-02 MISC.DOC         1234  10-10-00 Misc",
                        "005-01 ETE.ZIP           100  03-04-94 \x82t\x82 \xB3" "box\xB3"}) {
    lines += std::string(l) + "\r\n";
  }
  EXPECT_EQ(lines, testing::ReadFile(Path("NEWFILES.INX")));
  const std::string newpage = testing::ReadFile(Path("NEWFILES.HTM"));
  EXPECT_LT(newpage.find("TAGS.ZIP"), newpage.find("MISC.DOC"));
  EXPECT_LT(newpage.find("MISC.DOC"), newpage.find("ETE.ZIP"));
  EXPECT_EQ(std::string::npos, newpage.find("OLD.ZIP"));

  // Per area: one page per area list, and an index page linking them.
  auto sdirs = List({"/NC", "/SDIRS", "/HTML"});
  ASSERT_EQ(0, sdirs.exit_code) << sdirs.err;
  const std::string index = testing::ReadFile(Path("INDEX.HTM"));
  for (const char* area : {"01005", "01007", "02000"}) {
    EXPECT_NE(std::string::npos, index.find(std::string("<a href=\"") + area + ".HTM\">")) << area;
    EXPECT_TRUE(testing::FileExists(Path(std::string(area) + ".HTM"))) << area;
  }
  EXPECT_NE(std::string::npos, testing::ReadFile(Path("02000.HTM")).find("MISC.DOC"));
  EXPECT_EQ(std::string::npos, testing::ReadFile(Path("02000.HTM")).find("TAGS.ZIP"));

  // A page that cannot be made fails the run and leaves its old page; the
  // other pages are written.
  std::filesystem::create_directories(Path("01007.HTM.tmp"));
  testing::WriteFile(Path("02000.HTM"), "old");
  testing::WriteFile(Path("01007.HTM"), "old");
  auto failed = List({"/NC", "/SDIRS", "/HTML"});
  EXPECT_EQ(1, failed.exit_code);
  EXPECT_NE(std::string::npos, failed.err.find("list file 01007.HTM could not be written")) << failed.err;
  EXPECT_EQ("old", testing::ReadFile(Path("01007.HTM")));
  EXPECT_NE("old", testing::ReadFile(Path("02000.HTM")));
}

// The page in a real browser (headless Chromium from Debian): its script
// runs, fills the filter from the address and hides the rows that do not
// match; a screenshot at phone width is left for a look by eye
// (QUORVEL_KEEP_SCREENSHOT=path keeps it there).
TEST_F(ListBoard, PageRendersInAHeadlessBrowser) {
  const char* chromium = "/usr/bin/chromium";
  if (!testing::FileExists(chromium)) GTEST_SKIP() << "chromium is not installed";
  auto r = List({"/NC", "/HTML"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  std::filesystem::create_directories(Path("home"));
  const std::map<std::string, std::string> env = {{"HOME", Path("home")}};
  const std::vector<std::string> headless = {"/usr/bin/timeout", "120", chromium, "--headless",
                                             "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                                             "--user-data-dir=" + Path("home/profile")};
  std::vector<std::string> argv = headless;
  argv.push_back("--dump-dom");
  argv.push_back("file://" + Path("MAST.HTM") + "?q=archive");
  auto dom = testing::Run(argv, dir_.path(), env);
  ASSERT_EQ(0, dom.exit_code) << dom.err;
  EXPECT_NE(std::string::npos, dom.out.find("<input id=\"q\" type=\"search\"")) << dom.out;
  EXPECT_EQ(std::string::npos, dom.out.find("aria-label=\"Filter by name or description\" hidden"));
  // "archive" is in the descriptions of TOOLS.ZIP and ARJ241.EXE only.
  EXPECT_NE(std::string::npos, dom.out.find("<tr><td class=\"n\">TOOLS.ZIP</td>")) << dom.out;
  EXPECT_NE(std::string::npos, dom.out.find("<tr><td class=\"n\">ARJ241.EXE</td>"));
  EXPECT_NE(std::string::npos, dom.out.find("<tr hidden=\"\"><td class=\"n\">OLD.ZIP</td>"));
  EXPECT_NE(std::string::npos, dom.out.find("<tr hidden=\"\"><td class=\"n\">MISC.DOC</td>"));

  argv = headless;
  argv.push_back("--window-size=412,900");
  argv.push_back("--screenshot=" + Path("phone.png"));
  argv.push_back("file://" + Path("MAST.HTM"));
  auto shot = testing::Run(argv, dir_.path(), env);
  ASSERT_EQ(0, shot.exit_code) << shot.err;
  const std::string png = testing::ReadFile(Path("phone.png"));
  ASSERT_GT(png.size(), 10000u);
  EXPECT_EQ("\x89PNG", png.substr(0, 4));
  if (const char* keep = std::getenv("QUORVEL_KEEP_SCREENSHOT")) testing::WriteFile(keep, png);
}

// The added switches are found only as switches of their own, and never in
// the list path (everything after "/P:").
TEST_F(ListBoard, AddedSwitchesChangeNoExistingCommandLine) {
  std::filesystem::create_directories(Path("p/HTML"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> made;  // besides the text list
  } cases[] = {
      {{"/NC", "/P:P/HTML/"}, {}},
      {{"/NC", "/HTMLX", "/JSONS", "/NEW:X"}, {}},
      {{"/LIST/NC/JSON"}, {"MAST.JSON"}},
      {{"/NC", "/NEW:3/HTML"}, {"MAST.HTM", "NEWFILES.HTM", "NEWFILES.INX"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    for (const char* f : {"MAST.HTM", "MAST.JSON", "NEWFILES.INX", "NEWFILES.HTM"}) {
      std::filesystem::remove(Path(f));
    }
    auto r = List(c.args);
    ASSERT_EQ(0, r.exit_code) << r.err;
    std::vector<std::string> made;
    for (const char* f : {"MAST.HTM", "MAST.JSON", "NEWFILES.HTM", "NEWFILES.INX"}) {
      if (testing::FileExists(Path(f))) made.push_back(f);
    }
    EXPECT_EQ(c.made, made);
  }
  EXPECT_TRUE(testing::FileExists(Path("p/HTML/MAST.INX")));
}

// An area on a CD server that is not itself a CD area is checked through
// its true drive, the way /ADD reaches its files; FARPATH's drive F: is not
// mapped at all.
TEST_F(ListBoard, CdServerAreaIsCheckedThroughItsTrueDrive) {
  Rebuild({{"01", "001", "Served", "F:\\SRV\\", false, true, "E"}},
          {{"01", "001", "SRV.ZIP", 1, Ymd(1990, 1, 1), "on the server", false, false},
           {"01", "001", "GONE.ZIP", 1, Ymd(1990, 1, 1), "not there", false, false}});
  DiskFile("SRV/SRV.ZIP", 321, 2001, 1, 2);
  auto r = List({"/SDIRS"});
  ASSERT_EQ(0, r.exit_code) << r.err;
  EXPECT_EQ("", r.err);
  const Stored want = {{"SRV.ZIP", {321, "20010102"}}, {"GONE.ZIP", {-1, "        "}}};
  EXPECT_EQ(want, ReadCatalogue());
  // The path line still names the drive the callers see through the server.
  EXPECT_EQ("@E:\\SRV\r\n", testing::ReadFile(Path("01001.INX")).substr(0, 9));
}

TEST_F(ListBoard, MissingTableIsARunTimeError) {
  testing::WriteFile(Path("MAST.INX"), "old master\r\n");
  std::filesystem::remove(Path("fardata.dbf"));
  auto r = List({"/NC"});
  EXPECT_EQ(1, r.exit_code);
  EXPECT_NE(std::string::npos, r.err.find("fardata")) << r.err;
  // The new list was begun before the tables were opened, under its
  // temporary name: the old one stays and the temporary file is gone.
  EXPECT_EQ("old master\r\n", testing::ReadFile(Path("MAST.INX")));
  EXPECT_EQ(std::vector<std::string>{"MAST.INX"}, ListFiles());
  EXPECT_FALSE(testing::FileExists(Path("MAST.INX.tmp")));
}

// The same board listed inside the test process, where the screen's cells,
// colours and cursor can be looked at.
class TerminalRecorder : public runtime::Terminal {
 public:
  bool IsTerminal() const override { return tty; }
  bool InputIsTerminal() const override { return false; }
  void Write(std::string_view bytes) override { written.append(bytes); }
  bool WaitKey(double) override { return false; }
  std::string written;
  bool tty = true;
};

class ListScreen : public ListBoard {
 protected:
  void SetUp() override {
    ListBoard::SetUp();
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_cwd_ = buf;
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
    ::setenv("QUORVEL_DRIVE_E", Path("e").c_str(), 1);
    runtime::LocalTime t;
    t.year = 2026;
    t.month = 3;
    t.day = 5;
    t.hour = 9;
    t.minute = 5;
    t.weekday = 4;
    clock_ = std::make_unique<runtime::FixedClock>(t);
    runtime::SetDefaultClock(clock_.get());
    console_ = std::make_unique<runtime::Console>(&terminal_);
    runtime::SetTheConsole(console_.get());
    env_ = runtime::NewPosixEnv();
    use_env_ = std::make_unique<runtime::ScopedDefaultEnv>(env_.get());
  }
  void TearDown() override {
    EXPECT_TRUE(runtime::TheWorkAreas().CloseAll().ok());
    use_env_.reset();
    runtime::SetTheConsole(nullptr);
    runtime::SetDefaultClock(nullptr);
    ::unsetenv("QUORVEL_DRIVE_E");
    ASSERT_EQ(0, ::chdir(saved_cwd_.c_str()));
  }

  void ListHere(const std::string& commline, const std::string& inxpath = "") {
    runtime::ScopeGuard run;
    runtime::CreateValue("COMMLINE", commline);
    EXPECT_TRUE(QVLIST(true, false, inxpath));
    console_->Flush();
  }

  std::string Row(int r) {
    std::string s = console_->RowText(r);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  }

  std::string saved_cwd_;
  std::unique_ptr<runtime::FixedClock> clock_;
  TerminalRecorder terminal_;
  std::unique_ptr<runtime::Console> console_;
  std::unique_ptr<runtime::Env> env_;
  std::unique_ptr<runtime::ScopedDefaultEnv> use_env_;
};

TEST_F(ListScreen, RowsColoursCursorAndBell) {
  struct Case {
    const char* commline;
    const char* row2;
  } cases[] = {
      {"/LIST /NC", "Processing MASTER File List"},
      {"/LIST /NC /SDIRS", "Processing Directory Lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commline);
    terminal_.written.clear();
    ListHere(c.commline);
    EXPECT_EQ(" QUORVEL 2.2 LIST MGR. ", console_->RowText(0).substr(0, 23));
    EXPECT_EQ("09:05   ", console_->RowText(0).substr(72));
    for (int col = 0; col < runtime::Console::kCols; ++col) {
      // W+/R, then the notice in N/BG, then the time in W+/BG.
      const uint8_t want = col < 23 ? 0x4F : col < 72 ? 0x30 : 0x3F;
      EXPECT_EQ(want, console_->cell(0, col).attr) << col;
    }
    EXPECT_EQ("", Row(1));
    EXPECT_EQ(c.row2, Row(2));
    EXPECT_EQ("Processing Area 005-02  *Games on CD*", Row(3));
    EXPECT_EQ("Processing record      15", Row(4));
    EXPECT_EQ("Processing Complete!", Row(5));
    // Everything below the banner is bright white on black, the rest of
    // the screen cleared in that colour.
    for (int row = 1; row < runtime::Console::kRows; ++row) {
      if (row > 5) {
        EXPECT_EQ("", Row(row)) << row;
      }
      for (int col = 0; col < runtime::Console::kCols; ++col) {
        ASSERT_EQ(0x0F, console_->cell(row, col).attr) << row << "," << col;
      }
    }
    EXPECT_EQ(5, console_->row());
    EXPECT_EQ(20, console_->col());
    EXPECT_EQ(1, std::count(terminal_.written.begin(), terminal_.written.end(), '\a'));
  }
}

// A list that fails at its last steps (disk full, a write refused, the
// rename refused) leaves the old list and no temporary file, and says so.
TEST_F(ListScreen, LateFailuresKeepTheOldList) {
  struct Case {
    const char* what;
    void (*arm)(runtime::FaultEnv*);
  } cases[] = {
      {"disk full", [](runtime::FaultEnv* f) { f->DiskFullAfter(100); }},
      {"write refused", [](runtime::FaultEnv* f) { f->FailRandomWrite(1); }},
      {"rename refused", [](runtime::FaultEnv* f) { f->FailRename(1); }},
  };
  // One after the other, and with workers (the list's blocks then written
  // behind the walk, on a thread of their own).
  for (const int threads : {0, 3}) {
    SetListThreadsForTesting(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (threads > 0 ? " with workers" : ""));
      testing::WriteFile(Path("MAST.INX"), "old master\r\n");
      runtime::FaultEnv fault(env_.get());
      runtime::ScopedDefaultEnv use(&fault);
      c.arm(&fault);
      ListHere("/LIST /NC");
      EXPECT_EQ(threads, ListWorkersStartedForTesting());
      EXPECT_EQ("old master\r\n", testing::ReadFile(Path("MAST.INX")));
      EXPECT_EQ(std::vector<std::string>{"MAST.INX"}, ListFiles());
      EXPECT_FALSE(testing::FileExists(Path("MAST.INX.tmp")));
      EXPECT_EQ("Error: list file MAST.INX could not be written", Row(6));
      EXPECT_TRUE(runtime::FailureNoted());
    }
  }
  SetListThreadsForTesting(-1);
}

// The lines for cron mail: lists written, files listed, what the disk check
// changed and the files it did not find, by name.
TEST_F(ListScreen, SummaryLines) {
  struct Case {
    const char* commline;
    std::vector<std::string> lines;
    const char* inxpath = "";
  } cases[] = {
      {"/LIST /NC /SDIRS",
       {"/LIST: 5 area lists written, 8 files listed", "/LIST: no disk check (/NC)"}},
      {"/LIST",
       {"/LIST: MAST.INX written, 8 files listed",
        "/LIST: disk check: 7 sizes changed, 2 files not found",
        "  not found: E:\\FILES\\UTIL\\OLD.ZIP", "  not found: E:\\FILES\\HIDDEN\\HID2.ZIP"}},
      {"/LIST",  // the sizes are stored now
       {"/LIST: MAST.INX written, 8 files listed",
        "/LIST: disk check: 0 sizes changed, 2 files not found",
        "  not found: E:\\FILES\\UTIL\\OLD.ZIP", "  not found: E:\\FILES\\HIDDEN\\HID2.ZIP"}},
      {"/LIST /NC /HTML /JSON /NEW:63",
       {"/LIST: MAST.INX written, 8 files listed", "/LIST: 1 HTML page written", "/LIST: MAST.JSON written",
        "/LIST: NEWFILES.INX and NEWFILES.HTM written, 8 files new in the last 63 days",
        "/LIST: no disk check (/NC)"}},
      {"/LIST /NC /SDIRS /HTML /NEW:62",
       {"/LIST: 5 area lists written, 8 files listed", "/LIST: 6 HTML pages written",
        "/LIST: NEWFILES.INX and NEWFILES.HTM written, 0 files new in the last 62 days",
        "/LIST: no disk check (/NC)"}},
      {"/LIST /NC /SDIRS",
       {"/LIST: 0 area lists written, 8 files listed",
        "/LIST: 5 list files could not be written (the old lists kept): NOWHERE\\01005.INX and more",
        "/LIST: no disk check (/NC)"},
       "NOWHERE\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.commline);
    runtime::ClearSummary();
    ListHere(c.commline, c.inxpath);
    EXPECT_EQ(c.lines, runtime::SummaryLines());
    EXPECT_TRUE(runtime::TheWorkAreas().CloseAll().ok());
  }
  runtime::ClearSummary();
}


// The areas' lines on worker threads against the walk of one area after the
// other: the same list files, final screen, summary, standard error and exit
// status, on a board made to have the workers give areas up (records the
// short way cannot take, areas over the cap, a damaged index, lists that
// cannot be written, names a worker's Env must not write).
class ListBothWays : public ListScreen {
 protected:
  void SetUp() override {
    ListScreen::SetUp();
    std::vector<AreaRec> areas;
    std::vector<FileRec> files;
    static std::vector<std::string> names;  // the records' texts, kept for the board's life
    names.clear();
    names.reserve(2000);
    auto text = [](std::string t) -> const char* { return names.emplace_back(std::move(t)).c_str(); };
    for (int a = 1; a <= 24; ++a) {
      const char* area = text((a < 10 ? "00" : "0") + std::to_string(a));
      // An area code in lower case, and an area record twice.
      if (a == 20) area = "0ab";
      areas.push_back({"01", area, text("Area " + std::to_string(a)), "E:\\FILES\\", false, false, " "});
      if (a == 9) areas.push_back({"01", area, "Area 9 again", "E:\\FILES\\", false, false, " "});
      if (a == 12) areas.push_back({"01", "100", "Level", "TOPLEVEL", false, false, " "});
      const int n = (a * 7) % 23;
      for (int f = 0; f < n; ++f) {
        const double size = f == 3 ? 99999999 : f == 4 ? -5 : f == 5 ? 100000000 : f * 1000.0 + a;
        files.push_back({"01", area, text("F" + std::to_string(a) + "_" + std::to_string(f) + ".ZIP"), size,
                         f == 6 ? Date{} : Ymd(1990 + f, 1 + a % 12, 1 + f), text("File " + std::to_string(f)),
                         f % 5 == 2, f % 7 == 1});
      }
    }
    Rebuild(areas, files, "Night Owl BBS", "+1 555 0100");
    // The directory was made again: the run's current directory and Env anew.
    ASSERT_EQ(0, ::chdir(dir_.path().c_str()));
    use_env_.reset();
    env_ = runtime::NewPosixEnv();
    use_env_ = std::make_unique<runtime::ScopedDefaultEnv>(env_.get());
    // Bytes no writer of ours leaves: a deleted record, a size the short
    // way cannot read (its area is walked by the main thread), a NUL in a
    // description (the line ends there).
    Patch("F3_1.ZIP", 0, 1, "*");
    PatchField("F5_2.ZIP", "SIZE", "    12 34 ");
    PatchField("F7_1.ZIP", "DESCRIP", std::string("cut\0here", 8));
  }

  // The record of a file, as record number.
  int32_t RecordOf(const std::string& name) {
    auto env = runtime::NewPosixEnv();
    runtime::WorkAreas wa(env.get());
    EXPECT_TRUE(wa.Use(Path("quorvel.dbf")).ok());
    int32_t found = 0;
    while (!wa.eof() && found == 0) {
      std::string n = runtime::AsString(wa.Field("FILE_NAME"));
      if (n.substr(0, n.find_last_not_of(' ') + 1) == name) found = wa.RecNo();
      EXPECT_TRUE(wa.Skip(1).ok());
    }
    EXPECT_TRUE(wa.CloseAll().ok());
    EXPECT_NE(found, 0) << name;
    return found;
  }
  // Overwrites bytes of a file's record, from offset in the record.
  void Patch(const std::string& name, size_t offset, size_t n, const std::string& bytes) {
    const int32_t recno = RecordOf(name);
    std::string dbf = testing::ReadFile(Path("quorvel.dbf"));
    const size_t header = static_cast<uint8_t>(dbf[8]) | static_cast<uint8_t>(dbf[9]) << 8;
    const size_t rl = static_cast<uint8_t>(dbf[10]) | static_cast<uint8_t>(dbf[11]) << 8;
    dbf.replace(header + static_cast<size_t>(recno - 1) * rl + offset, n, bytes);
    testing::WriteFile(Path("quorvel.dbf"), dbf);
  }
  void PatchField(const std::string& name, const std::string& field, const std::string& bytes) {
    auto env = runtime::NewPosixEnv();
    runtime::WorkAreas wa(env.get());
    ASSERT_TRUE(wa.Use(Path("quorvel.dbf")).ok());
    char type;
    int offset, length;
    ASSERT_TRUE(wa.FieldPlace(wa.FieldIndex(field), &type, &offset, &length));
    ASSERT_TRUE(wa.CloseAll().ok());
    std::string v = bytes;
    v.resize(static_cast<size_t>(length), ' ');
    Patch(name, static_cast<size_t>(offset), v.size(), v);
  }
  // The index entry of a file's record made to lead past the table's end.
  void DamageIndexEntry(const std::string& name) {
    const int32_t recno = RecordOf(name);
    std::string ndx = testing::ReadFile(Path("farea.ndx"));
    bool done = false;
    for (size_t at = 0; !done && (at = ndx.find(name, at)) != std::string::npos; ++at) {
      // A leaf entry: no page to the left, the record's number.
      if (at < 13) continue;
      int32_t r, left;
      std::memcpy(&left, &ndx[at - 13], 4);
      std::memcpy(&r, &ndx[at - 9], 4);
      if (left != 0 || r != recno) continue;
      const int32_t past = 99999;
      std::memcpy(&ndx[at - 9], &past, 4);
      done = true;
    }
    ASSERT_TRUE(done) << name;
    testing::WriteFile(Path("farea.ndx"), ndx);
  }

  void UseTerminal(bool tty) {
    terminal_.tty = tty;
    console_ = std::make_unique<runtime::Console>(&terminal_);
    runtime::SetTheConsole(console_.get());
  }

  struct Outcome {
    int status = -1;
    int workers = 0;
    std::string screen;  // every row's text and colours, and the cursor
    std::string err;
    std::map<std::string, std::string> files;  // what the run left beside the tables
  };

  // One run in a child process, so that a run-time error ends it as it ends
  // the program. The list files it left are removed afterwards.
  Outcome RunList(const std::string& commline, int threads, size_t cap = 0) {
    const std::string out = dir_.path() + "-screen";
    const std::string err = dir_.path() + "-stderr";
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      SetListThreadsForTesting(threads, cap);
      runtime::SetExitHook([&](int status) {
        std::string dump = std::to_string(ListWorkersStartedForTesting()) + "\n";
        for (int r = 0; r < runtime::Console::kRows; ++r) {
          dump += console_->RowText(r) + "|";
          for (int c = 0; c < runtime::Console::kCols; ++c) {
            dump += "0123456789ABCDEF"[console_->cell(r, c).attr >> 4];
            dump += "0123456789ABCDEF"[console_->cell(r, c).attr & 15];
          }
          dump += "\n";
        }
        dump += std::to_string(console_->row()) + "," + std::to_string(console_->col()) + "\n";
        for (const std::string& line : runtime::SummaryLines()) dump += line + "\n";
        testing::WriteFile(out, dump);
        ::_exit(status);
      });
      ListHere(commline);
      runtime::EndProgram(0);
    }
    Outcome o;
    int ws = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &ws, 0));
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + ws;
    o.screen = testing::ReadFile(out);
    o.workers = std::atoi(o.screen.c_str());
    o.screen = o.screen.substr(o.screen.find('\n') + 1);
    o.err = testing::ReadFile(err);
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string n = e.path().filename().string();
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".dbf" || n.substr(n.size() - 4) == ".ndx")) continue;
      if (n == "e" || n == dispatch::kLockFile) continue;
      o.files[n] = e.is_regular_file() ? testing::ReadFile(e.path().string()) : "(directory)";
      if (n.size() > 4 && n.substr(n.size() - 4) == ".INX") std::filesystem::remove(e.path());
    }
    return o;
  }

  // Serial and parallel runs alike; the parallel one with workers. A run
  // that ends on an error may have put later area lists in place already
  // (the workers' areas ahead): each of them must be the whole list of a
  // run without the error, from `ahead`.
  void ExpectBothWaysAlike(const std::string& commline, size_t cap = 0, const std::function<void()>& before = nullptr,
                           const std::map<std::string, std::string>* ahead = nullptr) {
    SCOPED_TRACE(commline + " cap " + std::to_string(cap));
    if (before) before();
    const Outcome serial = RunList(commline, 0);
    // Three workers take the areas one by one, one worker in batches.
    for (const int threads : {3, 1}) {
      SCOPED_TRACE(threads);
      if (before) before();
      const Outcome parallel = RunList(commline, threads, cap);
      EXPECT_EQ(0, serial.workers);
      EXPECT_EQ(threads, parallel.workers);
      EXPECT_EQ(serial.status, parallel.status);
      EXPECT_EQ(serial.screen, parallel.screen);
      EXPECT_EQ(serial.err, parallel.err);
      for (const auto& [name, bytes] : serial.files) {
        auto it = parallel.files.find(name);
        ASSERT_NE(it, parallel.files.end()) << name;
        EXPECT_EQ(bytes, it->second) << name;
      }
      for (const auto& [name, bytes] : parallel.files) {
        if (serial.files.count(name)) continue;
        ASSERT_NE(ahead, nullptr) << name;
        ASSERT_TRUE(ahead->count(name)) << name;
        EXPECT_EQ(ahead->at(name), bytes) << name;
      }
    }
    last_ = serial;
  }

  Outcome last_;
};

TEST_F(ListBothWays, SameListsScreenAndEnd) {
  ExpectBothWaysAlike("/LIST /NC");
  // (A failure an earlier test of this process noted is the runs' too.)
  const int ok_status = runtime::FailureNoted() ? 1 : 0;
  EXPECT_EQ(ok_status, last_.status) << last_.err;
  ASSERT_TRUE(last_.files.count("MAST.INX"));
  // The line with the NUL ends there; the deleted record is listed.
  EXPECT_NE(std::string::npos, last_.files["MAST.INX"].find("cut\r\n"));
  EXPECT_NE(std::string::npos, last_.files["MAST.INX"].find("F3_1.ZIP"));
  // Areas handed over in pieces of a line, and of a few lines.
  ExpectBothWaysAlike("/LIST /NC", 1);
  ExpectBothWaysAlike("/LIST /NC", 700);
  // The area lists, with the lower-case area code and the area listed twice.
  ExpectBothWaysAlike("/LIST /NC /SDIRS");
  EXPECT_EQ(ok_status, last_.status);
  EXPECT_TRUE(last_.files.count("010ab.INX"));
  EXPECT_TRUE(last_.files.count("01009.INX"));
}

TEST_F(ListBothWays, AreaGivenUpAfterItsFirstPieces) {
  // A visible record the short way cannot read, after lines of its area
  // were handed over already (pieces of a line or two): the main thread
  // walks the area again and writes only the lines after them.
  for (const size_t cap : {1, 150}) {
    ExpectBothWaysAlike("/LIST /NC", cap, [this] { PatchField("F6_4.ZIP", "SIZE", "    12 34 "); });
    EXPECT_EQ(runtime::FailureNoted() ? 1 : 0, last_.status) << last_.err;
    const std::string& list = last_.files["MAST.INX"];
    EXPECT_EQ(list.find("F6_3.ZIP"), list.rfind("F6_3.ZIP"));
  }
}

TEST_F(ListBothWays, ListsThatCannotBeWritten) {
  auto obstacles = [this] {
    std::filesystem::create_directories(Path("01003.INX.tmp/sub"));
    testing::WriteFile(Path("01004.INX"), "old\r\n");
    ASSERT_EQ(0, ::chmod(Path("01004.INX").c_str(), 0444));
    testing::WriteFile(Path("01016.INX"), "old\r\n");
    ASSERT_EQ(0, ::chmod(Path("01016.INX").c_str(), 0444));
  };
  ExpectBothWaysAlike("/LIST /NC /SDIRS", 0, obstacles);
  EXPECT_EQ(1, last_.status);
  EXPECT_NE(std::string::npos, last_.screen.find("Error: list file 01003.INX and 2 more could not be written"));
  // Without a terminal each one goes to standard error, in area order.
  UseTerminal(false);
  ExpectBothWaysAlike("/LIST /NC /SDIRS", 0, obstacles);
  EXPECT_NE(std::string::npos, last_.err.find("01003.INX"));
  EXPECT_LT(last_.err.find("01004.INX"), last_.err.find("01016.INX"));
  // The master list in the way.
  ExpectBothWaysAlike("/LIST /NC", 0, [this] { std::filesystem::create_directories(Path("MAST.INX.tmp/sub")); });
  EXPECT_EQ(1, last_.status);
}

TEST_F(ListBothWays, DamagedIndexIsTheSameRunTimeError) {
  // Met by a worker in the middle of an area: the main thread walks that
  // area and reports it as ever.
  const std::map<std::string, std::string> whole = RunList("/LIST /NC /SDIRS", 3).files;
  DamageIndexEntry("F13_8.ZIP");
  for (const bool tty : {true, false}) {
    UseTerminal(tty);
    ExpectBothWaysAlike("/LIST /NC");
    EXPECT_EQ(1, last_.status);
    ExpectBothWaysAlike("/LIST /NC /SDIRS", 0, nullptr, &whole);
    EXPECT_EQ(1, last_.status);
  }
  EXPECT_NE(std::string::npos, last_.err.find("the index does not agree")) << last_.err;
}

}  // namespace
}  // namespace quorvel::lists
