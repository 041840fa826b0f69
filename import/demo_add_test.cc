// /ADD on the setup tool's demo board: every kind of listing line the demo
// shows lands where the demo says it does.
#include <gtest/gtest.h>

#include <string>

#include "setup/demo_board.h"
#include "testsupport/testsupport.h"

namespace quorvel::import {
namespace {

TEST(DemoBoardTest, AddImportsTheDemoBoard) {
  testing::TempDir dir;
  const std::string board = dir / "board";
  ASSERT_EQ(dispatch::MakeDemoBoard(board), 0);
  // A second call leaves the board alone.
  EXPECT_EQ(dispatch::MakeDemoBoard(board), 1);

  const testing::RunResult r =
      testing::Run({"/usr/bin/timeout", "60", "faketime", "2024-03-07 10:30:00", QUORVEL_BIN, "/ADD"}, board,
                   {{"QUORVEL_DRIVE_C", board}, {"TZ", "UTC"}, {"NO_FAKE_STAT", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Processing Complete!!"), std::string::npos);

  EXPECT_EQ(testing::ReadFile(board + "/QVEXT.TXT"),
            "?PKZ204G.EXE?PKWARE compression utilities Self-extracting archive: run it in an empty "
            "directory. Holds PKZIP, PKUNZIP and PKSFX with their manuals.\r\n"
            "?SYSOP.ZIP?Sysop tools, hidden from the lists Left out of the file lists.\r\n"
            "?DOOM19S.ZIP?DOOM shareware v1.9 Episode one: Knee-Deep in the Dead\r\n"
            "?PACMAN.ZIP?Arcade classic Pac-Man for VGA: continues the last file of the DIR file "
            "before.\r\n");
  const std::string log = testing::ReadFile(board + "/QVDUPS.LOG");
  EXPECT_EQ(log,
            "03/07/24  001-01  README.TXT        204  03/15/94  Read this first\r\n"
            "03/07/24  002-01  DOOM19S.ZIP   2394245  12/15/94  DOOM shareware v1.9\r\n");
}

}  // namespace
}  // namespace quorvel::import
