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
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "basics/status.h"
#include "platform/env.h"

namespace quorvel::runtime::ndx {

inline constexpr int kPageSize = 512;

struct NdxVerifyResult;

enum class KeyType { kCharacter, kNumeric };

std::string EncodeCharKey(std::string_view text, int key_length);  // cut or blank-padded
std::string EncodeNumberKey(double v);                              // 8 bytes as stored
double DecodeNumberKey(std::string_view key8);

class NdxFile {
 public:
  // Pages an open index keeps in memory unless told otherwise, whatever
  // the file's size: this many decoded ones (about 1.1 KB each), the
  // interior pages first...
  static constexpr int kDefaultCachePages = 2048;
  // ...and below them at most this many as read from the file (512 bytes
  // each): two blocks of reads (page_cache.h), as seeks and walks need.
  // A run that changes pages all over a large index asks for more.
  static constexpr int kDefaultStorePages = 128;

  // Opens an existing index (read and write). Corruption for a bad header
  // or root page; damage deeper in the tree is reported when reached.
  static Status Open(FileSystem* fs, std::string_view name, std::unique_ptr<NdxFile>* out);
  // The same with a page cache of cache_pages pages (at least 8) and a
  // store of four times as many.
  static Status Open(FileSystem* fs, std::string_view name, int cache_pages, std::unique_ptr<NdxFile>* out);
  // The same with a store of store_pages pages (at least 2).
  static Status Open(FileSystem* fs, std::string_view name, int cache_pages, int store_pages,
                     std::unique_ptr<NdxFile>* out);
  ~NdxFile();

  const std::string& name() const;
  const std::string& key_expression() const;  // as stored
  KeyType key_type() const;
  int key_length() const;
  bool unique() const;
  // Whether the file's pages, as many as it has now, fit the store it was
  // opened with.
  bool FitsStore() const;

  // ---- Cursor. After each call *recno is the record at the cursor, or 0
  // when the cursor is off the end (eof) / before the start (bof).
  // Next from bof (or before any positioning) gives the first entry, Prev
  // from eof the last; Next at eof stays at eof, Prev at bof at bof. After an
  // Insert or Delete, Next and Prev continue from the entry the cursor was on.
  // Walking checks that entries come in strictly rising (key, recno) order,
  // so a damaged file gives Corruption instead of a loop.
  Status First(int32_t* recno);
  Status Last(int32_t* recno);
  Status Next(int32_t* recno);
  Status Prev(int32_t* recno);
  // Positions on the first entry whose key is >= key (character keys: key
  // may be shorter than key_length and then matches as a prefix; a longer
  // one is cut). *found: that entry's key equals key (prefix for character
  // keys). When nothing is >= key the cursor is at eof and *recno is 0.
  Status Seek(std::string_view key, bool* found, int32_t* recno);
  // The key of the entry at the cursor (key_length bytes); empty off the ends.
  std::string_view current_key() const;
  // Positions exactly on (key, recno); false when that entry is absent.
  Status SeekEntry(std::string_view key, int32_t recno, bool* found);

  // ---- Changes (the cursor is left undefined; callers re-seek).
  // Character keys given to Insert, Delete and SeekEntry are cut or
  // blank-padded to key_length; numeric keys must be 8 bytes (Invalid).
  // Inserting an entry that is already there changes nothing.
  Status Insert(std::string_view key, int32_t recno);  // unique index: a duplicate key is not added
  Status Delete(std::string_view key, int32_t recno);  // NotFound when absent
  // Writes pending pages and the header. Once a page was found damaged the
  // index writes nothing more: Flush returns that Corruption, Close drops
  // the pending pages and returns OK (the damage was reported already).
  Status Flush();
  Status Close();

  // The whole file checked as VerifyNdxFile checks it (ndx_verify.h),
  // through this index's own pages: when the file fits the store the pages
  // the check reads stay there, each marked as checked, and the changes
  // that follow read none of them again (a larger file is read past the
  // store, its pending changes written first). Nothing else may use the
  // index meanwhile (it may run on a thread of its own).
  Status Verify(const std::function<void(std::string_view kind, const std::string& line)>& fault,
                NdxVerifyResult* out);

  struct Stats {
    uint64_t page_reads = 0;   // pages read from the file (cache misses)
    uint64_t page_writes = 0;  // writes issued to the file
    uint64_t pages_changed = 0;  // changed in memory as read, not yet written
  };
  Stats stats() const;

  class Impl;

 private:
  explicit NdxFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds a whole index bottom-up: Add every (key, recno) in any order, then
// Finish sorts them and writes the tree into a temporary file beside name,
// renamed over name only when complete (a failed build leaves the old file).
// Memory: the keys (key_length + 4 bytes each rounded up to 8) and scratch
// for their sort within the memory budget; more keys are sorted in runs
// kept in a file of their own beside name (unlinked while open, so a run
// that dies leaves none of it) and merged as the index is written, so the
// build's memory does not grow with the number of keys (the runs share the
// budget as they are read back, down to a key each). The index written is
// the same either way. Keys added in record-number order sort fastest. The
// same entry added twice is written once.
// Leaves are filled left to right with room for one more key each; a unique
// index keeps the lowest record number of each key. Character keys are cut
// or blank-padded to key_length; a numeric key that is not 8 bytes, a key
// length that does not fit a page or an expression over 487 bytes makes
// Finish return Invalid (the old file stays). 0 keys give a valid empty index.
class NdxBuilder {
 public:
  NdxBuilder(FileSystem* fs, std::string name, std::string key_expression, KeyType type, int key_length,
             bool unique);
  ~NdxBuilder();
  // The memory the keys and their sort may take, unless told otherwise.
  static constexpr size_t kDefaultMemoryBudget = size_t{4} << 20;
  // Optional, before the first Add: the budget of this build (at least a
  // few keys' worth is taken whatever it says).
  void SetMemoryBudget(size_t bytes);
  // The budget of the builders made from then on (tests: a tiny one, so
  // that every build sorts in many runs).
  static void SetDefaultMemoryBudget(size_t bytes);
  static size_t DefaultMemoryBudget();
  // Optional, before the first Add: the number of keys to come (the record
  // count). The buffer is then sized once, as far as the budget allows;
  // without it the buffer grows as the keys come.
  void Reserve(size_t keys);
  // The temporary file a build of name writes before the rename.
  static std::string TempName(std::string_view name);
  void Add(std::string_view key, int32_t recno);
  // Optional: told during Finish how far it is, as a fraction from 0 to 1
  // of sorting and writing (1 once the file is in place), a few hundred
  // times at most. Returning false stops the build: Finish removes the
  // temporary file and returns Invalid, the old file stays.
  using Progress = std::function<bool(double done)>;
  void SetProgress(Progress progress);
  // Optional: Finish leaves the complete file (synced and closed) under
  // TempName(name) for the caller to rename, as a build done ahead of its
  // turn on another thread does; a failed build still removes it.
  void LeaveUnrenamed();
  Status Finish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace quorvel::runtime::ndx
