// Archive descriptions: archives made here with the system's own tools,
// sound, damaged, encrypted and hostile, and the cleaning of the text.
#include "scan/description.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"
#include "testsupport/testsupport.h"

namespace quorvel::scan {
namespace {

using testing::ReadFile;
using testing::Shell;
using testing::WriteFile;

// Packs small files into real archives in a temporary directory, reads their descriptions back and
// checks the status, bytes and unsafe-name flag of each result. The fixture supplies the directory
// and the Env; Sh and WriteFile make the files and Read opens one under the given limits. Steps
// within a test keep their order, because later commands pack or overwrite what earlier ones left.
// The text cleaning and name checks work on strings alone.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = runtime::NewPosixEnv(); }

  // Runs a shell command in the directory; fails the test when it fails.
  void Sh(const std::string& command) {
    const testing::RunResult r = Shell(command, dir_.path());
    // ASSERT_EQ returns from Sh, not from the test, so after a failed command the test runs on,
    // already marked as failed.
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
  }
  DizResult Read(const std::string& name, ReadLimits limits = {}) {
    return ReadArchiveDescription(env_.get(), dir_ / name, limits);
  }

  testing::TempDir dir_;
  std::unique_ptr<runtime::Env> env_;
};

TEST_F(ArchiveTest, FindsTheDescriptionAtTheTopOfEachFormat) {
  WriteFile(dir_ / "FILE_ID.DIZ", "Tool v2\r\nSecond line\r\n");
  WriteFile(dir_ / "prog.exe", std::string(5000, 'x'));
  Sh("zip -q a.zip prog.exe FILE_ID.DIZ");
  Sh("7z a -bd -bso0 b.7z prog.exe FILE_ID.DIZ");
  Sh("tar czf c.tgz prog.exe FILE_ID.DIZ");
  // No LHA maker is packaged: a stored (-lh0-) level-0 archive is simple
  // enough to write here.
  WriteFile(
      dir_ / "lzh.py",
      "import struct, sys\n"
      "def crc16(data):\n"
      "    crc = 0\n"
      "    for b in data:\n"
      "        crc ^= b\n"
      "        for _ in range(8):\n"
      "            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1\n"
      "    return crc\n"
      "out = b''\n"
      "for name in sys.argv[2:]:\n"
      "    data = open(name, 'rb').read()\n"
      "    n = name.encode()\n"
      "    body = b'-lh0-' + struct.pack('<IIIBBB', len(data), len(data), 0x22210000, 0x20, 0, len(n))\n"
      "    body += n + struct.pack('<H', crc16(data))\n"
      "    out += bytes([len(body), sum(body) & 0xff]) + body + data\n"
      "open(sys.argv[1], 'wb').write(out + b'\\0')\n");
  // Each header starts with the length of its body: for FILE_ID.DIZ 5 bytes of method, 15 of
  // packed fields, 11 of name and 2 of CRC make 33. The zero byte written last ends the archive.
  Sh("/usr/bin/python3 lzh.py d.lzh prog.exe FILE_ID.DIZ");
  // A self-extractor: a program with the archive behind it.
  Sh("head -c 3000 /dev/urandom > stub && cat stub a.zip > selfext.exe && zip -q -A selfext.exe");
  // selfext.exe begins with 3000 random bytes, so its archive must be found behind them; zip -A
  // has shifted the stored offsets to match.
  for (const char* name : {"a.zip", "b.7z", "c.tgz", "d.lzh", "selfext.exe"}) {
    const DizResult r = Read(name);
    EXPECT_EQ(r.status, DizStatus::kFound) << name << " " << r.detail;
    EXPECT_EQ(r.bytes, "Tool v2\r\nSecond line\r\n") << name;
    EXPECT_FALSE(r.unsafe_names) << name;
  }
}

TEST_F(ArchiveTest, WhichFileDescribes) {
  Sh("mkdir sub && echo deep > sub/FILE_ID.DIZ && echo sdi > DESC.SDI && echo readme > README");
  Sh("zip -q deep.zip sub/FILE_ID.DIZ README");
  Sh("zip -q sdi.zip DESC.SDI sub/FILE_ID.DIZ");
  Sh("zip -q none.zip README");
  // DESC.SDI is packed first, so a reader that stopped at the first description it met would
  // return the wrong text.
  Sh("echo lower > file_id.diz && zip -q lower.zip DESC.SDI file_id.diz");  // DIZ wins over SDI
  struct Case {
    const char* name;
    DizStatus status;
    const char* bytes;
  } const cases[] = {
      {"deep.zip", DizStatus::kNone, ""},
      {"sdi.zip", DizStatus::kFound, "sdi\n"},
      {"none.zip", DizStatus::kNone, ""},
      {"lower.zip", DizStatus::kFound, "lower\n"},
  };
  for (const Case& c : cases) {
    const DizResult r = Read(c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.bytes, c.bytes) << c.name;
  }
}

TEST_F(ArchiveTest, DamagedEncryptedAndOversizedLoseOnlyTheirDescription) {
  Sh("head -c 300000 /dev/urandom > big.bin && echo desc > FILE_ID.DIZ");
  // Stored without compression, big.bin takes 300000 bytes, so the cut at 150000 falls inside it
  // and loses both the description and the central directory behind it.
  Sh("zip -q -0 whole.zip big.bin FILE_ID.DIZ && head -c 150000 whole.zip > cut.zip");
  Sh("zip -q -P secret locked.zip FILE_ID.DIZ");
  // The run of equal bytes packs to far less than kMaxDescriptionBytes (65536), so it is the
  // unpacked size, 100000, that must be refused.
  Sh("head -c 100000 /dev/zero | tr '\\0' 'a' > FILE_ID.DIZ && zip -q large.zip FILE_ID.DIZ");
  // Without an archive inside, the name decides: a .zip counts as damaged, while an .exe is no
  // archive, since ordinary programs have that extension too.
  WriteFile(dir_ / "text.zip", "not an archive at all\r\n");
  WriteFile(dir_ / "plain.exe", "MZ an ordinary program");
  struct Case {
    const char* name;
    DizStatus status;
  } const cases[] = {
      {"cut.zip", DizStatus::kDamaged},      {"locked.zip", DizStatus::kEncrypted},
      {"large.zip", DizStatus::kTooLarge},   {"text.zip", DizStatus::kDamaged},
      {"plain.exe", DizStatus::kNotArchive}, {"missing.zip", DizStatus::kDamaged},
  };
  for (const Case& c : cases) {
    const DizResult r = Read(c.name);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.detail;
    EXPECT_EQ(r.bytes, "") << c.name;
  }
}

// The sizes in the headers say 4 GB: nothing may trust them.
TEST_F(ArchiveTest, AnEntryClaimingGigabytesIsNotRead) {
  Sh("echo small > FILE_ID.DIZ && zip -q -0 claim.zip FILE_ID.DIZ");
  std::string zip = ReadFile(dir_ / "claim.zip");
  // Writes four 0xf0 bytes at offset at from the first sig, a size of 0xf0f0f0f0 or 4042322160
  // bytes. Both headers get it, so they agree on the false size while the data stays at 6 bytes.
  const auto patch = [&](const std::string& sig, size_t at) {
    const size_t p = zip.find(sig);
    ASSERT_NE(p, std::string::npos);
    for (int i = 0; i < 4; ++i) zip[p + at + i] = '\xf0';
  };
  patch(std::string("PK\x03\x04", 4), 22);  // local header: uncompressed size
  patch(std::string("PK\x01\x02", 4), 24);  // central directory: uncompressed size
  WriteFile(dir_ / "claim.zip", zip);
  const auto start = std::chrono::steady_clock::now();
  const DizResult r = Read("claim.zip");
  EXPECT_NE(r.status, DizStatus::kFound);
  EXPECT_EQ(r.bytes, "");
  // Two seconds is below the default max_time of five, so a read that ended only at that bound
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(ArchiveTest, NamesOutsideTheArchiveAreReportedAndNeverWritten) {
  Sh("mkdir inner");
  Sh("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('inner/evil.zip', 'w'); "
     "z.writestr('../FILE_ID.DIZ', 'up'); z.writestr('/tmp/abs.txt', 'abs'); z.close()\"");
  const DizResult r = Read("inner/evil.zip");
  EXPECT_EQ(r.status, DizStatus::kNone);
  EXPECT_TRUE(r.unsafe_names);
  EXPECT_FALSE(testing::FileExists(dir_ / "FILE_ID.DIZ"));
  // DescribeTrouble has words for unsafe names even when the status is kNone; ScanArea reports
  // such archives with them.
  EXPECT_NE(DescribeTrouble(r).find("outside the archive"), std::string::npos);
}

TEST_F(ArchiveTest, BoundsOnBytesAndTime) {
  Sh("head -c 200000 /dev/urandom > big.bin && echo desc > FILE_ID.DIZ && zip -q -0 a.zip big.bin "
     "FILE_ID.DIZ");
  Sh("7z a -bd -bso0 -ms=on b.7z big.bin FILE_ID.DIZ");
  ReadLimits few_bytes;
  few_bytes.max_bytes = 1000;
  ReadLimits no_time;
  // Zero is a bound already reached, not a way to turn the bound off.
  no_time.max_time = std::chrono::milliseconds(0);
  for (const char* name : {"a.zip", "b.7z"}) {
    EXPECT_EQ(Read(name, few_bytes).status, DizStatus::kLimit) << name;
    EXPECT_EQ(Read(name, no_time).status, DizStatus::kLimit) << name;
    EXPECT_EQ(Read(name).status, DizStatus::kFound) << name;
  }
}

// The order of the steps shows in the results. Of 44 x, three blanks and a y, the cut at 45 leaves
// a trailing blank, which is trimmed to give 44. Leading blank lines do not use up the ten lines,
// but blank ones after the 9 do: the cap falls before the 11, and the blank left at the end is
// then dropped.
TEST(CleanDescriptionTest, KeepsWhatTheConventionKeeps) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } const cases[] = {
      {"", {}},
      {"\r\n \r\n\t\r\n", {}},
      {"\r\n\r\n  First  \r\n\r\nThird\r\n\r\n\r\n", {"First", "", "Third"}},
      {"no line end", {"no line end"}},
      {"a\tb\x01\x7f"
       "c\x1b[1m",
       {"a bc[1m"}},  // control bytes dropped, a tab is a blank
      {"\xb0\xdb\xfe box\r\n", {"\xb0\xdb\xfe box"}},
      {std::string(60, 'x') + "\r\n", {std::string(45, 'x')}},
      {std::string(44, 'x') + "   y\r\n", {std::string(44, 'x')}},
      {"kept\r\n\x1a"
       "after the end mark\r\n",
       {"kept"}},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
      {"\n\n1\n2\n3\n4\n5\n6\n7\n8\n9\n\n\n11\n", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanDescription(c.bytes), c.lines) << c.bytes;
}

TEST(CleanDescriptionTest, ArchiveNamesWorthOpening) {
  // Case does not matter and the last extension decides, so A.ZIP.BAK below is refused, as is ZIP,
  // which has no extension.
  for (const char* name : {"A.ZIP", "b.lzh", "C.LHA", "d.rar", "E.7Z", "f.cab", "G.TGZ", "h.exe"}) {
    EXPECT_TRUE(LooksLikeArchive(name)) << name;
  }
  for (const char* name : {"README", "A.TXT", "ZIP", "A.ZIP.BAK", "a.gif"})
    EXPECT_FALSE(LooksLikeArchive(name)) << name;
}

}  // namespace
}  // namespace quorvel::scan
