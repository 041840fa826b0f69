// Block-wise line reading and writing for the squeeze of QVEXT.TXT.
//
// The line functions do one DOS read and one move of the file position per
// call and cut lines at a maximum length; the squeeze instead reads its files
// through the DOS handle in large blocks and takes each line out of memory,
// however long it is, with a fixed amount of memory (one block for reading,
// one for writing). A line is everything up to and including its LF; a kept
// line is written the way FREADLINE and FWRITELINE would copy it: every CR
// dropped, NUL turned into a blank, then CR LF.
//
// Failures are values: a read error makes the reader's calls return false,
// a failed or short write (disk full) makes the writer's calls return false
// and stay false; failed() then says which side it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace quorvel::squeeze {

inline constexpr size_t kDefaultBlock = size_t{1} << 20;

// Reads a DOS handle from its current position onwards, one block while
// the next is read ahead (Env::DosReadAhead, where the Env can).
class BlockReader {
 public:
  // block: the size of each of the two read buffers (at least kMinBlock).
  BlockReader(runtime::Env* env, runtime::Handle h, size_t block = kDefaultBlock / 2);
  ~BlockReader();  // waits for a read under way
  BlockReader(const BlockReader&) = delete;
  BlockReader& operator=(const BlockReader&) = delete;
  static constexpr size_t kMinBlock = 64;

  // Makes at least n bytes (n <= kMinBlock) available unless the file ends
  // first. False on a read error.
  bool Ensure(size_t n);
  // The bytes read and not yet consumed.
  std::string_view avail() const { return {buf_[cur_].data() + pos_, end_ - pos_}; }
  // The file offset of avail()[0], counted from where reading began.
  int64_t offset() const { return base_ + static_cast<int64_t>(pos_); }
  void Consume(size_t n) { pos_ += n; }
  // A read returned no bytes: what avail() holds is all that is left.
  bool eof() const { return eof_; }
  bool failed() const { return failed_; }

  // Consumes one line through its LF (or to the end of the file).
  bool SkipLine();

 private:
  // The next block into the other buffer, behind the bytes not consumed.
  bool Refill();
  void StartAhead();

  runtime::Env* env_;
  runtime::Handle h_;
  size_t cap_;
  // Each: kMinBlock bytes of room for what is left of the block before,
  // cap_ bytes read, a NUL after the last one read.
  std::vector<char> buf_[2];
  int cur_ = 0;
  size_t pos_ = kMinBlock, end_ = kMinBlock;  // in buf_[cur_]
  int64_t base_ = -static_cast<int64_t>(kMinBlock);  // the file offset of buf_[cur_][0]
  int64_t fetched_ = 0;  // bytes read from the file into the buffers
  bool ahead_ = false;   // a read into the other buffer is under way
  bool no_ahead_ = false;
  bool eof_ = false;
  bool failed_ = false;
};

// Collects output in one block and hands it on when the block is full.
class BlockWriter {
 public:
  explicit BlockWriter(size_t block = kDefaultBlock);
  virtual ~BlockWriter() = default;
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  bool Append(std::string_view bytes);
  // Writes out what is held. False when this or an earlier write failed.
  bool Flush();
  // Bytes appended so far: the position a file written line by line would have.
  int64_t position() const { return position_; }
  bool failed() const { return failed_; }

 protected:
  // Writes all n bytes at the file's current end; false on any failure.
  virtual bool WriteOut(const char* data, size_t n) = 0;
  // Trades the block (emptied) for *other, of the same size: a writer whose
  // writes are still under way when WriteOut returns lends the block out.
  void SwapBlock(std::vector<char>* other) { buf_.swap(*other); }
  size_t block_size() const { return buf_.size(); }

 private:
  std::vector<char> buf_;
  size_t used_ = 0;
  int64_t position_ = 0;
  bool failed_ = false;
};

// Writes the same bytes into two DOS handles at once, each block on a
// thread of the Env's (DosWriteBehind), while the caller fills the next:
// the new text, handed to the disk block by block (writeback), and its
// backup. Four blocks of block / 4 bytes each (the memory of one block).
// failed_file() says which of the two failed first: 1 or 2.
class TwinWriter : public BlockWriter {
 public:
  TwinWriter(runtime::Env* env, runtime::Handle first, runtime::Handle second, size_t block = kDefaultBlock);
  ~TwinWriter() override;  // waits for the writes under way
  // Flush, then wait for every write; false when any failed.
  bool Finish();
  int failed_file() const { return failed_file_; }

 protected:
  bool WriteOut(const char* data, size_t n) override;

 private:
  static constexpr int kSpare = 3;
  bool WaitFor(int max_pending);

  runtime::Env* env_;
  runtime::Handle h_[2];
  std::vector<char> spare_[kSpare];
  int next_ = 0;
  int failed_file_ = 0;
};

// The first LF, CR or NUL byte from p on, or e when there is none before e.
const char* FindLineByte(const char* p, const char* e);

// Copies one line from in to out: its bytes up to the LF cleaned as a kept
// line is, then CR LF; a last line without LF gets CR LF as well. False when
// reading or writing failed.
bool CopyLine(BlockReader& in, BlockWriter& out);

}  // namespace quorvel::squeeze
