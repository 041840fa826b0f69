// The NDX page codec; layouts in ndx_page.h.
#include "ndx/ndx_page.h"

#include <cmath>
#include <cstring>

#include "basics/coding.h"

namespace quorvel::runtime::ndx {

// Converts 512-byte index pages to plain structs and back, and decides whether bytes read from a
// file can be used at all. A header passes through DecodeHeader and then ValidateHeader, which
// fills the Geometry that gives the node functions their strides and limits. For a tree page,
// DecodeNode runs CheckNode on the raw bytes and only then DecodeChecked, which copies without
// testing. EncodeNode and InsertLeafEntry go the other way, and the compare functions define the
// key order that CheckNode enforces. No state is kept between calls; the caller owns every buffer.
int GroupLengthFor(int key_length) { return (key_length + kEntryKey + 3) / 4 * 4; }

// Key length 17 gives groups of 28 bytes and 508 / 28 = 18 keys, which fill 504 bytes. The 4 bytes
// left are what an interior page needs for its last pointer. No group of 12 to 252 bytes in steps
// of 4 divides 508 evenly, so that room exists at each accepted key length.
int MaxKeysFor(int group_length) { return group_length > 0 ? kEntriesSpace / group_length : 0; }

void DecodeHeader(const char* page, HeaderFields* out) {
  out->root = GetU32(page + kHdrRoot);
  out->page_count = GetU32(page + kHdrPageCount);
  out->key_length = GetU16(page + kHdrKeyLength);
  out->max_keys = GetU16(page + kHdrMaxKeys);
  out->key_type = GetU16(page + kHdrKeyType);
  out->group_length = GetU16(page + kHdrGroupLength);
  out->unique = page[kHdrUnique] != 0;
  const char* expr = page + kHdrExpression;
  // The search stops at the end of the field. Without a NUL the string gets all 488 bytes, a
  // length ValidateHeader takes as the sign of a missing terminator.
  const void* nul = std::memchr(expr, '\0', kHdrExpressionSize);
  size_t len = nul ? static_cast<const char*>(nul) - expr : kHdrExpressionSize;
  out->expression.assign(expr, len);
}

void EncodeHeader(const HeaderFields& h, char* page) {
  PutU32(page + kHdrRoot, h.root);
  PutU32(page + kHdrPageCount, h.page_count);
  PutU16(page + kHdrKeyLength, static_cast<uint16_t>(h.key_length));
  PutU16(page + kHdrMaxKeys, static_cast<uint16_t>(h.max_keys));
  PutU16(page + kHdrKeyType, static_cast<uint16_t>(h.key_type));
  PutU16(page + kHdrGroupLength, static_cast<uint16_t>(h.group_length));
  page[kHdrUnique] = h.unique ? 1 : 0;
  std::memset(page + kHdrExpression, 0, kHdrExpressionSize);
  // At most 487 bytes are copied over the zeroed field, so a NUL always follows; a longer
  // expression is cut here without an error.
  size_t n = std::min(h.expression.size(), static_cast<size_t>(kHdrExpressionSize - 1));
  std::memcpy(page + kHdrExpression, h.expression.data(), n);
}

void EncodeTreeFields(uint32_t root, uint32_t page_count, char* page) {
  PutU32(page + kHdrRoot, root);
  PutU32(page + kHdrPageCount, page_count);
}

// The order of the checks matters: key_length is bounded before a group length is computed from
// it, and group_length is confirmed before it limits max_keys. The Geometry is written only when
// every check has passed.
Status ValidateHeader(const HeaderFields& h, uint64_t file_size, const std::string& file,
                      Geometry* g) {
  auto bad = [&](const std::string& what) { return Status::Corruption(file + ": header: " + what); };
  if (h.expression.size() >= static_cast<size_t>(kHdrExpressionSize)) {
    return bad("key expression is not terminated");
  }
  if (h.key_type != 0 && h.key_type != 1) return bad("key type " + std::to_string(h.key_type) + " is unknown");
  if (h.key_length < 1 || h.key_length > kMaxKeyLength) {
    return bad("key length " + std::to_string(h.key_length) + " does not fit a page");
  }
  if (h.key_type == 1 && h.key_length != 8) {
    return bad("numeric key length " + std::to_string(h.key_length) + " is not 8");
  }
  if (h.group_length != GroupLengthFor(h.key_length)) {
    return bad("group length " + std::to_string(h.group_length) + " does not match key length " +
               std::to_string(h.key_length));
  }
  // Other writers may choose fewer keys per page; never more than fit.
  if (h.max_keys < 2 || h.max_keys > MaxKeysFor(h.group_length)) {
    return bad(std::to_string(h.max_keys) + " keys per page do not fit groups of " +
               std::to_string(h.group_length) + " bytes");
  }
  // Integer division drops a partial page at the end: a file of 1300 bytes has 2 pages. The file
  // may hold more pages than the header counts, but not fewer.
  uint64_t file_pages = file_size / kPageSize;
  if (h.page_count < 2 || h.page_count > file_pages) {
    return bad("page count " + std::to_string(h.page_count) + " does not match the " +
               std::to_string(file_pages) + " pages of the file");
  }
  // Page 0 is the header, so the root is at least 1.
  if (h.root < 1 || h.root >= h.page_count) {
    return bad("root page " + std::to_string(h.root) + " is outside the file's " +
               std::to_string(h.page_count) + " pages");
  }
  g->type = h.key_type == 0 ? KeyType::kCharacter : KeyType::kNumeric;
  g->key_length = h.key_length;
  g->group_length = h.group_length;
  g->max_keys = h.max_keys;
  return Status::OK();
}

namespace {

// A key's bytes. The keys of most indexes are 8 to 32 bytes long: two
// overlapping moves of 8 or 16 bytes, where a call of memcpy for each key of a page
// costs more than the copy.
inline void CopyKey(char* to, const char* from, size_t n) {
  // For 12 bytes the two moves cover bytes 0 to 7 and 4 to 11. Both loads come before either
  // store.
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else {
    std::memcpy(to, from, n);
  }
}

// The order of two keys of n bytes as unsigned bytes (the sign of
// memcmp): keys of 8 to 32 bytes compared a word at a time from the front,
// the last word overlapping the one before.
inline int CompareBytes(const char* a, const char* b, size_t n) {
  if (n < 8 || n > 32) return std::memcmp(a, b, n);
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // On a little-endian host the swap makes the first byte the most significant one, so comparing
    // the integers gives the same order as comparing the bytes.
    return __builtin_bswap64(w);
  };
  for (size_t i = 0;; i += 8) {
    // The last word is pulled back to end at n: 12 bytes are read at 0 and then at 4. Bytes 4 to 7
    // are already known to be equal, so reading them twice cannot change the result.
    const size_t at = i + 8 <= n ? i : n - 8;
    const uint64_t x = word(a + at), y = word(b + at);
    if (x != y) return x < y ? -1 : 1;
    if (at + 8 >= n) return 0;
  }
}

}  // namespace

