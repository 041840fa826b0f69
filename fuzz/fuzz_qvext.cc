// QVEXT.TXT through the squeeze that reads it: every line of the text is a
// record, a record marked deleted is dropped. Run in a directory of its own
// with the smallest read block, so lines are cut at every place. After a
// squeeze that succeeds, QVEXT.TXT and QVEXT.BAK are alike and hold only
// lines of the old text, in order, each ended by CR LF.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "fuzz/fuzz.h"
#include "platform/env.h"
#include "session/session.h"
#include "squeeze/squeeze_run.h"

namespace {

using namespace quorvel;

// No flush to disk: the inputs are thrown away.
class NoSyncEnv : public runtime::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  bool DosCommit(runtime::Handle) override { return true; }
  void DosStartWriteback(runtime::Handle, int32_t, int32_t) override {}
};

struct Setup {
  Setup() {
    char tmpl[] = "/tmp/quorvel-fuzz-qvext-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr || ::chdir(dir) != 0) std::abort();
    path = dir;
    env = runtime::NewPosixEnv();
    nosync = std::make_unique<NoSyncEnv>(env.get());
    runtime::SetDefaultEnv(nosync.get());
    runtime::SetTheConsole(&con);
  }
  ~Setup() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
  std::unique_ptr<runtime::Env> env;
  std::unique_ptr<NoSyncEnv> nosync;
  runtime::NullTerminal term;
  runtime::Console con{&term};
};

std::string Read(const char* name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The lines of text as records: each without its LF, a CR anywhere in it
// dropped and a NUL read as a blank (as the squeeze writes them back).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line;
    for (char c : std::string_view(text).substr(start, end - start)) {
      if (c != '\r') line += c == '\0' ? ' ' : c;
    }
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;  // its directory is removed when the process ends
  (void)setup;
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out("QVEXT.TXT", std::ios::binary | std::ios::trunc);
    out << input;
  }
  std::filesystem::remove("QVEXT.BAK");
  squeeze::SqueezeOptions opt;
  opt.speed = size % 2 == 1;
  opt.block = squeeze::BlockReader::kMinBlock;
  const bool ok = squeeze::RunSqueeze(opt);
  const std::string text = Read("QVEXT.TXT");
  FUZZ_CHECK(!std::filesystem::exists("QVEXT.TMP"));
  if (!ok) {
    FUZZ_CHECK(text == input);
    return 0;
  }
  FUZZ_CHECK(text == Read("QVEXT.BAK"));
  FUZZ_CHECK(text.empty() || text.ends_with("\r\n"));
  // Each kept line is the next of the old lines that is kept, as it was.
  const std::vector<std::string> old_lines = Lines(input);
  size_t k = 0;
  for (const std::string& line : Lines(text)) {
    while (k < old_lines.size() && old_lines[k] != line) ++k;
    FUZZ_CHECK(k < old_lines.size());
    ++k;
  }
  // A squeezed text has nothing left to drop, unless the first squeeze
  // changed what the deletion mark is looked for in: a CR inside a record
  // is dropped and a NUL written as a blank, which can move a mark into
  // the bytes the next squeeze looks at.
  bool plain = input.find('\0') == std::string::npos;
  for (size_t cr = input.find('\r'); plain && cr != std::string::npos; cr = input.find('\r', cr + 1)) {
    plain = cr + 1 < input.size() && input[cr + 1] == '\n';
  }
  FUZZ_CHECK(squeeze::RunSqueeze(opt));
  if (plain) FUZZ_CHECK(Read("QVEXT.TXT") == text);
  return 0;
}
