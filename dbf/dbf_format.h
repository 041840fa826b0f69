// dBASE III table layout: the file header, the field descriptors and the
// record bytes, decoded from and encoded into plain byte buffers.
//
// Every byte read from a file is untrusted: DecodeHeader checks the header
// against the file size before anything else looks at it and reports
// Corruption naming the file and the fault. Nothing here does I/O.
//
// File header (32 bytes, integers little-endian):
//
//   OFFSET  SIZE  MEANING
//   0       1     version: 0x03 plain table, 0x83 with a memo (.dbt) file
//   1       3     last update: year byte, month, day (year - 1900; one
//                 writer stores year % 100)
//   4       4     number of records, deleted ones included
//   8       2     header length: where the first record starts
//   10      2     record length: 1 (deletion flag) + the field lengths
//   12      20    reserved, zero
//
// Field descriptor (32 bytes each, from offset 32), then 0x0D (a few writers
// follow it with 0x00; records start at the header length either way):
//
//   OFFSET  SIZE  MEANING
//   0       11    field name, ASCII, NUL-padded
//   11      1     type: C N D L M
//   12      4     reserved (some writers keep the field's offset here)
//   16      1     field length
//   17      1     decimal count (N)
//   18      14    reserved, zero
//
// Record: the deletion flag (' ' live, '*' deleted), then the fields in
// descriptor order as text. After the last record comes the end mark 0x1A.
#pragma once

#include <cstdint>
#include <string>

#include "basics/coding.h"
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "xbase/value.h"

namespace quorvel::runtime::dbf {

// ---- File header.
inline constexpr int kHeaderSize = 32;
inline constexpr int kVersionOffset = 0;
inline constexpr int kUpdateYearOffset = 1;
inline constexpr int kUpdateMonthOffset = 2;
inline constexpr int kUpdateDayOffset = 3;
inline constexpr int kRecordCountOffset = 4;
inline constexpr int kHeaderLengthOffset = 8;
inline constexpr int kRecordLengthOffset = 10;
// The language driver byte: which code page the texts are in. Readers that
// honour it (office suites, GIS tools, Python's dbf modules) decode
// accented and line characters right only when it is set.
inline constexpr int kCodePageOffset = 29;
inline constexpr uint8_t kCodePage437 = 0x01;

inline constexpr uint8_t kVersionPlain = 0x03;
inline constexpr uint8_t kVersionWithMemo = 0x83;

// ---- Field descriptors.
inline constexpr int kDescriptorSize = 32;
inline constexpr int kNameOffset = 0;
inline constexpr int kNameSize = 11;  // ten characters and a NUL
inline constexpr int kMaxNameLength = 10;
inline constexpr int kTypeOffset = 11;
inline constexpr int kFieldLengthOffset = 16;
inline constexpr int kDecimalsOffset = 17;

inline constexpr char kDescriptorTerminator = 0x0D;
inline constexpr char kEndMark = 0x1A;

// ---- Records.
inline constexpr char kLiveFlag = ' ';
inline constexpr char kDeletedFlag = '*';

// Field widths a dBASE III table allows.
inline constexpr int kMaxCharLength = 254;
inline constexpr int kMaxNumericLength = 20;
inline constexpr int kMaxNumericDecimals = 15;
inline constexpr int kDateLength = 8;
inline constexpr int kLogicalLength = 1;
inline constexpr int kMemoLength = 10;

struct Field {
  std::string name;  // as stored, up to the first NUL
  char type = 'C';   // C N D L M
  int length = 1;
  int decimals = 0;
  int offset = 0;  // within the record; the deletion flag is byte 0
};

struct Header {
  uint8_t version = kVersionPlain;
  int update_year = 0;  // four digits
  int update_month = 0;
  int update_day = 0;
  uint32_t record_count = 0;
  uint32_t header_length = 0;
  uint32_t record_length = 0;
  uint8_t code_page = kCodePage437;  // as read; tables this program creates carry 437
  std::vector<Field> fields;
};

// The header length for n fields with the 0x0D terminator alone.
inline uint32_t HeaderLengthFor(size_t n_fields) {
  return static_cast<uint32_t>(kHeaderSize + kDescriptorSize * n_fields + 1);
}

// Decodes and checks a header. `bytes` holds the file's first bytes (the
// whole header), file_size the file's length. Corruption names `file`.
Status DecodeHeader(std::string_view file, std::string_view bytes, uint64_t file_size, Header* out);

// The fixed 32 bytes, the descriptors and the terminator (HeaderLengthFor).
std::string EncodeHeader(const Header& h);

// The 7 bytes at kUpdateYearOffset..kRecordCountOffset+3: update date and count.
void EncodeDateAndCount(int year, int month, int day, uint32_t count, char out[7]);

// Checks a field list for a new table; Invalid names the table and the field.
Status CheckNewFields(std::string_view file, const std::vector<Field>& fields);

// ---- Field values. `rec` is a whole record.
// C: the bytes at full width; N: the number (blanks and text that is no
// number read 0); D: the date (blanks and invalid dates read empty);
// L: T t Y y are true, anything else false; M: the stored block text.
Value DecodeField(const Field& f, const char* rec);
// The same into *out, reusing the string *out may hold (no allocation for a
// character field read record after record into the same Value).
void DecodeFieldInto(const Field& f, const char* rec, Value* out);
// Stores v into the field's bytes of rec: C cut or blank-padded; N
// right-aligned with the field's decimals, asterisks when it does not fit;
// D YYYYMMDD or blanks; L T or F. Invalid (naming file and field) for a value
// of another type or for a memo field; rec is then unchanged.
Status EncodeField(std::string_view file, const Field& f, const Value& v, char* rec);

}  // namespace quorvel::runtime::dbf