Status CheckNode(const char* page, const Geometry& g, uint32_t pgno, uint32_t page_count,
                 const std::string& file) {
  auto bad = [&](const std::string& what) {
    return Status::Corruption(file + ": page " + std::to_string(pgno) + ": " + what);
  };
  // Compared while still unsigned: a count such as 0xffffffff would turn negative as an int and
  // slip under the limit.
  const uint32_t count32 = GetU32(page + kPageCount);
  if (count32 > static_cast<uint32_t>(g.max_keys)) {
    return bad(std::to_string(count32) + " keys on a page that holds at most " +
               std::to_string(g.max_keys));
  }
  const int count = static_cast<int>(count32);
  // An empty page is classed by the same four bytes. With a nonzero pointer there it is an
  // interior page with no keys and one child, which the check after the loop tests.
  const bool leaf = GetU32(page + kPageEntries + kEntryLeft) == 0;
  const bool numeric = g.type == KeyType::kNumeric;
  const size_t len = static_cast<size_t>(g.key_length);
  // One pass; the first entry out of order is reported only once every
  // entry's pointer and record number passed (a page damaged twice names
  // the same fault whichever way it is checked).
  int disorder = 0;
  const char* e = EntryAt(page, g, 0);
  for (int i = 0; i < count; ++i, e += g.group_length) {
    const uint32_t left = GetU32(e + kEntryLeft);
    if (leaf) {
      if (left != 0) return bad("leaf entry " + std::to_string(i) + " has a page pointer");
      const uint32_t r = GetU32(e + kEntryRecno);
      if (r == 0 || r > kMaxRecno) {
        return bad("record number " + std::to_string(r) + " in entry " + std::to_string(i));
      }
    } else if (left == 0 || left >= page_count) {
      return bad("page pointer " + std::to_string(left) + " in entry " + std::to_string(i) +
                 " is outside the file's " + std::to_string(page_count) + " pages");
    }
    // The first comparison is at entry 1, so disorder can use 0 for "none found".
    if (i > 0 && disorder == 0) {
      const char* before = e - g.group_length;
      const int c = numeric ? CompareKeys(g, before + kEntryKey, e + kEntryKey)
                            : CompareBytes(before + kEntryKey, e + kEntryKey, len);
      // Equal keys in a leaf must have strictly rising record numbers, so a repeated (key, recno)
      // pair is an error. Interior pages may repeat a key, since the records of one key can spread
      // over several children.
      if (c > 0 || (c == 0 && leaf && GetU32(before + kEntryRecno) >= GetU32(e + kEntryRecno))) {
        disorder = i;
      }
    }
  }
  if (!leaf) {
    // The pointer after the last key; max_keys bounds it inside the page.
    const uint32_t last = GetU32(e + kEntryLeft);
    if (last == 0 || last >= page_count) {
      return bad("page pointer " + std::to_string(last) + " in entry " + std::to_string(count) +
                 " is outside the file's " + std::to_string(page_count) + " pages");
    }
  }
  if (disorder != 0) return bad("keys out of order at entry " + std::to_string(disorder));
  return Status::OK();
}

