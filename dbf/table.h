// Table: one open dBASE III file, records addressed by number (1..count).
//
// Reads go through a read-ahead window (64 KiB for walks in record order),
// so a sequential pass costs one read per window, not one per record or
// field. Jumps (a walk in index order over a table that /ADD runs filled in
// their own order) go through a small cache of blocks made of 2 KiB units:
// a jump to a record whose predecessor is cached continues a run of the
// table and reads 32 KiB ahead, so the few parts of the table such a walk
// moves through are read once each, not once per record; any other jump
// reads the one unit that holds the record, and once units stop serving
// more than the record they were read for (an index order that has nothing
// to do with the table's), only the record. Writes go straight to the file:
//  - Write(n) replaces record n;
//  - Append writes the record over the end mark with a new end mark behind
//    it, then the header's record count and last-update date, before it
//    returns; a process killed at any point never loses a record that an
//    append reported done (the file never claims a record it does not hold);
//  - the last-update date of a changed table is rewritten on Flush and Close.
// A caller whose run journal takes back whatever a dead run added since its
// last commit (workarea/journal.h) may have appends held instead
// (HoldAppends): the appended records, and writes to them, then stay in
// memory and go to the file together, records and end mark in one write,
// then the header's count and date, when the buffer is full, on WriteHeld
// (before each commit), Flush and Close. Reads are served the held records.
// The file still never claims a record it does not hold; what a process
// killed meanwhile loses is only what its journal drops in any case.
// Open only reads: a damaged file gives Corruption naming it and the fault,
// and nothing is written to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basics/status.h"
#include "dbf/dbf_format.h"
#include "platform/clock.h"
#include "platform/env.h"

namespace quorvel::runtime::dbf {

class Table {
 public:
  // Opens an existing table for reading and writing. NotFound when missing.
  // The clock gives the date of last update the header takes at each change.
  static Status Open(FileSystem* fs, Clock* clock, std::string_view name, std::unique_ptr<Table>* out);
  // The same, read only when writable is false: the file is opened without
  // write access, so a read-only board can be read; every write then fails.
  static Status Open(FileSystem* fs, Clock* clock, std::string_view name, bool writable,
                     std::unique_ptr<Table>* out);
  // Writes a new empty table (version 0x03, today's date, 0x0D terminator,
  // end mark), replacing a file of that name. Invalid for a bad field list.
  static Status Create(FileSystem* fs, Clock* clock, std::string_view name,
                       const std::vector<Field>& fields);

  ~Table();  // closes, ignoring errors: call Close() to see them
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& name() const { return name_; }
  uint32_t record_count() const { return header_.record_count; }
  int record_length() const { return static_cast<int>(header_.record_length); }
  const std::vector<Field>& fields() const { return header_.fields; }
  const Header& header() const { return header_; }
  // Field number for a name in any case; -1 when there is none.
  int FieldIndex(std::string_view name) const;

  // Record recno (1..record_count()) as a pointer into the read window,
  // valid until the next call on this table.
  Status Peek(uint32_t recno, const char** rec);
  Status Read(uint32_t recno, char* rec);
  // Peek's common case inline, for walks that fetch a record per step: the
  // record when the read window holds it, nullptr when Peek must be asked.
  const char* WindowRecord(uint32_t recno) {
    if (recno == 0 || recno > header_.record_count || recno - window_first_ >= window_count_) return nullptr;
    last_read_ = recno;
    return window_.data() + static_cast<size_t>(recno - window_first_) * header_.record_length;
  }
  // Records first .. first + n - 1 straight into out (n * record_length()
  // bytes), past the read window: for one pass over the whole table in
  // large blocks. *whole is the number of records read in full, also when a
  // short file makes this fail with Corruption.
  Status ReadRecords(uint32_t first, uint32_t n, char* out, uint32_t* whole);
  // Before the first jump: a smaller cache for jumps (blocks, of which
  // big_blocks runs; the defaults take about 3 MiB), for a table opened
  // several times at once.
  void LimitCache(size_t blocks, size_t big_blocks);
  // Replaces record recno (1..record_count()).
  Status Write(uint32_t recno, const char* rec);
  // Adds rec as record record_count() + 1; *recno is its number.
  Status Append(const char* rec, uint32_t* recno);
  // From now on appends are held in memory, up to about bytes of records
  // (at least one record), and written as described above; 0 writes what is
  // held and turns holding off again. Off when a table is opened.
  Status HoldAppends(size_t bytes);
  // Writes the held records, end mark and header count; on a failure they
  // stay held (a retry writes them again) and the header's count is left
  // as it was.
  Status WriteHeld();
  // Writes what is held, then the last-update date when records changed
  // since it was written.
  Status Flush();
  Status Close();

 private:
  Table(std::string name, std::unique_ptr<RandomFile> file, Header header, Clock* clock);
  Status Fill(uint32_t recno);
  // The header's date (today) and record count, in one write.
  Status WriteDateAndCount(uint32_t count);
  // Record recno in the block cache, or nullptr.
  char* CachedRecord(uint32_t recno);
  // Reads the block that holds recno into the cache.
  Status LoadBlock(uint32_t recno, const char** rec);
  // Records 1 .. FileCount() are in the file; the rest are held.
  uint32_t FileCount() const { return held_.empty() ? header_.record_count : held_first_ - 1; }
  uint64_t OffsetOf(uint32_t recno) const {
    return header_.header_length + static_cast<uint64_t>(recno - 1) * header_.record_length;
  }

  std::string name_;
  std::unique_ptr<RandomFile> file_;
  Header header_;
  Clock* clock_;
  bool changed_ = false;  // records written since the last-update date was
  // Held appends: records held_first_ .. record_count in held_ (none when
  // it is empty), at most about hold_bytes_ of them; 0: appends go straight
  // to the file.
  size_t hold_bytes_ = 0;
  uint32_t held_first_ = 0;
  std::vector<char> held_;
  // Records window_first_ .. window_first_ + window_count_ - 1 are in window_.
  std::vector<char> window_;
  uint32_t window_capacity_ = 0;  // records the window can hold
  uint32_t window_first_ = 0;
  uint32_t window_count_ = 0;
  uint32_t last_read_ = 0;
  // The block cache: up to kCacheBlocks blocks, each a run of whole units
  // (unit_records_ records from a multiple of it, +1) or a single record,
  // none overlapping, replaced by a clock hand; allocated on the first
  // jump. owner_[u] is the slot + 1 of the block holding (records of) unit
  // u, 0 for none, so a lookup is one step; a block owns every unit it
  // holds records of, and dropping it clears them.
  struct Block {
    uint32_t first = 0;  // 0: empty
    uint32_t count = 0;
    bool used = false;
    bool big = false;  // read ahead for a run
    std::vector<char> bytes;
  };
  uint32_t UnitOf(uint32_t recno) const { return (recno - 1) / unit_records_; }
  // The cached block holding recno, or nullptr.
  Block* CachedBlock(uint32_t recno);
  void Drop(size_t slot);
  std::vector<Block> cache_;
  std::vector<uint16_t> owner_;
  uint32_t unit_records_ = 0;
  size_t big_blocks_ = 0;
  size_t cache_blocks_ = 0, big_limit_ = 0;  // LimitCache; 0: the defaults
  int unit_score_ = 0;  // whether units pay off (table.cc)
  size_t hand_ = 0;
};

}  // namespace quorvel::runtime::dbf
