// The NDX page codec: raw 512-byte pages to plain structs and back.
//
// Page 0 is the header; tree pages follow, page n at byte n * 512. Every
// integer is little-endian. Page number 0 inside the tree means "no page".
//
// Header page:
//   OFFSET SIZE  MEANING
//   0      4     page number of the root page
//   4      4     number of pages in the file, header included (next free page)
//   8      4     reserved: other writers leave bytes here; kept as read
//   12     2     key length in bytes (8 for numeric and date keys)
//   14     2     maximum keys per page: (512 - 4) / group length
//   16     2     key type: 0 character, 1 numeric or date (IEEE double)
//   18     2     group length: key length + 8, rounded up to a multiple of 4
//   20     3     reserved: kept as read
//   23     1     unique flag: 1 keeps only the first record of each key
//   24     488   key expression, NUL-terminated
//
// Tree page:
//   OFFSET SIZE              MEANING
//   0      4                 number of keys on the page, n
//   4      group length x k  entries, one after another
//
// Entry (group length bytes):
//   OFFSET SIZE        MEANING
//   0      4           left page number (0 on a leaf)
//   4      4           record number (0 on an interior page)
//   8      key length  the key; zero bytes up to the group length
//
// A leaf holds n entries (key, record number). An interior page holds n keys
// and n + 1 page pointers: entry i leads to the keys up to and including key
// i, the pointer after the n-th entry (its 4 bytes only) to the keys above
// key n. A page is a leaf when its first left page number is 0.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "basics/coding.h"
#include "basics/status.h"
#include "ndx/ndx.h"

namespace quorvel::runtime::ndx {

// ---- Header page.
inline constexpr int kHdrRoot = 0;
inline constexpr int kHdrPageCount = 4;
inline constexpr int kHdrReserved1 = 8;
inline constexpr int kHdrKeyLength = 12;
inline constexpr int kHdrMaxKeys = 14;
inline constexpr int kHdrKeyType = 16;
inline constexpr int kHdrGroupLength = 18;
inline constexpr int kHdrReserved2 = 20;
inline constexpr int kHdrUnique = 23;
inline constexpr int kHdrExpression = 24;
inline constexpr int kHdrExpressionSize = kPageSize - kHdrExpression;  // 488, NUL included

// ---- Tree page and entry.
inline constexpr int kPageCount = 0;
inline constexpr int kPageEntries = 4;
inline constexpr int kEntryLeft = 0;
inline constexpr int kEntryRecno = 4;
inline constexpr int kEntryKey = 8;
inline constexpr int kPointerSize = 4;
inline constexpr int kEntriesSpace = kPageSize - kPageEntries;  // 508

// Key lengths this engine accepts: a page must hold at least two keys, or a
// split could not divide it.
inline constexpr int kMaxKeyLength = 244;
inline constexpr int kMinGroupLength = 12;                           // key length 1
inline constexpr int kMaxEntries = kEntriesSpace / kMinGroupLength;  // 42
// Room for one entry beyond a full page while a page is being split.
inline constexpr int kMaxKeyBytes = 768;

inline constexpr uint32_t kMaxRecno = 0x7fffffff;

// The shape of an index's pages, fixed by its header.
struct Geometry {
  KeyType type = KeyType::kCharacter;
  int key_length = 0;
  int group_length = 0;
  int max_keys = 0;
};

int GroupLengthFor(int key_length);  // key length + 8, rounded up to 4
int MaxKeysFor(int group_length);    // (512 - 4) / group length

struct HeaderFields {
  uint32_t root = 0;
  uint32_t page_count = 0;
  int key_length = 0;
  int max_keys = 0;
  int key_type = 0;
  int group_length = 0;
  bool unique = false;
  std::string expression;  // up to the NUL
};

// Reads the fields of a header page; nothing is checked here.
void DecodeHeader(const char* page, HeaderFields* out);
// Writes the fields into page, leaving the reserved bytes as they are (a
// fresh header starts from a zeroed page). The expression must fit in 487 bytes.
void EncodeHeader(const HeaderFields& h, char* page);
// Writes only the root and page count, the fields a change of the tree moves.
void EncodeTreeFields(uint32_t root, uint32_t page_count, char* page);
// Checks a header against itself and the file size; Corruption naming file.
Status ValidateHeader(const HeaderFields& h, uint64_t file_size, const std::string& file,
                      Geometry* geometry);

// A tree page as plain data. Sized for one entry more than any page holds,
// so a page can take its new entry before it is split.
struct Node {
  bool leaf = true;
  int count = 0;                     // keys on the page
  uint32_t child[kMaxEntries + 2] = {};  // interior: count + 1 page numbers
  uint32_t recno[kMaxEntries + 1] = {};  // leaf: count record numbers
  char keys[kMaxKeyBytes] = {};          // count keys of key_length bytes each