// The count is used as it stands to index the arrays of the node, so the page must have passed
// CheckNode with the same geometry.
void DecodeChecked(const char* page, const Geometry& g, Node* out) {
  const int count = static_cast<int>(GetU32(page + kPageCount));
  const size_t len = static_cast<size_t>(g.key_length);
  out->count = count;
  out->leaf = GetU32(page + kPageEntries + kEntryLeft) == 0;
  const char* e = EntryAt(page, g, 0);
  char* k = out->keys;
  // Only the array that belongs to the page kind is filled. A reused Node keeps old values in the
  // other one, so readers must look at leaf first.
  if (out->leaf) {
    for (int i = 0; i < count; ++i, e += g.group_length, k += len) {
      out->recno[i] = GetU32(e + kEntryRecno);
      CopyKey(k, e + kEntryKey, len);
    }
    return;
  }
  for (int i = 0; i < count; ++i, e += g.group_length, k += len) {
    out->child[i] = GetU32(e + kEntryLeft);
    CopyKey(k, e + kEntryKey, len);
  }
  // The loop left e just past the last entry, where the extra pointer lies.
  out->child[count] = GetU32(e + kEntryLeft);
}

Status DecodeNode(const char* page, const Geometry& g, uint32_t pgno, uint32_t page_count,
                  const std::string& file, Node* out) {
  QV_RETURN_IF_ERROR(CheckNode(page, g, pgno, page_count, file));
  DecodeChecked(page, g, out);
  return Status::OK();
}

