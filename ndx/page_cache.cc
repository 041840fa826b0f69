// Page I/O and the page cache of NDX files; contract in page_cache.h.
#include "ndx/page_cache.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorvel::runtime::ndx {

Status PageFile::Read(uint32_t pgno, char* page) {
  const char* p = nullptr;
  QV_RETURN_IF_ERROR(Page(pgno, &p));
  std::memcpy(page, p, kPageSize);
  return Status::OK();
}

Status PageFile::Page(uint32_t pgno, const char** page, bool* checked) {
  int i = SlotOf(pgno);
  if (i == kNone) {
    QV_RETURN_IF_ERROR(Miss(pgno, &i));
  } else {
    used_[i] = 1;
  }
  last_read_ = pgno;
  *page = Data(i);
  if (checked != nullptr) *checked = checked_[i] != 0;
  return Status::OK();
}

void PageFile::MarkChecked(uint32_t pgno) {
  const int i = SlotOf(pgno);
  if (i != kNone) checked_[i] = 1;
}

Status PageFile::Miss(uint32_t pgno, int* slot) {
  const bool onward = pgno != 0 && pgno == last_read_ + 1;
  const uint32_t block = static_cast<uint32_t>(std::min<size_t>(kBlockPages, capacity_ / 2));
  const bool room = pgno_.size() + block <= capacity_;
  const uint32_t first = onward ? pgno : room ? pgno - pgno % block : pgno;
  const uint32_t count = onward || room ? block : 1;
  // The buffer only grows: a walk that alternates single pages and
  // blocks would otherwise zero a block's worth at every growth.
  const size_t want = static_cast<size_t>(count) * kPageSize;
  if (block_.size() < want) block_.resize(want);
  size_t got = 0;
  ++reads_;
  QV_RETURN_IF_ERROR(file_->ReadAt(static_cast<uint64_t>(first) * kPageSize, want, block_.data(), &got));
  const uint32_t pages = static_cast<uint32_t>(got / kPageSize);
  if (pgno - first >= pages) {
    return Status::Corruption(name_ + ": page " + std::to_string(pgno) + " lies beyond the end of the file");
  }
  // Pages the store holds already stay as they are there: they may have
  // been changed since, and one pushed out while the block goes in is
  // written then, newer than what was read (so the pages to take are noted
  // first). The neighbours of a random read go in cold, first out when the
  // store fills; a walk's are about to be read.
  static_assert(kBlockPages <= 64);
  uint64_t absent = 0;
  for (uint32_t k = 0; k < pages; ++k) {
    if (SlotOf(first + k) == kNone) absent |= uint64_t{1} << k;
  }
  // A walk needs no more than the blocks it is in: its pages take the
  // slots the clock gives rather than growing the store, which
  // then keeps the size a walk over a large file began with.
  const bool reuse = onward && !keep_walks_ && pgno_.size() >= 2 * static_cast<size_t>(block);
  // The page asked for goes in last, so that no other can push it out.
  for (uint32_t k = 0; k < pages; ++k) {
    const uint32_t p = first + k;
    if ((absent >> k & 1) == 0 || p == pgno) continue;
    int i;
    QV_RETURN_IF_ERROR(Take(p, onward, reuse, &i));
    std::memcpy(Data(i), block_.data() + static_cast<size_t>(k) * kPageSize, kPageSize);
  }
  QV_RETURN_IF_ERROR(Take(pgno, true, reuse, slot));
  std::memcpy(Data(*slot), block_.data() + static_cast<size_t>(pgno - first) * kPageSize, kPageSize);
  return Status::OK();
}

