// The sort of the bulk build: fixed-width items of 64-bit words, ordered as
// unsigned integers first word first. Bytes packed big-endian into the words
// (PackBytes) therefore sort as the bytes compare with memcmp, which is how
// the builder turns (key, record number) into one sortable string.
//
// A most-significant-byte-first radix sort: one counting pass per byte
// position of each range, runs of bytes shared by a whole range skipped in
// one pass, small ranges finished by insertion. A range of at most
// scratch_items items is distributed through the scratch area, a larger one
// in place (slower, but needs no memory), so the caller bounds the memory by
// the scratch it gives. Items equal in every word are identical, so whether
// the sort is stable cannot be told apart, with one use: when the items come
// already in order of their bytes from presorted_from on (a record number
// packed after the key, keys added in record order), a range alike in every
// byte before it that only stable distributions made is left as it is.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel::runtime::ndx {

// Widest item: a 244-byte key and a record number, in words.
inline constexpr int kMaxSortWords = 32;

// Sorts n items of `words` words (1 to kMaxSortWords) at items. presorted_from
// is a byte position in the item, or -1 when the input order tells nothing.
void SortWordItems(uint64_t* items, size_t n, int words, uint64_t* scratch, size_t scratch_items,
                   int presorted_from = -1);

inline uint64_t LoadBig64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void StoreBig64(uint64_t v, char* p) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Packs n bytes (zero-padded to whole words) into big-endian words.
inline void PackBytes(const char* bytes, size_t n, uint64_t* words) {
  size_t k = 0;
  for (; k * 8 + 8 <= n; ++k) words[k] = LoadBig64(bytes + k * 8);
  if (k * 8 < n) {
    char tail[8] = {};
    std::memcpy(tail, bytes + k * 8, n - k * 8);
    words[k] = LoadBig64(tail);
  }
}

// The first n bytes of packed words.
inline void UnpackBytes(const uint64_t* words, size_t n, char* bytes) {
  size_t k = 0;
  for (; k * 8 + 8 <= n; ++k) StoreBig64(words[k], bytes + k * 8);
  if (k * 8 < n) {
    char tail[8];
    StoreBig64(words[k], tail);
    std::memcpy(bytes + k * 8, tail, n - k * 8);
  }
}

}  // namespace quorvel::runtime::ndx
