// Page I/O for NDX files: whole 512-byte pages by page number, and two
// bounded caches in front of them.
//
// PageFile reads and writes raw pages of a RandomFile (page n at n * 512)
// through a store of at most `store_pages` raw pages: a miss reads the
// block of kBlockPages pages around the page in one read while the store
// has room (random inserts touch most leaves of a file, and one large read
// costs little more than one page), and only the page once it is full (the
// file is bigger than the store: the neighbours would push out pages that
// are used); a read of the page after the last one read takes a block
// either way, so that a walk along leaves the builder wrote one after the
// other costs one read per block. Writes stay in the store until the page
// is pushed out or Flush writes every changed page in page order, the
// header page last. A short read is Corruption naming the file and the page.
// Memory: the store grows as pages are read at random, up to store_pages
// pages; a walk reuses the slots of the pages it read before once it holds
// two blocks, so walking a large file costs no more memory than a small one.
// Its first 2 MB come in small chunks, so that a store that stays small
// costs what it holds; beyond them it grows 2 MB at a time
// (platform/memory.h), which Prepare can take ahead of use.
//
// PageCache keeps at most `capacity` decoded pages, least recently used
// first out, interior pages kept in preference to leaves (every seek passes
// through them, while a leaf is seldom needed twice in a row): leaves go
// first as long as they hold a quarter of the frames. Once the frames are
// full a leaf that is not among them takes none: it is decoded from the
// PageFile's store for each use (the last one is kept for a walk along
// it) and a change of it goes back there at once. An index bigger than the
// frames then costs a decode for each leaf used, not the decode, the
// frame's encode and two copies that pushing a frame out would add, over
// memory a random leaf never finds in the processor's caches. A changed
// frame goes to the PageFile when it is evicted or on Flush. Every page
// read passes DecodeNode's checks before the tree sees it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basics/status.h"
#include "ndx/ndx_page.h"
#include "platform/env.h"
#include "platform/memory.h"

namespace quorvel::runtime::ndx {

class PageFile {
 public:
  // Pages read in one go on a miss.
  static constexpr uint32_t kBlockPages = 64;

  PageFile(std::unique_ptr<RandomFile> file, std::string name, size_t store_pages)
      : owned_(std::move(file)), file_(owned_.get()), name_(std::move(name)),
        capacity_(std::max<size_t>(store_pages, 2)) {}
  // Over a file that stays the caller's (Close leaves it open).
  PageFile(RandomFile* file, std::string name, size_t store_pages)
      : file_(file), name_(std::move(name)), capacity_(std::max<size_t>(store_pages, 2)) {}
  const std::string& name() const { return name_; }
  RandomFile* file() { return file_; }

  Status Read(uint32_t pgno, char* page);
  // The page in place: *page stays good until the next call of any of these.
  // *checked (when asked): the bytes passed DecodeNode's checks since they
  // were read (MarkChecked), or came from Write.
  Status Page(uint32_t pgno, const char** page, bool* checked = nullptr);
  void MarkChecked(uint32_t pgno);
  // While set, a walk keeps what it reads as long as the store has room,
  // instead of reusing its own slots (a check of a whole file that fits,
  // read for the changes that follow).
  void KeepWalks(bool keep) { keep_walks_ = keep; }
  // Room for `pages` pages (at most the store's capacity) taken now, its
  // pages given their memory by a few threads side by side: for a
  // store about to be filled whole (a check of a file that fits, and the
  // pages the changes after it add), which would otherwise take a fault
  // of fresh memory at a time as the pages come in, on the thread that
  // reads them.
  void Prepare(size_t pages);
  size_t capacity() const { return capacity_; }
  Status Write(uint32_t pgno, const char* page);
  // The page in place for a change made there (read first when absent):
  // *page stays good until the next call of any of these; the page counts
  // as changed and checked.
  Status Change(uint32_t pgno, char** page);
  // Writes every changed page to the file, in page order, page 0 last.
  Status Flush();
  // Drops the store (changed pages too) and closes the file if it is its own.
  Status Close();

  // Pages changed in the store and not yet written.
  size_t changed() const { return changed_; }
  uint64_t reads() const { return reads_; }    // reads issued to the file
  uint64_t writes() const { return writes_; }  // writes issued to the file

