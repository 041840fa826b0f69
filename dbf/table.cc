// Table file access; see table.h.
#include "dbf/table.h"

#include <algorithm>
#include <cstring>

#include "basics/ascii.h"
#include "platform/clock.h"

namespace quorvel::runtime::dbf {

namespace {

// A walk in record order reads this much at a time. A jump reads one unit
// into the cache, or kRunUnits of them when it continues a run of the
// table; the cache holds at most kCacheBlocks blocks, at most kBigBlocks
// of them runs (about 3 MiB in all).
constexpr size_t kWindowBytes = 64 * 1024;
constexpr size_t kUnitBytes = 2 * 1024;
constexpr uint32_t kRunUnits = 16;
constexpr size_t kCacheBlocks = 768;
constexpr size_t kBigBlocks = 48;
// Whether the units of jumps pay off: each unit read costs one, each record
// found in one gains kUnitHitScore; at half the minimum a jump reads only
// its record (a walk in an order that has nothing to do with the table's
// finds next to nothing in them, and a 2 KiB read copies twenty records for
// one).
constexpr int kUnitHitScore = 8;
constexpr int kMinUnitScore = -64;
constexpr int kMaxUnitScore = 64;

void TodayYmd(Clock* clock, int* y, int* m, int* d) {
  const LocalTime t = clock->Now();
  *y = t.year;
  *m = t.month;
  *d = t.day;
}

}  // namespace

Table::Table(std::string name, std::unique_ptr<RandomFile> file, Header header, Clock* clock)
    : name_(std::move(name)), file_(std::move(file)), header_(std::move(header)), clock_(clock) {
  const size_t rl = header_.record_length;
  window_capacity_ = static_cast<uint32_t>(std::max<size_t>(1, kWindowBytes / rl));
  window_.resize(static_cast<size_t>(window_capacity_) * rl);
  unit_records_ = static_cast<uint32_t>(std::max<size_t>(1, kUnitBytes / rl));
}

Table::~Table() { (void)Close(); }

Status Table::Open(FileSystem* fs, Clock* clock, std::string_view name, std::unique_ptr<Table>* out) {
  return Open(fs, clock, name, /*writable=*/true, out);
}

Status Table::Open(FileSystem* fs, Clock* clock, std::string_view name, bool writable,
                   std::unique_ptr<Table>* out) {
  std::unique_ptr<RandomFile> file;
  QV_RETURN_IF_ERROR(fs->OpenRandom(name, writable, &file));
  uint64_t size = 0;
  QV_RETURN_IF_ERROR(file->Size(&size));
  char fixed[kHeaderSize];
  size_t got = 0;
  QV_RETURN_IF_ERROR(file->ReadAt(0, sizeof fixed, fixed, &got));
  std::string bytes(fixed, got);
  if (got == sizeof fixed) {
    const size_t hlen = GetU16(fixed + kHeaderLengthOffset);
    if (hlen > got) {
      bytes.resize(static_cast<size_t>(std::min<uint64_t>(hlen, size)));
      if (bytes.size() > got) {
        size_t more = 0;
        QV_RETURN_IF_ERROR(file->ReadAt(got, bytes.size() - got, bytes.data() + got, &more));
        bytes.resize(got + more);
      }
    }
  }
  Header h;
  QV_RETURN_IF_ERROR(DecodeHeader(name, bytes, size, &h));
  out->reset(new Table(std::string(name), std::move(file), std::move(h), clock));
  return Status::OK();
}

Status Table::Create(FileSystem* fs, Clock* clock, std::string_view name,
                     const std::vector<Field>& fields) {
  QV_RETURN_IF_ERROR(CheckNewFields(name, fields));
  Header h;
  h.version = kVersionPlain;
  TodayYmd(clock, &h.update_year, &h.update_month, &h.update_day);
  h.record_count = 0;
  h.fields = fields;
  int offset = 1;
  for (Field& f : h.fields) {
    f.offset = offset;
    offset += f.length;
  }
  h.record_length = static_cast<uint32_t>(offset);
  std::string bytes = EncodeHeader(h);
  bytes.push_back(kEndMark);
  std::unique_ptr<RandomFile> file;
  QV_RETURN_IF_ERROR(fs->CreateRandom(name, &file));
  Status s = file->WriteAt(0, bytes.data(), bytes.size());
  Status c = file->Close();
  return s.ok() ? c : s;
}

int Table::FieldIndex(std::string_view name) const {
  for (size_t i = 0; i < header_.fields.size(); ++i) {
    if (AsciiEqualIgnoreCase(header_.fields[i].name, name)) return static_cast<int>(i);
  }
  return -1;
}

Status Table::Fill(uint32_t recno) {
  const uint32_t count = FileCount();  // held records are never read from the file
  uint32_t first = recno, n = window_capacity_;
  if ((window_count_ > 0 && recno == window_first_ + window_count_) ||
      (last_read_ != 0 && recno == last_read_ + 1)) {
    // walking forward
  } else if (window_count_ > 0 && recno + 1 == window_first_) {
    first = recno >= n ? recno - n + 1 : 1;  // walking backward: the window ends at recno
  } else {
    return Status::NotFound("");  // a jump: the block cache's business
  }
  n = std::min(n, count - first + 1);
  const size_t bytes = static_cast<size_t>(n) * header_.record_length;
  size_t got = 0;
  window_count_ = 0;
  QV_RETURN_IF_ERROR(file_->ReadAt(OffsetOf(first), bytes, window_.data(), &got));
  if (got < bytes) {
    return Status::Corruption(name_ + ": record " + std::to_string(first + got / header_.record_length) +
                              " lies beyond the end of the file");
  }
  window_first_ = first;
  window_count_ = n;
  return Status::OK();
}

Table::Block* Table::CachedBlock(uint32_t recno) {
  const uint32_t u = UnitOf(recno);
  if (u >= owner_.size() || owner_[u] == 0) return nullptr;
  Block& b = cache_[owner_[u] - 1u];
  if (recno < b.first || recno >= b.first + b.count) return nullptr;  // a unit held in part
  b.used = true;
  return &b;
}

char* Table::CachedRecord(uint32_t recno) {
  Block* b = CachedBlock(recno);
  if (b == nullptr) return nullptr;
  return b->bytes.data() + static_cast<size_t>(recno - b->first) * header_.record_length;
}

void Table::Drop(size_t slot) {
  Block& b = cache_[slot];
  if (b.first != 0) {
    const uint32_t last = UnitOf(b.first + std::max<uint32_t>(b.count, 1) - 1);
    for (uint32_t u = UnitOf(b.first); u <= last && u < owner_.size(); ++u) {
      if (owner_[u] == slot + 1) owner_[u] = 0;
    }
    if (b.big) --big_blocks_;
  }
  b.first = 0;
  b.count = 0;
  b.big = false;
}

void Table::LimitCache(size_t blocks, size_t big_blocks) {
  if (!cache_.empty()) return;
  cache_blocks_ = std::clamp<size_t>(blocks, 2, kCacheBlocks);
  big_limit_ = std::clamp<size_t>(big_blocks, 1, std::min(kBigBlocks, cache_blocks_ - 1));
}

Status Table::LoadBlock(uint32_t recno, const char** rec) {
  const size_t rl = header_.record_length;
  const uint32_t u = UnitOf(recno);
  const uint32_t first = u * unit_records_ + 1;
  if (cache_.empty()) cache_.resize(cache_blocks_ > 0 ? cache_blocks_ : kCacheBlocks);
  const uint32_t units_total = UnitOf(header_.record_count) + 1;
  if (owner_.size() < units_total) owner_.resize(units_total, 0);
  // A jump to the record after a cached one continues a run of the table
  // (asked before anything is dropped: the record before may share the unit).
  const bool run = recno > 1 && big_blocks_ < (big_limit_ > 0 ? big_limit_ : kBigBlocks) &&
                   CachedBlock(recno - 1) != nullptr;
  // A unit cached in part (a single record, or the table's last unit before
  // an append) goes first.
  if (owner_[u] != 0) Drop(owner_[u] - 1u);
  // The clock: the first block not used since the hand last passed it.
  while (cache_[hand_].used) {
    cache_[hand_].used = false;
    hand_ = (hand_ + 1) % cache_.size();
  }
  const size_t slot = hand_;
  hand_ = (hand_ + 1) % cache_.size();
  Drop(slot);
  // A run reads ahead, up to the next unit already cached. Any other jump
  // reads the record's unit, or only the record while units do not pay off.
  uint32_t units = 1;
  if (run) {
    while (units < kRunUnits && u + units < units_total && owner_[u + units] == 0) ++units;
  } else if (unit_score_ > kMinUnitScore) {
    --unit_score_;
  }
  const bool single = !run && unit_score_ <= kMinUnitScore / 2;
  const uint32_t from = single ? recno : first;
  Block& b = cache_[slot];
  const uint32_t n = single ? 1 : std::min(units * unit_records_, FileCount() - first + 1);
  const size_t bytes = static_cast<size_t>(n) * rl;
  if (b.bytes.size() < bytes) b.bytes.resize(bytes);
  if (units == 1 && b.bytes.size() > 2 * kUnitBytes) {
    // A slot that held a run keeps only a unit's room.
    std::vector<char>(std::max(bytes, static_cast<size_t>(unit_records_) * rl)).swap(b.bytes);
  }
  size_t got = 0;
  QV_RETURN_IF_ERROR(file_->ReadAt(OffsetOf(from), bytes, b.bytes.data(), &got));
  // Only the records before the file's end: the block never claims more.
  const uint32_t whole = static_cast<uint32_t>(std::min(got, bytes) / rl);
  if (recno >= from + whole) {
    return Status::Corruption(name_ + ": record " + std::to_string(from + whole) +
                              " lies beyond the end of the file");
  }
  b.first = from;
  b.count = whole;
  b.used = true;
  b.big = units > 1;
  if (b.big) ++big_blocks_;
  for (uint32_t k = UnitOf(from); k <= UnitOf(from + whole - 1); ++k) owner_[k] = static_cast<uint16_t>(slot + 1);
  *rec = b.bytes.data() + static_cast<size_t>(recno - from) * rl;
  return Status::OK();
}

Status Table::Peek(uint32_t recno, const char** rec) {
  if (recno < 1 || recno > header_.record_count) {
    return Status::Invalid(name_ + ": no record " + std::to_string(recno));
  }
  if (recno < window_first_ || recno >= window_first_ + window_count_) {
    if (!held_.empty() && recno >= held_first_) {
      last_read_ = recno;
      *rec = held_.data() + static_cast<size_t>(recno - held_first_) * header_.record_length;
      return Status::OK();
    }
    if (Block* b = CachedBlock(recno)) {
      // A unit that serves a second record pays for its reading.
      if (!b->big && unit_score_ < kMaxUnitScore) unit_score_ += kUnitHitScore;
      last_read_ = recno;
      *rec = b->bytes.data() + static_cast<size_t>(recno - b->first) * header_.record_length;
      return Status::OK();
    }
    const Status s = Fill(recno);
    if (s.IsNotFound()) {
      QV_RETURN_IF_ERROR(LoadBlock(recno, rec));
      last_read_ = recno;
      return Status::OK();
    }
    QV_RETURN_IF_ERROR(s);
  }
  last_read_ = recno;
  *rec = window_.data() + static_cast<size_t>(recno - window_first_) * header_.record_length;
  return Status::OK();
}

Status Table::Read(uint32_t recno, char* rec) {
  const char* p = nullptr;
  QV_RETURN_IF_ERROR(Peek(recno, &p));
  std::memcpy(rec, p, header_.record_length);
  return Status::OK();
}

Status Table::ReadRecords(uint32_t first, uint32_t n, char* out, uint32_t* whole) {
  *whole = 0;
  const uint32_t count = header_.record_count;
  if (n == 0) return Status::OK();
  if (first < 1 || first > count || n > count - first + 1) {
    return Status::Invalid(name_ + ": no records " + std::to_string(first) + " to " +
                           std::to_string(static_cast<uint64_t>(first) + n - 1));
  }
  if (!file_) return Status::IOError(name_ + ": table is closed");
  const size_t rl = header_.record_length;
  // The records in the file, then the held ones (only read here: several
  // threads may read at once).
  const uint32_t in_file = first > FileCount() ? 0 : std::min(n, FileCount() - first + 1);
  const size_t bytes = static_cast<size_t>(in_file) * rl;
  size_t got = 0;
  if (in_file > 0) QV_RETURN_IF_ERROR(file_->ReadAt(OffsetOf(first), bytes, out, &got));
  *whole = static_cast<uint32_t>(std::min(got, bytes) / rl);
  if (got < bytes) {
    return Status::Corruption(name_ + ": record " + std::to_string(first + *whole) +
                              " lies beyond the end of the file");
  }
  if (in_file < n) {
    const uint32_t from = first + in_file;
    std::memcpy(out + bytes, held_.data() + static_cast<size_t>(from - held_first_) * rl,
                static_cast<size_t>(n - in_file) * rl);
  }
  *whole = n;
  return Status::OK();
}

Status Table::Write(uint32_t recno, const char* rec) {
  if (recno < 1 || recno > header_.record_count) {
    return Status::Invalid(name_ + ": no record " + std::to_string(recno));
  }
  if (!file_) return Status::IOError(name_ + ": table is closed");
  if (!held_.empty() && recno >= held_first_) {
    std::memcpy(held_.data() + static_cast<size_t>(recno - held_first_) * header_.record_length, rec,
                header_.record_length);
  } else {
    QV_RETURN_IF_ERROR(file_->WriteAt(OffsetOf(recno), rec, header_.record_length));
  }
  changed_ = true;
  if (recno >= window_first_ && recno < window_first_ + window_count_) {
    std::memcpy(window_.data() + static_cast<size_t>(recno - window_first_) * header_.record_length, rec,
                header_.record_length);
  }
  if (char* cached = CachedRecord(recno)) std::memcpy(cached, rec, header_.record_length);
  return Status::OK();
}

Status Table::Append(const char* rec, uint32_t* recno) {
  if (!file_) return Status::IOError(name_ + ": table is closed");
  const uint32_t n = header_.record_count + 1;
  if (n == 0) return Status::Invalid(name_ + ": the table cannot hold more records");
  const size_t rl = header_.record_length;
  if (hold_bytes_ > 0) {
    // Held: written with the records before and after it (WriteHeld).
    if (!held_.empty() && held_.size() + rl > hold_bytes_) QV_RETURN_IF_ERROR(WriteHeld());
    if (held_.empty()) held_first_ = n;
    held_.insert(held_.end(), rec, rec + rl);
    header_.record_count = n;
  } else {
    // The record and a new end mark in one write, over the old end mark.
    std::string buf(rec, rl);
    buf.push_back(kEndMark);
    QV_RETURN_IF_ERROR(file_->WriteAt(OffsetOf(n), buf.data(), buf.size()));
    QV_RETURN_IF_ERROR(WriteDateAndCount(n));
    header_.record_count = n;
  }
  if (window_count_ > 0 && n == window_first_ + window_count_ && window_count_ < window_capacity_) {
    std::memcpy(window_.data() + static_cast<size_t>(window_count_) * rl, rec, rl);
    ++window_count_;
  }
  // A block that ended at the old last record does not show this one: a
  // jump to it finds its unit cached in part and reads it again.
  *recno = n;
  return Status::OK();
}

Status Table::WriteDateAndCount(uint32_t count) {
  int y, m, d;
  TodayYmd(clock_, &y, &m, &d);
  char head[7];
  EncodeDateAndCount(y, m, d, count, head);
  QV_RETURN_IF_ERROR(file_->WriteAt(kUpdateYearOffset, head, sizeof head));
  header_.update_year = y;
  header_.update_month = m;
  header_.update_day = d;
  changed_ = false;
  return Status::OK();
}

Status Table::HoldAppends(size_t bytes) {
  if (bytes == 0) {
    QV_RETURN_IF_ERROR(WriteHeld());
    hold_bytes_ = 0;
    std::vector<char>().swap(held_);
    return Status::OK();
  }
  hold_bytes_ = std::max<size_t>(bytes, header_.record_length);
  // Room for the end mark too: the write adds it behind the records.
  held_.reserve(hold_bytes_ + 1);
  return Status::OK();
}

Status Table::WriteHeld() {
  if (held_.empty()) return Status::OK();
  if (!file_) return Status::IOError(name_ + ": table is closed");
  // The records first, the count that claims them after: cut off between
  // the two, the file still ends at the count it had.
  held_.push_back(kEndMark);
  const Status s = file_->WriteAt(OffsetOf(held_first_), held_.data(), held_.size());
  held_.pop_back();
  QV_RETURN_IF_ERROR(s);
  QV_RETURN_IF_ERROR(WriteDateAndCount(header_.record_count));
  held_.clear();
  return Status::OK();
}

Status Table::Flush() {
  if (!file_) return Status::OK();
  QV_RETURN_IF_ERROR(WriteHeld());
  if (!changed_) return Status::OK();
  int y, m, d;
  TodayYmd(clock_, &y, &m, &d);
  char head[7];
  EncodeDateAndCount(y, m, d, header_.record_count, head);
  QV_RETURN_IF_ERROR(file_->WriteAt(kUpdateYearOffset, head, 3));
  header_.update_year = y;
  header_.update_month = m;
  header_.update_day = d;
  changed_ = false;
  return Status::OK();
}

Status Table::Close() {
  if (!file_) return Status::OK();
  Status s = Flush();
  Status c = file_->Close();
  file_.reset();
  return s.ok() ? c : s;
}

}  // namespace quorvel::runtime::dbf