Status PageFile::Take(uint32_t pgno, bool hot, bool reuse, int* slot) {
  int i;
  if (pgno_.size() < capacity_ && !reuse) {
    i = static_cast<int>(pgno_.size());
    const size_t n = pgno_.size();
    // A chunk that Prepare took already is used as it is.
    if (n < kSmallSlots) {
      if (n / kChunkPages >= chunks_.size())
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkPages * kPageSize));
    } else if ((n - kSmallSlots) / kLargeChunkPages >= large_.size()) {
      // The last chunk only as large as the store may still grow.
      large_.push_back(std::make_unique_for_overwrite<char[]>(std::min(kLargeChunkPages, capacity_ - n) * kPageSize));
    }
    pgno_.push_back(0);
    used_.push_back(0);
    dirty_.push_back(0);
    checked_.push_back(0);
  } else {
    i = Victim();
    if (dirty_[i]) {
      ++writes_;
      QV_RETURN_IF_ERROR(file_->WriteAt(static_cast<uint64_t>(pgno_[i]) * kPageSize, Data(i), kPageSize));
      dirty_[i] = 0;
      --changed_;
    }
    Forget(pgno_[i]);
  }
  pgno_[i] = pgno;
  checked_[i] = 0;
  Remember(pgno, i);
  used_[i] = hot ? 1 : 0;
  *slot = i;
  return Status::OK();
}

void PageFile::Prepare(size_t pages) {
  pages = std::min(pages, capacity_);
  // The small chunks are ordinary memory, a fault now and then.
  while (chunks_.size() * kChunkPages < std::min(pages, kSmallSlots)) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkPages * kPageSize));
  }
  std::vector<std::pair<char*, size_t>> fresh;
  for (size_t n = kSmallSlots + large_.size() * kLargeChunkPages; n < pages; n += kLargeChunkPages) {
    const size_t bytes = std::min(kLargeChunkPages, capacity_ - n) * kPageSize;
    large_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
    fresh.emplace_back(large_.back().get(), bytes);
  }
  if (!fresh.empty()) TouchBlocks(fresh, kPrepareThreads);
}

size_t PageFile::Place(uint32_t pgno) const {
  size_t i = Home(pgno);
  while (where_[i].slot != kNone && where_[i].pgno != pgno) i = (i + 1) & mask_;
  return i;
}

// The table grows with the store (twice as many places as slots, rebuilt
// from the slots), so a small index costs a small table.
void PageFile::Remember(uint32_t pgno, int slot) {
  if (where_.size() < pgno_.size() * 2) {
    size_t places = std::max<size_t>(where_.size() * 2, 16);
    while (places < pgno_.size() * 2) places *= 2;
    where_.assign(places, Where());
    mask_ = places - 1;
    for (size_t i = 0; i < pgno_.size(); ++i) {
      if (static_cast<int>(i) != slot) where_[Place(pgno_[i])] = {pgno_[i], static_cast<int>(i)};
    }
  }
  where_[Place(pgno)] = {pgno, slot};
}

// Deletion by shifting back the entries after the hole that would no
// longer be found past it (no tombstones: the table never fills up).
void PageFile::Forget(uint32_t pgno) {
  size_t hole = Place(pgno);
  if (where_[hole].slot == kNone) return;
  where_[hole] = Where();
  for (size_t i = (hole + 1) & mask_; where_[i].slot != kNone; i = (i + 1) & mask_) {
    const size_t home = Home(where_[i].pgno);
    // The entry at i may move into the hole when its home is not in (hole, i].
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      where_[hole] = where_[i];
      where_[i] = Where();
      hole = i;
    }
  }
}

// The clock: the hand passes over the slots, giving each that was used
// since it last passed one more round, and stops at the first that was not
// (a page read in cold is one). Cheaper than keeping the slots in order of
// use, which touches two more slots' links at every read of a page.
int PageFile::Victim() {
  while (true) {
    if (hand_ >= pgno_.size()) hand_ = 0;
    const size_t i = hand_++;
    if (used_[i] == 0) return static_cast<int>(i);
    used_[i] = 0;
  }
}

