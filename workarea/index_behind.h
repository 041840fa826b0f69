// The changes of one open index made on a thread of its own.
//
// A run that appends many records to a table with several indexes spends
// most of its time in the indexes, one after another, each insert reaching
// a leaf that is seldom in the processor's caches. Only the controlling
// index must answer at once (seeks, the walk); the others are only written
// (and the controlling one too, for a caller that looks its keys up ahead:
// WorkAreas::SetFirstIndexThread).
// IndexBehind takes the changes of such an index in the order they are
// given and makes them, in that order, on its own thread, so the file comes
// out byte for byte as if they were made on the caller's: only the thread
// differs. The caller hands them over in batches and touches the index no
// more until Wait has returned (the index and its file belong to the thread
// meanwhile; the file must be one whose handle may be used from another
// thread, as the POSIX files are).
//
// Once many changed pages have gathered, the thread writes them out
// (see kWriteBehindPages). The caller may also have the thread read the
// index between two changes (Ask), and go on meanwhile.
//
// A change that fails stops the thread's work: that change and every one
// queued after it are given back by Wait, not made, so the caller can make
// them itself (and report the failure as if it had met it there).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "basics/status.h"
#include "ndx/ndx.h"

namespace quorvel::runtime {

class IndexBehind {
 public:
  // A change of the index: its key as the file stores it.
  struct Change {
    bool insert = true;  // false: a delete (an absent entry is no failure)
    std::string key;
    int32_t recno = 0;
  };

  // Changed pages (512 bytes each) that the thread writes out as soon as
  // they are this many: a large index changed all over (as /ADD's new keys
  // change farea.ndx) does not leave its writing, and the disk's, all to
  // its close; a small one never holds as many.
  static constexpr uint64_t kWriteBehindPages = 4096;

  // Makes one change in file, as the thread does (a delete of an absent
  // entry is no failure).
  static Status Make(ndx::NdxFile* file, bool insert, std::string_view key, int32_t recno);

  // Starts the thread (std::system_error when none can be started);
  // write_behind_pages: another bound for tests.
  explicit IndexBehind(ndx::NdxFile* file, uint64_t write_behind_pages = kWriteBehindPages);
  // Stops the thread once it has made what it was given (a failure then
  // goes unreported: call Wait first) and joins it.
  ~IndexBehind();
  IndexBehind(const IndexBehind&) = delete;
  IndexBehind& operator=(const IndexBehind&) = delete;

  // Queued; handed to the thread a batch at a time (and by Wait).
  void Insert(std::string_view key, int32_t recno) { Add(true, key, recno); }
  void Delete(std::string_view key, int32_t recno) { Add(false, key, recno); }
  // task(file) is run on the thread once the changes given so far are made
  // (never when one of them fails): for a caller that reads the index while
  // the thread goes on with the changes given after. The ticket is for
  // WaitAsked.
  uint64_t Ask(std::function<void(ndx::NdxFile*)> task);
  // Waits until the task with this ticket has run or will never run (a
  // change before it has failed); it tells which of the two only through
  // what it did. The changes given after it are not waited for.
  void WaitAsked(uint64_t ticket);
  // A change has failed and Wait has not yet given it back (no waiting):
  // for a caller that looks at every step.
  bool failed() const;
  // Waits until every change given so far is made. OK; or the first
  // failure, with the failed change and the ones given after it in *left,
  // in order (the thread then takes new changes again).
  Status Wait(std::vector<Change>* left);
  // The thread closes the file once it has made every change given so
  // far; CloseWait waits for that and returns the close's Status, or the
  // failure of a change, the file then left open (*left as for Wait).
  void StartClose();
  Status CloseWait(std::vector<Change>* left);

 private:
  // Changes side by side, keys of the index's key length one after another.
  struct Batch {
    std::string keys;
    std::vector<int32_t> recnos;
    std::vector<char> inserts;
    std::function<void(ndx::NdxFile*)> then;  // run once they are made (Ask)
    uint64_t ticket = 0;
    size_t size() const { return recnos.size(); }
    void clear() {
      keys.clear();
      recnos.clear();
      inserts.clear();
      then = nullptr;
      ticket = 0;
    }
  };
  static constexpr size_t kBatch = 256;

  void Add(bool insert, std::string_view key, int32_t recno);
  void Hand();  // filling_ to the thread
  void Loop();
  Status Collect(std::unique_lock<std::mutex>& lock, std::vector<Change>* left);
  void GiveBack(const Batch& b, size_t from, std::vector<Change>* left) const;

  ndx::NdxFile* file_;
  const size_t key_length_;
  const uint64_t write_behind_pages_;
  Batch filling_;  // the caller's
  std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;
  bool busy_ = false;
  bool stop_ = false;
  uint64_t tickets_ = 0;  // the last given by Ask (the caller's)
  uint64_t settled_ = 0;  // the tasks up to this one have run or never will
  bool close_ = false;   // close the file once the queue is empty
  bool closed_ = false;  // done; close_status_ tells how
  Status close_status_;
  // Set and cleared with mu_ held; read without it by failed(), which the
  // caller asks at every step.
  std::atomic<bool> failed_{false};
  Status failure_;
  Batch failed_batch_;
  size_t failed_at_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::runtime
