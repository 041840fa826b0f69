// The fixed texts of the file lists and the pieces of them that do not need
// the tables: headings, the centring of the master heading, the path line
// and the count line of an area list, the line templates as expression
// texts, and the banner of the list screen.
//
// Every text here is what callers of the board read in the list files, so it
// is byte-exact (trailing blanks included). Pure functions; no I/O.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::lists {

// ---- Master heading.
// ";", 24 blanks, the title, 19 blanks: 71 characters.
inline constexpr std::string_view kHead1 =
    ";                        Quorvel Master File Listing                   ";
// The text preceded by (76 - length) / 2 blanks, fraction dropped; no blanks
// when that is below 1 (a text of 75 characters or more).
std::string Centred(std::string_view text);
// "Prepared: 03/05/26", "for: <name>", "At: <phone>", "List Contains N Files",
// each centred. sysname and sysphone come at their field widths.
std::string Head2(std::string_view date_text);
std::string Head3(std::string_view sysname);
std::string Head4(std::string_view sysphone);
std::string Head5(long long record_count);

// ---- Area section.
inline constexpr std::string_view kSemicolon = ";";
// ";" and 64 "*".
inline constexpr std::string_view kStarRule =
    ";****************************************************************";
// The column headings, each with one trailing blank.
inline constexpr std::string_view kMasterListHead = ";AREA   FILE NAME      SIZE    DATE     DESCRIPTION ";
inline constexpr std::string_view kAreaListHead = ";FILE NAME      SIZE    DATE     DESCRIPTION ";
// ";" and 79 "-".
inline constexpr std::string_view kListHead2 =
    ";-------------------------------------------------------------------------------";

// ---- Line templates: evaluated against the work area current when the
// line is written (the area table for the headings, the catalogue for the
// file lines); datline is the named value DATLINE.
inline constexpr std::string_view kSubheadingText =
    "';*  Area '+TRIM(fararea)+' -- *'+TRIM(fardesc)+'*'";
inline constexpr std::string_view kSublevelText =
    "';  --->  Level '+TRIM(arealvl)+' -- *'+TRIM(fardesc)+'*'";
inline constexpr std::string_view kMasterDetailText =
    "area_no+'-'+arealvl+' '+file_name+' '+STR(size,8,0)+'  '+datline+' '+TRIM(descrip)";
inline constexpr std::string_view kAreaDetailText =
    "file_name+' '+STR(size,8,0)+'  '+datline+' '+TRIM(descrip)";
// The date column of a file that is on line: its DATE as "03-05-93",
// "  -  -  " when empty.
inline constexpr std::string_view kDateColumnText = "TRANSFORM(date,'99-99-99')";
inline constexpr std::string_view kOffLine = "Off-Line";
// The date column of a D field's stored bytes, into *out: what
// kDateColumnText gives for the date they hold ("MM-DD-YY", "  -  -  " for
// blanks or no valid date), taken straight from the digits.
void DateColumnInto(std::string_view stored, std::string* out);

// ---- Area list file.
// "@" and the directory of the area's files less its trailing "\": farpath
// (trailing blanks removed) less its last character; for an area reached
// through a CD server truedrv replaces farpath's first character.
std::string PathLine(std::string_view farpath, bool cdserver, std::string_view truedrv);
// ";  Count=12".
std::string CountLine(long long count);
// Level and area at their full widths + ".INX", e.g. "01005.INX".
std::string AreaListName(std::string_view arealvl, std::string_view fararea);

// ---- Screen.
inline constexpr std::string_view kBannerTitle = " QUORVEL 2.2 LIST MGR. ";
// The notice field of the banner: with the title and the time field it
// fills the 80 columns of row 0 exactly.
inline constexpr std::string_view kBannerNotice = "     Master and area file lists of the board     ";
static_assert(kBannerTitle.size() + kBannerNotice.size() + 8 == 80);
// The time field: hours and minutes of "14:05:59" and three blanks.
std::string BannerTime(std::string_view time_of_day);
// "Processing Area 005-01  *Utilities*".
std::string AreaProgress(std::string_view fararea, std::string_view arealvl,
                         std::string_view fardesc);
// "Processing record " and n right-aligned in 7.
std::string RecordProgress(long long n);
// The same into *out, reusing its buffer (written for every record).
void RecordProgressInto(long long n, std::string* out);

// ---- Small text helpers with the xBase meanings.
std::string TrimRight(std::string_view s);  // trailing blanks
std::string AllTrim(std::string_view s);    // leading and trailing blanks

}  // namespace quorvel::lists
