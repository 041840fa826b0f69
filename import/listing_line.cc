// The DIR file line grammar; see listing_line.h.
#include "import/listing_line.h"

#include <limits>

#include "basics/ascii.h"
#include "linefile/linefile.h"
#include "platform/env.h"
#include "session/run_scope.h"
#include "xbase/value.h"

namespace quorvel::import {

namespace {

using linefile::ATLAST;
using linefile::ATNEXT;

// s from its pos-th character on (counted from 1); "" beyond the end.
std::string From(std::string_view s, size_t pos) {
  if (pos < 1 || pos > s.size()) return {};
  return std::string(s.substr(pos - 1));
}

// Position (from 1) of the first blank, 0 when there is none.
size_t FirstBlank(std::string_view s) {
  const size_t p = s.find(' ');
  return p == std::string_view::npos ? 0 : p + 1;
}

// s from its first blank on (the whole of s without one), trimmed.
std::string AfterFirstWord(std::string_view s) {
  const size_t p = FirstBlank(s);
  return AllTrim(p == 0 ? s : s.substr(p - 1));
}

// The whole number at the start of word; 0 when it does not start with a
// digit. Far too many digits stay at the largest size a field could show.
int64_t LeadingNumber(std::string_view word) {
  constexpr int64_t kCap = std::numeric_limits<int64_t>::max() / 10 - 9;
  int64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') break;
    if (n < kCap) n = n * 10 + (c - '0');
  }
  return n;
}

// A name that could leave the access path it is put behind.
bool ReachesOut(std::string_view name) {
  return name == "." || name == ".." || name.find_first_of("\\/:") != std::string_view::npos;
}

class Disk : public FileProbe {
 public:
  bool Exists(const std::string& name) override { return runtime::DefaultEnv()->FileExists(name); }
  int32_t Size(const std::string& name) override { return linefile::FILESIZE(name); }
  std::string Date(const std::string& name) override { return linefile::FGETDATE(name); }
};

}  // namespace

std::string AllTrim(std::string_view s) { return LeftTrim(RightTrim(s)); }

std::string RightTrim(std::string_view s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string_view::npos ? std::string() : std::string(s.substr(0, end + 1));
}

std::string LeftTrim(std::string_view s) {
  const size_t start = s.find_first_not_of(' ');
  return start == std::string_view::npos ? std::string() : std::string(s.substr(start));
}

std::string Upper(std::string_view s) { return runtime::AsciiUpperCopy(s); }

LineKind KindOf(std::string_view s, Marker* marker) {
  *marker = Marker::kNone;
  if (s.starts_with(';')) return LineKind::kComment;
  if (s.starts_with("!>")) {
    *marker = Marker::kBangArrow;
  } else if (s.starts_with('|')) {
    *marker = Marker::kBar;
  } else if (s.starts_with('!')) {
    *marker = Marker::kBang;
  } else {
    return s.starts_with('*') ? LineKind::kInvisibleEntry : LineKind::kEntry;
  }
  return LineKind::kContinuation;
}

ClassifiedLine ClassifyLine(std::string_view raw) {
  ClassifiedLine c;
  c.shown = LeftTrim(raw);
  c.copy = c.shown;
  c.line = c.shown;
  const std::string_view s = c.shown;
  c.kind = KindOf(s, &c.marker);
  if (c.kind == LineKind::kContinuation) {
    c.continuation = AllTrim(s.substr(c.marker == Marker::kBangArrow ? 2 : 1));
  } else if (c.kind == LineKind::kInvisibleEntry) {
    c.line = std::string(s.substr(1));
  }
  return c;
}

FileProbe* DiskProbe() {
  static Disk disk;
  return &disk;
}

NameResult NameStage(std::string_view line, bool cd, std::string_view mdpath, FileProbe* probe) {
  NameResult r;
  const size_t p = FirstBlank(line);
  if (p > 13) {
    // A first word of more than 12 characters carries a directory: the name
    // is what follows its last backslash.
    const std::string_view word = line.substr(0, p - 1);
    const size_t slash = static_cast<size_t>(ATLAST("\\", line.substr(0, p)));
    r.name = std::string(slash == 0 ? word : word.substr(slash));
  } else if (p > 0) {
    r.name = std::string(line.substr(0, p - 1));
  }
  if (!cd) {
    const std::string path = std::string(mdpath) + r.name;
    if (ReachesOut(r.name) || !probe->Exists(path)) return r;
    const int32_t size = probe->Size(path);
    r.size = size < 0 ? 0 : size;
  }
  r.missing = false;
  return r;
}

Entry DetailStage(std::string_view line, std::string_view copy, bool cd, std::string_view mdpath,
                  const NameResult& named, FileProbe* probe) {
  Entry e;
  e.size = named.size;

  // The rest of the line after the name.
  const size_t blank = FirstBlank(line);
  const std::string rest = AllTrim(blank == 0 ? line : line.substr(blank));

  if (!cd) {
    e.date_text = probe->Date(std::string(mdpath) + named.name);
    if (e.date_text.empty()) e.date_text = runtime::Dtoc(runtime::Today());
  } else {
    const std::string t1 = AfterFirstWord(copy);
    const size_t t1_blank = FirstBlank(t1);
    e.size = t1_blank == 0 ? 0 : LeadingNumber(std::string_view(t1).substr(0, t1_blank - 1));
    const std::string t2 = AfterFirstWord(t1);
    e.date_text = AllTrim(std::string_view(t2).substr(0, 8));
  }

  // The description: after a quoted word, after a date written with hyphens
  // or slashes, or else after the first word (the size).
  std::string d;
  if (int a = ATNEXT("'", rest, 2); a > 0) {
    d = From(rest, static_cast<size_t>(a) + 2);
  } else if (int h = ATNEXT("-", rest, 2); h > 0) {
    d = From(rest, static_cast<size_t>(h) + 3);
  } else if (int s = ATNEXT("/", rest, 2); s > 0) {
    d = From(rest, static_cast<size_t>(s) + 3);
  } else {
    const size_t b = FirstBlank(rest);
    d = b == 0 ? rest : From(rest, b + 1);
  }
  d = AllTrim(d);
  // A period early on is taken for a version number or a file name in front
  // of the text: that first word goes.
  if (d.substr(0, 12).find('.') != std::string::npos && FirstBlank(d) != 0) {
    d = AfterFirstWord(d);
  }
  e.description = std::move(d);

  e.name = named.name;
  if (e.name.size() < 12) e.name.resize(12, ' ');
  e.no_name = e.name.find_first_not_of(' ') == std::string::npos;
  return e;
}

}  // namespace quorvel::import
