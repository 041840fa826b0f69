// The lines /SCAN appends to a DIR file, written so that /ADD's grammar
// (import/listing_line.h) takes back exactly the description meant.
//
// An entry line is "NAME SIZE MM-DD-YY DESCRIPTION". The grammar cuts the
// description after the second of two hyphens (the date's) unless the rest
// of the line holds two apostrophes, in which case it cuts after the second
// apostrophe and the character after it; and it drops the first word of a
// description with a period among its first 12 characters. So a description
// with two apostrophes is written behind an "'' " of its own, and one with
// an early period behind a ". " word for the grammar to drop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::scan {

// A name the grammar reads back as the name of one file in the area: 1 to
// 12 characters, no blank, control byte, path separator or drive colon, not
// "." or "..", and not starting with a byte that makes a comment,
// continuation or hidden entry line (";", "!", "|", "*").
bool FitsListing(std::string_view name);

// The entry line (without line end); description is one line, trimmed.
std::string EntryLine(std::string_view name, int64_t size, int year, int month, int day,
                      std::string_view description);

// The continuation line that carries text (without line end).
std::string ContinuationLine(std::string_view text);

// The entry line and the continuation lines of one file; description as
// CleanDescription gives it (the first line is the one-line description).
std::vector<std::string> EntryLines(std::string_view name, int64_t size, int year, int month, int day,
                                    const std::vector<std::string>& description);

}  // namespace quorvel::scan
