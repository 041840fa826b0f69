// COMMAND and CURDIR: the command tail the program was started with, and the
// current directory of a drive in DOS form.
//
// The command tail is built the way DOS hands it over: the arguments joined
// by single blanks, at most 127 bytes, ending at a carriage return; its
// leading blanks and tabs are skipped. It is built once and then kept.
#include "linefile/linefile.h"

#include "basics/ascii.h"
#include "linefile/state.h"

namespace quorvel::linefile {
namespace {

constexpr size_t kTailMax = 127;

}  // namespace

std::string COMMAND() {
  internal::CommandTail& tail = internal::Tail();
  if (!tail.filled) {
    std::string joined;
    for (const std::string& arg : internal::Arguments()->ProgramArguments()) {
      joined += arg;
      joined += ' ';
    }
    if (!joined.empty()) joined.pop_back();
    std::string_view bytes(joined);
    bytes = bytes.substr(0, kTailMax);
    size_t start = bytes.find_first_not_of(" \t");
    bytes = start == std::string_view::npos ? std::string_view() : bytes.substr(start);
    bytes = bytes.substr(0, bytes.find_first_of(std::string_view("\r\0", 2)));
    tail.text = std::string(bytes);
    tail.filled = true;
  }
  return tail.text;
}

std::string CURDIR(std::string_view drive) {
  // Only blanks are skipped, and only the first character after them counts:
  // "b", "B:", "bob" and " B:\TEMP" all name drive B.
  size_t i = 0;
  while (i < drive.size() && drive[i] == ' ') ++i;
  char letter = 0;
  if (i < drive.size()) {
    const char c = runtime::AsciiUpper(drive[i]);
    if (runtime::IsAsciiLetter(c)) letter = c;
  }
  return internal::Dos()->CurrentDirectory(letter);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '\\' && out.back() != '/' && out.back() != ':') out += '\\';
  out += name;
  return out;
}

}  // namespace quorvel::linefile
