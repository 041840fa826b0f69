// Page I/O for NDX files: whole 512-byte pages by page number, and a bounded
// cache of decoded tree pages in front of them.
//
// PageFile reads and writes raw pages of a RandomFile (page n at n * 512); a
// short read is Corruption naming the file and the page. PageCache keeps at
// most `capacity` decoded pages, least recently used first out, interior
// pages kept in preference to leaves (every seek passes through them, while
// a leaf is seldom needed twice in a row): leaves go first as long as they
// hold a quarter of the frames. A changed page is written when it is evicted
// or on Flush. Every page read from disk passes DecodeNode's checks before
// the tree sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "basics/status.h"
#include "ndx/ndx_page.h"
#include "platform/env.h"

namespace quorvel::runtime::ndx {

class PageFile {
 public:
  PageFile(std::unique_ptr<RandomFile> file, std::string name)
      : file_(std::move(file)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  RandomFile* file() { return file_.get(); }

  Status Read(uint32_t pgno, char* page);
  Status Write(uint32_t pgno, const char* page);
  // pages consecutive pages from first in one write.
  Status WriteRun(uint32_t first, const char* pages, size_t count);
  Status Close();

  uint64_t reads() const { return reads_; }
  uint64_t writes() const { return writes_; }

 private:
  std::unique_ptr<RandomFile> file_;
  std::string name_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  // Pages read ahead: a read of the page after the last one read takes the
  // next kAheadPages in one read, so that a walk along leaves the builder
  // wrote one after the other costs one read per run, not per page.
  static constexpr uint32_t kAheadPages = 32;
  std::vector<char> ahead_;
  uint32_t ahead_first_ = 0;
  uint32_t ahead_count_ = 0;
  uint32_t last_read_ = 0;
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
  Node scratch_;  // a page being decoded
};

}  // namespace quorvel::runtime::ndx
