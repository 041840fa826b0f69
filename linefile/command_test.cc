// COMMAND: the arguments as a DOS command tail, filled once. CURDIR: which
// drive its argument selects, and the current directory in DOS form.
#include <filesystem>

#include "linefile/linefile_testing.h"
#include "platform/fault_env.h"

namespace quorvel::linefile {
namespace {

// Hands out chosen program arguments and records which drive was asked for.
class FakeEnv : public runtime::EnvWrapper {
 public:
  FakeEnv() : EnvWrapper(runtime::PosixEnv()) {}
  std::vector<std::string> ProgramArguments() override {
    ++argument_calls;
    return args;
  }
  std::string CurrentDirectory(char drive) override {
    // The default drive arrives as character 0, so asking for it makes this string one byte long,
    // while an env that was not asked keeps it empty.
    asked.push_back(drive);
    return answer;
  }
  std::vector<std::string> args;
  int argument_calls = 0;
  std::string asked;
  std::string answer = "C:\\BBS";
};

using CommandTest = LineFileTest;

// The cut to 127 bytes comes before leading blanks are skipped. In the last case three blanks, the
// joining blank and 130 z's make 134 bytes; the cut leaves 127, and dropping four blanks leaves
// 123 z's. Trailing blanks stay, so the 17 characters of the fourth case lose just their first
// three.
TEST_F(CommandTest, CommandJoinsTheArgumentsLikeADosCommandTail) {
  struct Case {
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {{}, ""},
      {{"/ADD"}, "/ADD"},
      {{"/list", "/P:C:\\BBS\\LISTS"}, "/list /P:C:\\BBS\\LISTS"},
      {{"  ", "/XSQZ", "/SPEED", " "}, "/XSQZ /SPEED  "},  // 17 characters given
      {{"\t \t", ""}, ""},
      {{"\t/INDEX\t/W:D:\\TMP"}, "/INDEX\t/W:D:\\TMP"},
      {{"a\rb", "c"}, "a"},
      {{std::string(100, 'x'), std::string(100, 'y')}, std::string(100, 'x') + " " + std::string(26, 'y')},
      {{"   ", std::string(130, 'z')}, std::string(127 - 4, 'z')},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    runtime::ScopedDefaultEnv use(&env);
    env.args = c.args;
    // COMMAND keeps its first result, so without this reset the later cases would get the first
    // case's tail.
    ResetLineFileState();
    EXPECT_EQ(c.tail, COMMAND()) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CommandTest, CommandIsFilledOnce) {
  FakeEnv env;
  runtime::ScopedDefaultEnv use(&env);
  env.args = {"/LIST", "/NC"};
  EXPECT_EQ("/LIST /NC", COMMAND());
  env.args = {"/ADD"};
  EXPECT_EQ("/LIST /NC", COMMAND());
  // The count shows that the second call did not even ask for the arguments again.
  EXPECT_EQ(1, env.argument_calls);
}

// A tab is not skipped here, unlike in COMMAND, so "\tB" falls back to the default drive, as a
// digit or a colon does.
TEST_F(CommandTest, CurdirLooksAtTheFirstCharacterAfterBlanks) {
  struct Case {
    const char* drive;
    char asked;  // 0: the default drive
  } cases[] = {
      {"", 0},     {"b", 'B'}, {"B:", 'B'}, {"bob", 'B'}, {" B:\\TEMP", 'B'}, {"z", 'Z'},
      {"7", 0},    {"   ", 0}, {"\tB", 0},  {":", 0},     {"  c", 'C'},
  };
  for (const Case& c : cases) {
    FakeEnv env;
    runtime::ScopedDefaultEnv use(&env);
    EXPECT_EQ("C:\\BBS", CURDIR(c.drive));
    // A plain C string would lose the zero byte; the counted constructor keeps it as a
    // one-character string.
    EXPECT_EQ(std::string(1, c.asked), env.asked) << '"' << c.drive << '"';
  }
  FakeEnv env;
  runtime::ScopedDefaultEnv use(&env);
  EXPECT_EQ("C:\\BBS", CURDIR());
  env.answer = "";
  // An empty answer from the environment is passed on unchanged.
  EXPECT_EQ("", CURDIR("Q"));
}

TEST_F(CommandTest, CurdirWritesTheCurrentDirectoryOnItsDrive) {
  // The canonical path has no symbolic links, so the drive's root is spelled as the system reports
  // the working directory after chdir.
  std::string root = std::filesystem::canonical(dir_.path()).string();
  std::filesystem::create_directories(root + "/Bbs/Files");
  ::setenv("QUORVEL_DRIVE_C", root.c_str(), 1);
  EXPECT_EQ("C:\\", CURDIR());
  EXPECT_EQ("C:\\", CURDIR("c"));
  ASSERT_EQ(0, ::chdir((root + "/Bbs/Files").c_str()));
  // The directory names keep their case, and there is no closing backslash except at the root.
  EXPECT_EQ("C:\\Bbs\\Files", CURDIR());
  EXPECT_EQ("C:\\Bbs\\Files", CURDIR("   "));
  // A caller that adds a backslash gets the directory's name with one.
  EXPECT_EQ("C:\\Bbs\\Files\\farea.ndx", CURDIR() + "\\farea.ndx");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ("", CURDIR("Y"));
  ::testing::internal::GetCapturedStderr();
  ::unsetenv("QUORVEL_DRIVE_C");
}

}  // namespace
}  // namespace quorvel::linefile
