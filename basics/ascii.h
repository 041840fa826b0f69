// ASCII letter case. Names in tables, keys, switches and DOS paths compare
// and upper-case only a..z; bytes above 127 (the board's code page) and the
// C locale's idea of letters never enter into it.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::runtime {

inline bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || IsAsciiLower(c); }
inline char AsciiUpper(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper-cases n bytes in place.
inline void AsciiUpperInPlace(char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = AsciiUpper(p[i]);
}
inline void AsciiUpperInPlace(std::string* s) { AsciiUpperInPlace(s->data(), s->size()); }
inline std::string AsciiUpperCopy(std::string_view s) {
  std::string out(s);
  AsciiUpperInPlace(&out);
  return out;
}

// True when a and b are the same text ignoring ASCII case.
inline bool AsciiEqualIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace quorvel::runtime