Status PageFile::Write(uint32_t pgno, const char* page) {
  int i = SlotOf(pgno);
  if (i == kNone) {
    QV_RETURN_IF_ERROR(Take(pgno, true, false, &i));
  } else {
    used_[i] = 1;
  }
  std::memcpy(Data(i), page, kPageSize);
  changed_ += dirty_[i] ? 0 : 1;
  dirty_[i] = 1;
  checked_[i] = 1;
  return Status::OK();
}

namespace {

// Page numbers in rising order, three passes of 11 bits: a sort by
// comparisons costs some twenty times as much on the tens of thousands of
// pages a run over a large index leaves changed.
void SortPages(std::vector<uint32_t>* pages) {
  if (pages->size() < 256) {
    std::sort(pages->begin(), pages->end());
    return;
  }
  constexpr int kBits = 11;
  constexpr uint32_t kDigits = 1u << kBits;
  std::vector<uint32_t> other(pages->size());
  std::vector<uint32_t> at(kDigits);
  for (int shift = 0; shift < 32; shift += kBits) {
    std::fill(at.begin(), at.end(), 0);
    for (uint32_t p : *pages) ++at[(p >> shift) & (kDigits - 1)];
    uint32_t sum = 0;
    for (uint32_t& a : at) sum += std::exchange(a, sum);
    for (uint32_t p : *pages) other[at[(p >> shift) & (kDigits - 1)]++] = p;
    pages->swap(other);
  }
}

}  // namespace

Status PageFile::Change(uint32_t pgno, char** page) {
  const char* p = nullptr;
  QV_RETURN_IF_ERROR(Page(pgno, &p));
  const int i = SlotOf(pgno);
  changed_ += dirty_[i] ? 0 : 1;
  dirty_[i] = 1;
  checked_[i] = 1;
  *page = Data(i);
  return Status::OK();
}

// Changed pages go out in runs of up to kWriteRunPages pages in one write;
// a run goes on across unchanged pages the store holds (their bytes are the
// file's), so that changes scattered over a file cost a few large writes,
// not one write each. Runs that long, with gaps that wide, were measured
// the fastest for an index changed all over: a write more costs the kernel
// about as much as copying some tens of pages more.
Status PageFile::WriteRuns(std::vector<uint32_t>* pages) {
  constexpr uint32_t kWriteRunPages = 512;
  constexpr uint32_t kMaxGap = 64;
  SortPages(pages);
  std::vector<std::string_view> pieces;
  for (size_t at = 0; at < pages->size();) {
    const uint32_t first = (*pages)[at];
    uint32_t last = first;
    size_t end = at + 1;
    while (end < pages->size()) {
      const uint32_t next = (*pages)[end];
      if (next - first >= kWriteRunPages || next - last > kMaxGap + 1) break;
      bool held = true;
      for (uint32_t p = last + 1; p < next && held; ++p) held = SlotOf(p) != kNone;
      if (!held) break;
      last = next;
      ++end;
    }
    // Straight from the store's slots, one write for the run.
    const size_t count = last - first + 1;
    pieces.clear();
    for (size_t k = 0; k < count; ++k) {
      pieces.emplace_back(Data(SlotOf(first + static_cast<uint32_t>(k))), kPageSize);
    }
    ++writes_;
    QV_RETURN_IF_ERROR(file_->WriteAtv(static_cast<uint64_t>(first) * kPageSize, pieces));
    for (size_t k = at; k < end; ++k) dirty_[SlotOf((*pages)[k])] = 0;
    changed_ -= end - at;
    at = end;
  }
  return Status::OK();
}

// The header last: it names the root and the page count, which the tree
// pages before it must bear out for a reader.
Status PageFile::Flush() {
  std::vector<uint32_t> tree, header;
  for (size_t i = 0; i < pgno_.size(); ++i) {
    if (dirty_[i]) (pgno_[i] == 0 ? header : tree).push_back(pgno_[i]);
  }
  QV_RETURN_IF_ERROR(WriteRuns(&tree));
  QV_RETURN_IF_ERROR(WriteRuns(&header));
  // The disk may start on them now (a hint): the sync that makes a run's
  // changes durable then waits for less, and one file's pages go to the
  // disk while the next file's are written.
  if (!tree.empty() || !header.empty()) (void)file_->StartWriteback(0, 0);
  return Status::OK();
}

