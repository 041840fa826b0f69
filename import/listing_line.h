// The grammar of a DIR file line: what kind of line it is, and how an entry
// line comes apart into file name, size, date text and description.
//
// Three steps, each a function of its own so that the import and its tests
// call them alike:
//  - ClassifyLine: comment, continuation (with its text and marker),
//    invisible entry or entry;
//  - NameStage: the file name of an entry line, and in an area that is not on
//    CD whether the file is there and how big it is (the line is no entry
//    when it is not there);
//  - DetailStage: the padded name, the size, the date text and the
//    description.
// The disk is reached only through a FileProbe, so tests can hand in a table
// of files; DiskProbe() is the real one. Blanks are code 32 only: tabs and
// every other byte are kept as the DIR file has them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::import {

enum class LineKind { kComment, kContinuation, kInvisibleEntry, kEntry };

// Which marker began a continuation line; only "!>" and "!" report a missing
// catalogue record.
enum class Marker { kNone, kBangArrow, kBar, kBang };

struct ClassifiedLine {
  LineKind kind = LineKind::kEntry;
  Marker marker = Marker::kNone;
  // The line without its leading blanks, as shown on the screen.
  std::string shown;
  // What an entry line is taken apart from: shown, less the "*" of an
  // invisible entry line (the blanks after that "*" stay).
  std::string line;
  // The unchanged copy that a CD area reads size and date from: shown.
  std::string copy;
  // The text of a continuation line: after its marker, blanks removed at
  // both ends.
  std::string continuation;
};

ClassifiedLine ClassifyLine(std::string_view raw);
// ClassifyLine's kind and marker of a line without its leading blanks
// (ClassifiedLine::shown), nothing copied: for a quick pass over many lines.
LineKind KindOf(std::string_view shown, Marker* marker);

// How the name and detail stages see the files of an area.
class FileProbe {
 public:
  virtual ~FileProbe() = default;
  // True when a file is present under the name.
  virtual bool Exists(const std::string& name) = 0;
  // Its size, opened read-only; -1 when it cannot be opened.
  virtual int32_t Size(const std::string& name) = 0;
  // Its date as FGETDATE gives it (" 1-15-93"); "" when it cannot be read
  // or is zero.
  virtual std::string Date(const std::string& name) = 0;
};

// The files as the line-file library and the platform see them.
FileProbe* DiskProbe();

struct NameResult {
  bool missing = true;  // the line is no entry
  std::string name;     // as the line gives it, unpadded
  int64_t size = 0;     // from the disk when the area is not on CD
};

// mdpath is the area's access path, put directly in front of the name. In an
// area that is not on CD a name that could reach outside the access path
// (one holding "\", "/" or ":", or "." and "..") counts as missing.
NameResult NameStage(std::string_view line, bool cd, std::string_view mdpath, FileProbe* probe);

struct Entry {
  bool no_name = true;      // the entry is dropped
  std::string name;         // padded with blanks to 12; longer names kept whole
  int64_t size = 0;
  std::string date_text;    // up to 8 characters, month-day-year; "" for none
  std::string description;  // no leading or trailing blanks
};

// line and copy as ClassifyLine gives them; named is NameStage's result for
// line (not missing). Outside a CD area a date that cannot be read becomes
// today's date as MM/DD/YY.
Entry DetailStage(std::string_view line, std::string_view copy, bool cd, std::string_view mdpath,
                  const NameResult& named, FileProbe* probe);

// Blanks (code 32) removed at both ends / at the end / at the start.
std::string AllTrim(std::string_view s);
std::string RightTrim(std::string_view s);
std::string LeftTrim(std::string_view s);
// ASCII letters to upper case; every other byte unchanged.
std::string Upper(std::string_view s);

}  // namespace quorvel::import