  const char* key(int i, const Geometry& g) const { return keys + i * g.key_length; }
  char* key(int i, const Geometry& g) { return keys + i * g.key_length; }
};

// Copies the used part of a node: its keys, record numbers and page
// numbers up to its count (what the codec and the tree read), not the room
// beyond, which a whole-struct copy would move every time.
inline void CopyNode(const Node& from, const Geometry& g, Node* to) {
  to->leaf = from.leaf;
  to->count = from.count;
  std::memcpy(to->keys, from.keys, static_cast<size_t>(from.count) * static_cast<size_t>(g.key_length));
  std::memcpy(to->recno, from.recno, static_cast<size_t>(from.count) * sizeof(uint32_t));
  std::memcpy(to->child, from.child, static_cast<size_t>(from.count + 1) * sizeof(uint32_t));
}

// Decodes and checks a page read from disk: key count, kinds of entries,
// page numbers below page_count, record numbers, key order. Corruption
// naming file and page. The same as CheckNode and then DecodeChecked.
Status DecodeNode(const char* page, const Geometry& g, uint32_t pgno, uint32_t page_count,
                  const std::string& file, Node* out);
// DecodeNode's checks on the bytes where they lie, nothing copied: a walk
// that only looks at a leaf reads its entries from the page itself.
Status CheckNode(const char* page, const Geometry& g, uint32_t pgno, uint32_t page_count,
                 const std::string& file);
// DecodeNode without its checks, for bytes that passed them (or that this
// program encoded from a node).
void DecodeChecked(const char* page, const Geometry& g, Node* out);
// The page bytes of a node (count <= g.max_keys); unused bytes are zero.
void EncodeNode(const Node& n, const Geometry& g, char* page);
// A leaf page with one more entry, (key, recno) before entry pos, made in
// place: the bytes EncodeNode writes for the page's node with the entry
// inserted (unused bytes zero), without decoding and encoding every entry.
// The page passed DecodeNode's checks and holds fewer than max_keys keys.
void InsertLeafEntry(char* page, const Geometry& g, int pos, const char* key, uint32_t recno);

// ---- Leaf pages written in place. The index builder puts each key straight
// into its page, with no Node in between: on a zeroed page, entry i is
// written by its key (LeafKeyAt, key_length bytes) and its record number,
// and the page is done once its count is set. Left page numbers stay 0.
inline char* EntryAt(char* page, const Geometry& g, int i) {
  return page + kPageEntries + i * g.group_length;
}
inline const char* EntryAt(const char* page, const Geometry& g, int i) {
  return page + kPageEntries + i * g.group_length;
}
inline char* LeafKeyAt(char* page, const Geometry& g, int i) { return EntryAt(page, g, i) + kEntryKey; }
inline const char* LeafKeyAt(const char* page, const Geometry& g, int i) {
  return EntryAt(page, g, i) + kEntryKey;
}
inline void PutLeafRecno(char* page, const Geometry& g, int i, uint32_t recno) {
  PutU32(EntryAt(page, g, i) + kEntryRecno, recno);
}
inline void PutKeyCount(char* page, int count) { PutU32(page + kPageCount, static_cast<uint32_t>(count)); }

// ---- Key order.
// Numeric keys compare as numbers, NaN above every number (a total order
// even on damaged files); character keys as unsigned bytes.
int CompareNumbers(double a, double b);
int CompareKeys(const Geometry& g, const char* a, const char* b);
// Character keys: compares the first n bytes only (the prefix rule of seek).
inline int ComparePrefix(const char* a, const char* b, size_t n) {
  return n == 0 ? 0 : std::memcmp(a, b, n);
}
// (key, recno) order.
int CompareEntries(const Geometry& g, const char* ka, uint32_t ra, const char* kb, uint32_t rb);

}  // namespace quorvel::runtime::ndx
