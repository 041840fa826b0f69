// Lines for a DIR file; see listing_writer.h.
#include "scan/listing_writer.h"

#include <cstdio>

namespace quorvel::scan {

// Formats the DIR file lines for one file so that /ADD's grammar restores the description.
// EntryLines passes the first description line to EntryLine and the others to ContinuationLine.
// EntryLine does not check the name, so callers test it with FitsListing first.
bool FitsListing(std::string_view name) {
  if (name.empty() || name.size() > 12 || name == "." || name == "..") return false;
  for (const char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '/' || c == ':') return false;
  }
  const char first = name.front();
  return first != ';' && first != '!' && first != '|' && first != '*';
}

std::string EntryLine(std::string_view name, int64_t size, int year, int month, int day,
                      std::string_view description) {
  char head[64];
  std::snprintf(head, sizeof head, " %10lld  %02d-%02d-%02d", static_cast<long long>(size), month, day,
                ((year % 100) + 100) % 100);
  std::string line(name);
  // Pads short names only; a longer one is never cut.
  if (line.size() < 12) line.resize(12, ' ');
  line += head;
  if (description.empty()) return line;
  line += "  ";
  size_t apostrophes = 0;
  for (const char c : description) apostrophes += c == '\'';
  // Goes before the ". " word because the grammar cuts at the apostrophes first, then looks for an
  // early period in what remains: "Joe's v1.2 'x'" is written as "'' . Joe's v1.2 'x'".
  if (apostrophes >= 2) line += "'' ";
  if (description.substr(0, 12).find('.') != std::string_view::npos) line += ". ";
  line += description;
  return line;
}

std::string ContinuationLine(std::string_view text) {
  std::string line = "| ";
  line += text;
  return line;
}

std::vector<std::string> EntryLines(std::string_view name, int64_t size, int year, int month, int day,
                                    const std::vector<std::string>& description) {
  std::vector<std::string> lines;
  lines.push_back(EntryLine(name, size, year, month, day, description.empty() ? "" : description.front()));
  for (size_t i = 1; i < description.size(); ++i) lines.push_back(ContinuationLine(description[i]));
  return lines;
}

}  // namespace quorvel::scan