Status PageFile::Close() {
  chunks_.clear();
  large_.clear();
  pgno_.clear();
  used_.clear();
  dirty_.clear();
  changed_ = 0;
  checked_.clear();
  where_.clear();
  hand_ = 0;
  file_ = nullptr;
  if (!owned_) return Status::OK();
  Status s = owned_->Close();
  owned_.reset();
  return s;
}

PageCache::PageCache(PageFile* file, const Geometry& g, size_t capacity)
    : file_(file), g_(g), capacity_(std::max<size_t>(capacity, 8)) {
  frames_.reserve(capacity_);
  size_t slots = 16;
  while (slots < capacity_ * 2) slots *= 2;
  where_.assign(slots, -1);
  mask_ = slots - 1;
}

// Page numbers are dense: their low bits, scrambled by an odd factor, fill
// the table evenly (neighbouring pages never share a home slot).
size_t PageCache::Home(uint32_t pgno) const { return static_cast<size_t>(pgno * 2654435761u) & mask_; }

int* PageCache::FindSlot(uint32_t pgno) {
  for (size_t i = Home(pgno);; i = (i + 1) & mask_) {
    int& slot = where_[i];
    if (slot < 0 || frames_[static_cast<size_t>(slot)].pgno == pgno) return &slot;
  }
}

void PageCache::Remember(uint32_t pgno, int frame) { *FindSlot(pgno) = frame; }

// Deletion by shifting back the entries after the hole that would no
// longer be found past it (no tombstones: the table never fills up).
void PageCache::Forget(uint32_t pgno) {
  size_t hole = static_cast<size_t>(FindSlot(pgno) - where_.data());
  if (where_[hole] < 0) return;
  where_[hole] = -1;
  for (size_t i = (hole + 1) & mask_; where_[i] >= 0; i = (i + 1) & mask_) {
    const size_t home = Home(frames_[static_cast<size_t>(where_[i])].pgno);
    // The entry at i may move into the hole when its home is not in (hole, i].
    if (((i - home) & mask_) >= ((i - hole) & mask_)) {
      where_[hole] = where_[i];
      where_[i] = -1;
      hole = i;
    }
  }
}

void PageCache::Unlink(int i) {
  Frame& f = frames_[i];
  if (f.prev >= 0) frames_[f.prev].next = f.next; else head_[f.list] = f.next;
  if (f.next >= 0) frames_[f.next].prev = f.prev; else tail_[f.list] = f.prev;
  f.prev = f.next = -1;
  --size_[f.list];
}

void PageCache::PushFront(int i, int list) {
  Frame& f = frames_[i];
  f.list = list;
  f.prev = -1;
  f.next = head_[list];
  if (head_[list] >= 0) frames_[head_[list]].prev = i;
  head_[list] = i;
  if (tail_[list] < 0) tail_[list] = i;
  ++size_[list];
}

void PageCache::Touch(int i, int list) {
  if (head_[list] == i && frames_[i].list == list) return;
  Unlink(i);
  PushFront(i, list);
}

Status PageCache::WriteFrame(Frame* f) {
  EncodeNode(f->node, g_, buf_);
  QV_RETURN_IF_ERROR(file_->Write(f->pgno, buf_));
  f->dirty = false;
  return Status::OK();
}

Status PageCache::Slot(uint32_t pgno, int list, int* frame) {
  int i;
  if (frames_.size() < capacity_) {
    frames_.emplace_back();
    i = static_cast<int>(frames_.size()) - 1;
  } else {
    int from = size_[kLeaves] * 4 >= capacity_ || size_[kInterior] == 0 ? kLeaves : kInterior;
    if (size_[from] == 0) from = 1 - from;
    i = tail_[from];
    Frame& victim = frames_[i];
    if (victim.dirty) QV_RETURN_IF_ERROR(WriteFrame(&victim));
    Forget(victim.pgno);
    Unlink(i);
  }
  frames_[i].pgno = pgno;
  frames_[i].dirty = false;
  Remember(pgno, i);
  PushFront(i, list);
  *frame = i;
  return Status::OK();
}