 private:
  static constexpr size_t kChunkPages = 64;  // the store grows this much at a time...
  static constexpr size_t kSmallSlots = kLargeBlockBytes / kPageSize;  // ...up to this many slots,
  static constexpr size_t kLargeChunkPages = kLargeBlockBytes / kPageSize;  // then this much
  static constexpr int kNone = -1;
  static constexpr int kPrepareThreads = 4;
  char* Data(int slot) {
    const size_t s = static_cast<size_t>(slot);
    if (s < kSmallSlots) return chunks_[s / kChunkPages].get() + s % kChunkPages * kPageSize;
    const size_t l = s - kSmallSlots;
    return large_[l / kLargeChunkPages].get() + l % kLargeChunkPages * kPageSize;
  }
  // Where each page sits: open addressing with linear probing over at
  // least twice as many places as slots (sized with the store, not the
  // file), each holding a page number and its slot, or kNone: a probe
  // reads the place alone, not also the slot's page number, which in a
  // large store is one more miss in the processor's caches per lookup.
  struct Where {
    uint32_t pgno = 0;
    int slot = kNone;
  };
  size_t Home(uint32_t pgno) const { return static_cast<size_t>(pgno * 2654435761u) & mask_; }
  size_t Place(uint32_t pgno) const;
  int SlotOf(uint32_t pgno) const { return where_.empty() ? kNone : where_[Place(pgno)].slot; }
  void Remember(uint32_t pgno, int slot);
  void Forget(uint32_t pgno);
  // A slot for pgno, not yet holding its bytes, marked used (hot) or not
  // (cold: first out); a full store (or any, with reuse) first pushes out
  // the page the clock gives (written when changed).
  Status Take(uint32_t pgno, bool hot, bool reuse, int* slot);
  int Victim();
  Status Miss(uint32_t pgno, int* slot);
  Status WriteRuns(std::vector<uint32_t>* pages);

  std::unique_ptr<RandomFile> owned_;
  RandomFile* file_;
  std::string name_;
  size_t capacity_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint32_t last_read_ = 0;
  size_t changed_ = 0;
  bool keep_walks_ = false;
  // The store: slot i holds page pgno_[i], its bytes at Data(i).
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> large_;
  std::vector<uint32_t> pgno_;
  std::vector<uint8_t> used_;  // read or written since the clock's hand last passed
  std::vector<uint8_t> dirty_;
  std::vector<uint8_t> checked_;
  std::vector<Where> where_;
  size_t mask_ = 0;
  size_t hand_ = 0;
  std::vector<char> block_;  // a block being read
};

class PageCache {
 public:
  PageCache(PageFile* file, const Geometry& g, size_t capacity);

  // Copies page pgno into *out, reading and checking it on a miss; page
  // numbers at or above page_count are Corruption.
  Status Get(uint32_t pgno, uint32_t page_count, Node* out);
  // The same without the copy: *out points into the cache, good until the
  // next call of any of these.
  Status Peek(uint32_t pgno, uint32_t page_count, const Node** out);
  // Replaces page pgno (a new page or a changed one); written later.
  Status Put(uint32_t pgno, const Node& n);
  // The same for a leaf that took one entry, at pos, since it was read (n
  // holds it): a leaf without a frame is changed in place in the
  // PageFile's store (InsertLeafEntry), not encoded whole.
  Status PutInserted(uint32_t pgno, const Node& n, int pos);
  // Writes every changed page, in page order.
  Status Flush();

 private:
  struct Frame {
    uint32_t pgno = 0;
    bool dirty = false;
    int list = 0;              // kLeaves or kInterior
    int prev = -1, next = -1;  // in its LRU list, head = most recent
    Node node;
  };
  static constexpr int kLeaves = 0;
  static constexpr int kInterior = 1;
  // A frame for pgno (evicting one when full), at the head of list.
  Status Slot(uint32_t pgno, int list, int* frame);
  Status WriteFrame(Frame* f);
  void Unlink(int i);
  void PushFront(int i, int list);
  void Touch(int i, int list);

  // Where each cached page sits: open addressing with linear probing over
  // at least twice as many slots as frames, so a lookup costs one or two
  // probes; a slot holds the frame index, or -1.
  size_t Home(uint32_t pgno) const;
  int* FindSlot(uint32_t pgno);
  void Forget(uint32_t pgno);
  void Remember(uint32_t pgno, int frame);

  PageFile* file_;
  Geometry g_;
  size_t capacity_;
  std::vector<Frame> frames_;
  std::vector<int> where_;
  size_t mask_ = 0;
  int head_[2] = {-1, -1}, tail_[2] = {-1, -1};
  size_t size_[2] = {0, 0};
  char buf_[kPageSize];
  Node scratch_;       // a page being decoded, or the leaf loose_
  uint32_t loose_ = 0;  // the leaf in scratch_ that has no frame (0: none)
};

}  // namespace quorvel::runtime::ndx