void EncodeNode(const Node& n, const Geometry& g, char* page) {
  std::memset(page, 0, kPageSize);
  PutKeyCount(page, n.count);
  const size_t len = static_cast<size_t>(g.key_length);
  for (int i = 0; i < n.count; ++i) {
    char* e = EntryAt(page, g, i);
    // The zero in a leaf entry is more than filler: the first one is how a reader tells a leaf
    // from an interior page.
    PutU32(e + kEntryLeft, n.leaf ? 0 : n.child[i]);
    PutU32(e + kEntryRecno, n.leaf ? n.recno[i] : 0);
    CopyKey(e + kEntryKey, n.key(i, g), len);
  }
  if (!n.leaf) PutU32(EntryAt(page, g, n.count) + kEntryLeft, n.child[n.count]);
}

void InsertLeafEntry(char* page, const Geometry& g, int pos, const char* key, uint32_t recno) {
  const int count = static_cast<int>(GetU32(page + kPageCount));
  const size_t group = static_cast<size_t>(g.group_length);
  const size_t len = static_cast<size_t>(g.key_length);
  char* at = EntryAt(page, g, pos);
  // The ranges overlap, hence memmove. With pos equal to count nothing moves and the entry is
  // appended.
  std::memmove(at + group, at, static_cast<size_t>(count - pos) * group);
  PutU32(at + kEntryLeft, 0);
  PutU32(at + kEntryRecno, recno);
  CopyKey(at + kEntryKey, key, len);
  PutKeyCount(page, count + 1);
  // What EncodeNode leaves zero: the bytes after each key up to the next
  // entry, and the page after the last one.
  const size_t used = static_cast<size_t>(kEntryKey) + len;
  // For key length 17 an entry uses 25 of its 28 bytes. All entries are cleared, not just the new
  // one, because a page from another writer may hold other bytes in the gaps.
  if (used < group) {
    for (int i = 0; i <= count; ++i) std::memset(EntryAt(page, g, i) + used, 0, group - used);
  }
  char* end = EntryAt(page, g, count + 1);
  std::memset(end, 0, static_cast<size_t>(page + kPageSize - end));
}

int CompareNumbers(double a, double b) {
  bool na = std::isnan(a), nb = std::isnan(b);
  // A NaN against a number gives 1 or -1, and two NaNs give 0. Without this, every comparison
  // below would be false and NaN would equal each number.
  if (na || nb) return static_cast<int>(na) - static_cast<int>(nb);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int CompareKeys(const Geometry& g, const char* a, const char* b) {
  if (g.type == KeyType::kNumeric) {
    // A numeric key is stored as little-endian bits, whose byte order is not the order of the
    // numbers, so both sides are decoded first.
    return CompareNumbers(DecodeNumberKey(std::string_view(a, 8)), DecodeNumberKey(std::string_view(b, 8)));
  }
  return std::memcmp(a, b, g.key_length);
}

int CompareEntries(const Geometry& g, const char* ka, uint32_t ra, const char* kb, uint32_t rb) {
  int c = CompareKeys(g, ka, kb);
  if (c != 0) return c;
  return ra < rb ? -1 : (ra > rb ? 1 : 0);
}

std::string EncodeCharKey(std::string_view text, int key_length) {
  // For length 3, "00010" becomes "000" and "03" becomes "03" with one blank. A length of 0 or
  // less gives an empty key.
  std::string k(text.substr(0, key_length > 0 ? key_length : 0));
  if (static_cast<int>(k.size()) < key_length) k.resize(key_length, ' ');
  return k;
}

std::string EncodeNumberKey(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  std::string k(8, '\0');
  PutU64(k.data(), bits);
  return k;
}

double DecodeNumberKey(std::string_view key8) {
  // Fewer than 8 bytes decode as 0 instead of being read past their end.
  if (key8.size() < 8) return 0;
  uint64_t bits = GetU64(key8.data());
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

}  // namespace quorvel::runtime::ndx
