// Block-wise line reading and writing; see line_stream.h.
#include "squeeze/line_stream.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::squeeze {

BlockReader::BlockReader(runtime::Env* env, runtime::Handle h, size_t block)
    : env_(env), h_(h), cap_(std::max(block, kMinBlock)) {
  for (std::vector<char>& b : buf_) b.assign(kMinBlock + cap_ + 1, '\0');
}

BlockReader::~BlockReader() {
  if (ahead_) env_->DosWaitRead(h_);
}

bool BlockReader::Ensure(size_t n) {
  if (failed_) return false;
  n = std::min(n, kMinBlock);
  while (end_ - pos_ < n && !eof_) {
    if (!Refill()) {
      failed_ = true;
      return false;
    }
  }
  return true;
}

void BlockReader::StartAhead() {
  if (no_ahead_ || eof_) return;
  ahead_ = env_->DosReadAhead(h_, buf_[1 - cur_].data() + kMinBlock, static_cast<int32_t>(cap_));
  no_ahead_ = !ahead_;
}

bool BlockReader::Refill() {
  std::vector<char>& next = buf_[1 - cur_];
  int32_t got;
  if (ahead_) {
    ahead_ = false;
    got = env_->DosWaitRead(h_);
  } else {
    got = env_->DosRead(h_, next.data() + kMinBlock, static_cast<int32_t>(cap_));
  }
  if (got < 0) return false;
  if (got == 0) {
    eof_ = true;
    return true;
  }
  // The few bytes not consumed yet (fewer than kMinBlock) go just before
  // the new ones, so a line's first bytes are never split between blocks.
  const size_t left = end_ - pos_;
  std::memcpy(next.data() + kMinBlock - left, buf_[cur_].data() + pos_, left);
  base_ = fetched_ - static_cast<int64_t>(kMinBlock);
  fetched_ += got;
  cur_ = 1 - cur_;
  pos_ = kMinBlock - left;
  end_ = kMinBlock + static_cast<size_t>(got);
  next[end_] = '\0';
  StartAhead();
  return true;
}

bool BlockReader::SkipLine() {
  for (;;) {
    if (!Ensure(1)) return false;
    std::string_view a = avail();
    if (a.empty()) return true;
    size_t lf = a.find('\n');
    if (lf != std::string_view::npos) {
      Consume(lf + 1);
      return true;
    }
    Consume(a.size());
  }
}

BlockWriter::BlockWriter(size_t block) : buf_(std::max(block, BlockReader::kMinBlock)) {}

bool BlockWriter::Append(std::string_view bytes) {
  if (failed_) return false;
  position_ += static_cast<int64_t>(bytes.size());
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes.remove_prefix(n);
    if (used_ == buf_.size() && !Flush()) return false;
  }
  return true;
}

bool BlockWriter::Flush() {
  if (failed_) return false;
  if (used_ > 0 && !WriteOut(buf_.data(), used_)) failed_ = true;
  used_ = 0;
  return !failed_;
}

TwinWriter::TwinWriter(runtime::Env* env, runtime::Handle first, runtime::Handle second, size_t block)
    : BlockWriter(std::max(block / (kSpare + 1), BlockReader::kMinBlock)), env_(env), h_{first, second} {
  for (std::vector<char>& b : spare_) b.resize(block_size());
}

TwinWriter::~TwinWriter() { WaitFor(0); }

bool TwinWriter::WaitFor(int max_pending) {
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    if (!env_->DosWaitWrites(h_[i], max_pending)) {
      if (failed_file_ == 0) failed_file_ = i + 1;
      ok = false;
    }
  }
  return ok;
}

bool TwinWriter::WriteOut(const char* data, size_t n) {
  const int32_t count = static_cast<int32_t>(n);  // a block is far below 2 GB
  for (int i = 0; i < 2; ++i) {
    if (!env_->DosWriteBehind(h_[i], data, count, /*writeback=*/i == 0)) {
      if (failed_file_ == 0) failed_file_ = i + 1;
      return false;
    }
  }
  // The spare block to go on with was handed out kSpare blocks ago: it is
  // free once at most kSpare writes are still to come on each handle.
  if (!WaitFor(kSpare)) return false;
  SwapBlock(&spare_[next_]);
  next_ = (next_ + 1) % kSpare;
  return true;
}

bool TwinWriter::Finish() {
  const bool flushed = Flush();
  return WaitFor(0) && flushed;
}

const char* FindLineByte(const char* p, const char* e) {
#if defined(__SSE2__)
  // Sixteen bytes at a time: most lines are a few hundred bytes of text.
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128();
  for (; e - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)),
                                     _mm_cmpeq_epi8(v, nul));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
  }
#endif
  for (; p < e; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\0') return p;
  }
  return e;
}

bool CopyLine(BlockReader& in, BlockWriter& out) {
  for (;;) {
    if (!in.Ensure(1)) return false;
    std::string_view a = in.avail();
    if (a.empty()) return out.Append("\r\n");
    // One scan for LF, CR and NUL.
    const char* p = a.data();
    const char* const e = p + a.size();
    for (;;) {
      const char* q = FindLineByte(p, e);
      if (q == e) {
        if (!out.Append({p, static_cast<size_t>(e - p)})) return false;
        in.Consume(a.size());
        break;
      }
      if (*q == '\n' || (*q == '\r' && q + 1 < e && q[1] == '\n')) {
        // The usual end of a record: its text and CR LF in one piece.
        if (*q == '\r') {
          if (!out.Append({p, static_cast<size_t>(q + 2 - p)})) return false;
          in.Consume(static_cast<size_t>(q + 2 - a.data()));
        } else {
          if (!out.Append({p, static_cast<size_t>(q - p)}) || !out.Append("\r\n")) return false;
          in.Consume(static_cast<size_t>(q + 1 - a.data()));
        }
        return true;
      }
      // A CR inside the line is dropped, a NUL becomes a blank.
      if (!out.Append({p, static_cast<size_t>(q - p)})) return false;
      if (*q == '\0' && !out.Append(" ")) return false;
      p = q + 1;
    }
  }
}

}  // namespace quorvel::squeeze