Status PageCache::Peek(uint32_t pgno, uint32_t page_count, const Node** out) {
  if (pgno == 0 || pgno >= page_count) {
    return Status::Corruption(file_->name() + ": page " + std::to_string(pgno) + " is outside the file's " +
                              std::to_string(page_count) + " pages");
  }
  int i = *FindSlot(pgno);
  if (i >= 0) {
    Touch(i, frames_[static_cast<size_t>(i)].list);
  } else if (pgno == loose_) {
    *out = &scratch_;
    return Status::OK();
  } else {
    loose_ = 0;
    const char* page = nullptr;
    bool checked = false;
    QV_RETURN_IF_ERROR(file_->Page(pgno, &page, &checked));
    if (checked) {
      DecodeChecked(page, g_, &scratch_);
    } else {
      QV_RETURN_IF_ERROR(DecodeNode(page, g_, pgno, page_count, file_->name(), &scratch_));
      file_->MarkChecked(pgno);
    }
    if (scratch_.leaf && frames_.size() >= capacity_) {
      loose_ = pgno;
      *out = &scratch_;
      return Status::OK();
    }
    QV_RETURN_IF_ERROR(Slot(pgno, scratch_.leaf ? kLeaves : kInterior, &i));
    CopyNode(scratch_, g_, &frames_[static_cast<size_t>(i)].node);
  }
  *out = &frames_[static_cast<size_t>(i)].node;
  return Status::OK();
}

Status PageCache::Get(uint32_t pgno, uint32_t page_count, Node* out) {
  const Node* n = nullptr;
  QV_RETURN_IF_ERROR(Peek(pgno, page_count, &n));
  CopyNode(*n, g_, out);
  return Status::OK();
}

Status PageCache::Put(uint32_t pgno, const Node& n) {
  if (pgno == loose_) loose_ = 0;
  int list = n.leaf ? kLeaves : kInterior;
  int i = *FindSlot(pgno);
  if (i >= 0) {
    Touch(i, list);
  } else if (n.leaf && frames_.size() >= capacity_) {
    // Straight to the PageFile, as for a leaf read while the frames are full.
    EncodeNode(n, g_, buf_);
    return file_->Write(pgno, buf_);
  } else {
    QV_RETURN_IF_ERROR(Slot(pgno, list, &i));
  }
  CopyNode(n, g_, &frames_[static_cast<size_t>(i)].node);
  frames_[i].dirty = true;
  return Status::OK();
}

Status PageCache::PutInserted(uint32_t pgno, const Node& n, int pos) {
  if (!n.leaf || frames_.size() < capacity_ || *FindSlot(pgno) >= 0) return Put(pgno, n);
  if (pgno == loose_) loose_ = 0;
  char* page = nullptr;
  QV_RETURN_IF_ERROR(file_->Change(pgno, &page));
  // The store holds the leaf as it was read (a leaf without a frame goes
  // back there at each change); should it not, the node is written whole.
  if (static_cast<int>(GetU32(page + kPageCount)) + 1 != n.count) {
    EncodeNode(n, g_, page);
    return Status::OK();
  }
  InsertLeafEntry(page, g_, pos, n.key(pos, g_), n.recno[pos]);
  return Status::OK();
}

// Into the PageFile's store, which writes them in page order on its Flush.
Status PageCache::Flush() {
  for (Frame& f : frames_) {
    if (f.dirty) QV_RETURN_IF_ERROR(WriteFrame(&f));
  }
  return Status::OK();
}

}  // namespace quorvel::runtime::ndx
