// NDX index files: a B-tree of (key, record number) in 512-byte pages.
//
// Three layers inside (page I/O by page number with a bounded cache; a page
// codec between raw pages and plain structs; the tree), one class outside.
// Keys are byte strings of exactly key_length() bytes:
//  - character keys: the bytes, blank-padded (EncodeCharKey), compared as
//    unsigned bytes;
//  - numeric and date keys: EncodeNumberKey(double) (date keys use the Julian
//    day number, 0 for the empty date), compared as numbers.
// Equal keys are kept in record-number order. Every page read is checked
// (counts, page numbers, cycles) and a damaged file gives Corruption naming
// the file and the page.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/env.h"
#include "runtime/status.h"

namespace quorvel::runtime::ndx {

inline constexpr int kPageSize = 512;

enum class KeyType { kCharacter, kNumeric };

std::string EncodeCharKey(std::string_view text, int key_length);  // cut or blank-padded
std::string EncodeNumberKey(double v);                              // 8 bytes as stored
double DecodeNumberKey(std::string_view key8);

class NdxFile {
 public:
  // Opens an existing index (read and write). Corruption for a bad header.
  static Status Open(Env* env, std::string_view name, std::unique_ptr<NdxFile>* out);
  ~NdxFile();

  const std::string& name() const;
  const std::string& key_expression() const;  // as stored
  KeyType key_type() const;
  int key_length() const;
  bool unique() const;

  // ---- Cursor. After each call *recno is the record at the cursor, or 0
  // when the cursor is off the end (eof) / before the start (bof).
  Status First(int32_t* recno);
  Status Last(int32_t* recno);
  Status Next(int32_t* recno);
  Status Prev(int32_t* recno);
  // Positions on the first entry whose key is >= key (character keys: key
  // may be shorter than key_length and then matches as a prefix; a longer
  // one is cut). *found: that entry's key equals key (prefix for character
  // keys). When nothing is >= key the cursor is at eof and *recno is 0.
  Status Seek(std::string_view key, bool* found, int32_t* recno);
  // Positions exactly on (key, recno); false when that entry is absent.
  Status SeekEntry(std::string_view key, int32_t recno, bool* found);

  // ---- Changes (the cursor is left undefined; callers re-seek).
  Status Insert(std::string_view key, int32_t recno);  // unique index: a duplicate key is not added
  Status Delete(std::string_view key, int32_t recno);  // NotFound when absent
  // Writes pending pages and the header.
  Status Flush();
  Status Close();

  class Impl;

 private:
  explicit NdxFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a whole index bottom-up: Add every (key, recno) in any order, then
// Finish sorts them and writes the tree into a temporary file beside name,
// renamed over name only when complete (a failed build leaves the old file).
// Memory: the keys plus a small constant.
class NdxBuilder {
 public:
  NdxBuilder(Env* env, std::string name, std::string key_expression, KeyType type, int key_length,
             bool unique);
  ~NdxBuilder();
  void Add(std::string_view key, int32_t recno);
  Status Finish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace quorvel::runtime::ndx
