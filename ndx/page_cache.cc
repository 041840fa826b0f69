// Page I/O and the page cache of NDX files; contract in page_cache.h.
#include "ndx/page_cache.h"

#include <algorithm>
#include <cstring>

namespace quorvel::runtime::ndx {

Status PageFile::Read(uint32_t pgno, char* page) {
  ++reads_;
  const bool onward = pgno != 0 && pgno == last_read_ + 1;
  last_read_ = pgno;
  if (pgno >= ahead_first_ && pgno - ahead_first_ < ahead_count_) {
    std::memcpy(page, ahead_.data() + static_cast<size_t>(pgno - ahead_first_) * kPageSize, kPageSize);
    return Status::OK();
  }
  size_t got = 0;
  if (onward) {
    ahead_.resize(static_cast<size_t>(kAheadPages) * kPageSize);
    ahead_count_ = 0;
    Status s = file_->ReadAt(static_cast<uint64_t>(pgno) * kPageSize, ahead_.size(), ahead_.data(), &got);
    if (!s.ok()) return s;
    ahead_first_ = pgno;
    ahead_count_ = static_cast<uint32_t>(got / kPageSize);
    if (ahead_count_ > 0) {
      std::memcpy(page, ahead_.data(), kPageSize);
      return Status::OK();
    }
  } else {
    Status s = file_->ReadAt(static_cast<uint64_t>(pgno) * kPageSize, kPageSize, page, &got);
    if (!s.ok()) return s;
    if (got == static_cast<size_t>(kPageSize)) return Status::OK();
  }
  return Status::Corruption(name_ + ": page " + std::to_string(pgno) + " lies beyond the end of the file");
}

Status PageFile::Write(uint32_t pgno, const char* page) { return WriteRun(pgno, page, 1); }

Status PageFile::WriteRun(uint32_t first, const char* pages, size_t count) {
  ++writes_;
  ahead_count_ = 0;  // what was read ahead may be among the pages written
  return file_->WriteAt(static_cast<uint64_t>(first) * kPageSize, pages, count * kPageSize);
}

Status PageFile::Close() {
  if (!file_) return Status::OK();
  Status s = file_->Close();
  file_.reset();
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
  } else {
    QV_RETURN_IF_ERROR(file_->Read(pgno, buf_));
    QV_RETURN_IF_ERROR(DecodeNode(buf_, g_, pgno, page_count, file_->name(), &scratch_));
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
  int list = n.leaf ? kLeaves : kInterior;
  int i = *FindSlot(pgno);
  if (i >= 0) {
    Touch(i, list);
  } else {
    QV_RETURN_IF_ERROR(Slot(pgno, list, &i));
  }
  CopyNode(n, g_, &frames_[static_cast<size_t>(i)].node);
  frames_[i].dirty = true;
  return Status::OK();
}

// Consecutive changed pages go out in one write, up to kFlushRun of them.
Status PageCache::Flush() {
  std::vector<int> dirty;
  for (size_t i = 0; i < frames_.size(); ++i) {
    if (frames_[i].dirty) dirty.push_back(static_cast<int>(i));
  }
  std::sort(dirty.begin(), dirty.end(), [&](int a, int b) { return frames_[a].pgno < frames_[b].pgno; });
  constexpr size_t kFlushRun = 64;
  std::vector<char> run;
  for (size_t at = 0; at < dirty.size();) {
    size_t end = at + 1;
    while (end < dirty.size() && end - at < kFlushRun &&
           frames_[static_cast<size_t>(dirty[end])].pgno == frames_[static_cast<size_t>(dirty[end - 1])].pgno + 1) {
      ++end;
    }
    run.resize((end - at) * kPageSize);
    for (size_t k = at; k < end; ++k) EncodeNode(frames_[static_cast<size_t>(dirty[k])].node, g_, run.data() + (k - at) * kPageSize);
    QV_RETURN_IF_ERROR(file_->WriteRun(frames_[static_cast<size_t>(dirty[at])].pgno, run.data(), end - at));
    for (size_t k = at; k < end; ++k) frames_[static_cast<size_t>(dirty[k])].dirty = false;
    at = end;
  }
  return Status::OK();
}

}  // namespace quorvel::runtime::ndx
