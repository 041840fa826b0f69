// The file lines of /LIST's areas made on worker threads while the main
// thread walks the area table: a catalogue of a million records is a
// million lines, and one core builds them at a fraction of the speed the
// list's bytes can be written.
//
// Each worker has its own read-only handles on the catalogue table and its
// controlling index (opened on the calling thread: the Env is not
// thread-safe) and its own copy of the file line's plan, and touches
// nothing of the engine's: no work area, named value, console or error
// handler. It takes an area the way the list's own walk does (the seek of
// the area's key, the records while their own level and area belong to it,
// the invisible ones left out, the date column from OFFLINE and DATE) and
// gives it up at the first thing it cannot take exactly as that walk would
// (a record the plan's steps refuse, a damaged page, an index entry past
// the table's end, any failure): the main thread then walks that area
// itself, so every error is reported as ever, through the run-time error
// handler, in area order.
//
// The master list's lines of an area come back with the job; those of a
// large area are handed over in pieces while its walk goes on, the walk
// waiting while two are not taken, so that no area is held whole. A walk
// given up after some pieces leaves the main thread to walk the area again
// and write only the lines after them.
//
// With the area lists each worker writes its area's list file itself
// (through an Env of its own), so their creates and renames run side by
// side too; the main thread reports their fate in area order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "basics/status.h"
#include "lists/line_plan.h"

namespace quorvel::lists {

// String equality of the program's comparisons: true when the right-hand
// side is empty or the left begins with it.
bool NonExactEquals(std::string_view left, std::string_view right);
// AREALVL + AREA_NO equals MCOMB in that sense (the pair begins with it),
// tested without joining the two.
bool InArea(std::string_view lvl, std::string_view no, std::string_view mcomb);
// An L field's byte read as true.
inline bool TrueByte(char c) { return c == 'T' || c == 't' || c == 'Y' || c == 'y'; }

// The date column of a D field's 8 stored bytes, remembered for the dates
// seen last: a catalogue holds far fewer dates than files.
class DateColumns {
 public:
  // *text becomes the column (its room reused).
  void Column(std::string_view stored, std::string* text);

 private:
  static constexpr size_t kSlots = 256;  // the top 8 bits of a multiplicative hash
  struct Slot {
    uint64_t key = 0;  // the stored YYYYMMDD bytes
    bool filled = false;
    char text[8] = {};
  };
  std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// One area handed to the workers.
struct AreaJob {
  // Given by the main thread.
  std::string mcomb;
  std::string list_name;  // the area lists: the area's file; "" for the master list
  std::string head;       // the lines before the file lines, as the file holds them
  std::string progress;   // row 3 of the screen
  // Results, once the job is done.
  bool taken = false;      // false: given up, the main thread walks the area itself
  bool found = false;      // the seek of mcomb found the area's files
  std::string body;        // the master list: the file lines, as the file holds them
                           // (those not handed over as pieces, see AreaPool::Take)
  long long records = 0;   // the area's catalogue records
  long long listed = 0;    // the visible ones among them
  runtime::Status file;    // the area lists: the list file's fate
  bool done = false;       // (under the pool's lock)
  // The master list: the first lines of a large area, handed over while
  // the walk goes on (under the pool's lock).
  std::deque<std::string> pieces;
};

class AreaPool {
 public:
  // Where the walk finds its fields in a catalogue record: AREALVL and
  // AREA_NO (C), OFFLINE and INVISIBLE (L), DATE (D).
  struct Place {
    size_t offset = 0, length = 0;
  };
  struct Setup {
    std::string table, index;  // the catalogue table and its controlling index
    uint32_t record_count = 0;
    size_t record_length = 0;
    Place arealvl, area_no, offline, invisible, date;
    const LinePlan* plan = nullptr;  // prepared (PrepareBytes), DATLINE bound
    bool subdirs = false;
    // The master list: an area's lines are handed over in pieces of about
    // this many bytes, and its walk waits while two are not taken yet, so
    // that an area of any size holds a few pieces.
    size_t piece = 256u << 10;
    int threads = 2;
  };
  // Opens the workers' handles and starts them; nullptr when none could be
  // had (a file that does not open as the engine's did, no thread): the
  // caller walks the serial way.
  static std::unique_ptr<AreaPool> Start(const Setup& setup);
  ~AreaPool();  // stops the workers (jobs in hand given up) and waits for them
  AreaPool(const AreaPool&) = delete;
  AreaPool& operator=(const AreaPool&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }
  // Queues a batch of jobs (area order), walked one after the other by
  // one worker: a hand-over per area costs the main thread about as much
  // as a worker's walk of a small area. The jobs stay the caller's.
  void Add(std::vector<AreaJob*> batch);
  // Waits until job is done.
  void Wait(AreaJob* job);
  bool Done(AreaJob* job);
  // The next piece of job's lines into *piece (waiting for one); false
  // when the job is done and every piece was taken (its body holds the
  // rest). Only the oldest job in hand is taken from, so that a walk
  // waiting for room waits for no other area than the one before it.
  bool Take(AreaJob* job, std::string* piece);

 private:
  struct Worker;
  explicit AreaPool(const Setup& setup);
  void Run(Worker* w);
  // A walk's piece of job's lines (*lines, emptied) handed over; waits
  // while the job holds two pieces not taken. False when the pool stops.
  bool Hand(AreaJob* job, std::string* lines);

  Setup setup_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable work_, done_, taken_;
  std::deque<std::vector<AreaJob*>> todo_;
  std::vector<std::string> spares_;  // pieces written, their room for the next ones
  bool stop_ = false;
  int waiting_ = 0;   // the main thread waiting for done_
  std::atomic<bool> halt_{false};  // stop_, read by a walk between records
};

}  // namespace quorvel::lists
