// The NDX B-tree: open, cursor, insert with split, delete.
//
// Invariants kept on every change, so that other readers walk and seek the
// file correctly: keys in (key, recno) order across the leaves; an interior
// key is an upper bound of its subtree (the highest key in it where a delete
// allows it to stay so) and every key of the next subtree is >= it; no
// interior page is left with a single pointer and no key (readers that count
// entries by the key count would not see the pointer), and no leaf but the
// root is left empty. Pages that drop out of the tree stay in the file
// unreferenced; the format keeps no free list.
#include <algorithm>
#include <cstring>

#include "ndx/ndx.h"
#include "ndx/ndx_page.h"
#include "ndx/ndx_verify.h"
#include "ndx/page_cache.h"

namespace quorvel::runtime::ndx {

namespace {

// Deeper than any tree the page numbers allow with two pointers per page.
constexpr int kMaxDepth = 40;

struct Path {
  int depth = 0;
  uint32_t page[kMaxDepth] = {};
  int idx[kMaxDepth] = {};  // interior: child index; leaf: entry index
  int leaf() const { return depth - 1; }
};

}  // namespace

class NdxFile::Impl {
 public:
  Status OpenFile(FileSystem* fs, std::string_view name, int cache_pages, int store_pages);

  const std::string& name() const { return name_; }
  const HeaderFields& header() const { return hdr_; }
  bool FitsStore() const { return file_ && hdr_.page_count <= file_->capacity(); }
  const Geometry& geometry() const { return g_; }

  Status First(int32_t* recno);
  Status Last(int32_t* recno);
  Status Next(int32_t* recno);
  Status Prev(int32_t* recno);
  Status Seek(std::string_view key, bool* found, int32_t* recno);
  Status SeekEntry(std::string_view key, int32_t recno, bool* found);
  std::string_view current_key() const {
    return state_ == State::kOn ? std::string_view(leaf_->key(path_.idx[path_.leaf()], g_), g_.key_length)
                                : std::string_view();
  }
  Status Insert(std::string_view key, int32_t recno);
  Status Delete(std::string_view key, int32_t recno);
  Status Flush();
  Status Close();
  Status Verify(const FaultSink& fault, NdxVerifyResult* out) {
    *out = NdxVerifyResult();
    if (hdr_.page_count <= file_->capacity()) {
      // The whole file comes in now, and the changes after the check add
      // pages: a bulk build leaves its leaves all but full, so new keys
      // spread over them split most of the leaves they reach. Room for
      // half as many again is taken at once (within the store's bound).
      file_->Prepare(static_cast<size_t>(hdr_.page_count) + hdr_.page_count / 2);
      file_->KeepWalks(true);
      const Status s = VerifyTree(file_.get(), name_, hdr_, g_, nullptr, fault, out);
      file_->KeepWalks(false);
      return s;
    }
    // A file larger than the store is read past it, as VerifyNdxFile
    // reads it, so that the check does not fill the store with pages the
    // changes may never need; pending changes go to the file first.
    QV_RETURN_IF_ERROR(Flush());
    PageFile pages(file_->file(), name_, kVerifyStorePages);
    return VerifyTree(&pages, name_, hdr_, g_, nullptr, fault, out);
  }
  Stats stats() const {
    Stats s;
    if (file_) {
      s.page_reads = file_->reads();
      s.page_writes = file_->writes();
      s.pages_changed = file_->changed();
    }
    return s;
  }

 private:
  enum class State { kNone, kBof, kEof, kOn };

  Status Load(uint32_t pgno, Node* n);
  Status Put(uint32_t pgno, const Node& n) { return cache_->Put(pgno, n); }
  Status Allocate(uint32_t* pgno);
  Status Corrupt(uint32_t pgno, const std::string& what) {
    return Remember(Status::Corruption(name_ + ": page " + std::to_string(pgno) + ": " + what));
  }
  Status Remember(Status s) {
    if (s.IsCorruption() && broken_.ok()) broken_ = s;
    return s;
  }
  Status NormalizeKey(std::string_view in, std::string* out) const;

  // Goes down from the root; choose(node) gives the child or entry index.
  template <class Choose>
  Status Descend(Path* p, Node* leaf, Choose choose);
  // Moves to the next (dir 1) or previous (dir -1) entry. The leaf index may
  // stand one before the first or one past the last entry. *off: no entry.
  // from holds p's leaf as read; the leaf landed on goes into *to (which
  // may be from; interior pages are read in place, never copied).
  Status Move(Path* p, int dir, const Node* from, Node* to, bool* off);
  Status Move(Path* p, int dir, Node* leaf, bool* off) { return Move(p, dir, leaf, leaf, off); }
  Status Edge(int dir, int32_t* recno);
  // Step's way within the leaf, kept small so that it inlines; the rest
  // (off the leaf, off the ends, after a change) in StepOff.
  Status Step(int dir, int32_t* recno) {
    if (state_ == State::kOn && gen_at_ == generation_) {
      const int l = path_.leaf();
      const int i = path_.idx[l] + dir;
      if (i >= 0 && i < leaf_->count) {
        // The next entry in the same leaf: a walk in index order takes this
        // way on all but one entry a page. Its order was checked when the
        // page was read (DecodeNode), and its record number is checked
        // against the table by the caller.
        path_.idx[l] = i;
        *recno = static_cast<int32_t>(leaf_->recno[i]);
        return Status::OK();
      }
    }
    return StepOff(dir, recno);
  }
  [[gnu::noinline]] Status StepOff(int dir, int32_t* recno);
  void Land(const Path& p, const Node& leaf);  // cursor on p's entry
  void Off(State s) {
    state_ = s;
    gen_at_ = generation_;
  }
  int LowerBound(const Node& n, const char* key, size_t len, bool prefix) const;
  int UpperBound(const Node& n, const char* key) const;
  Status Find(const std::string& key, uint32_t recno, Path* p, Node* leaf, bool* found);

  Status InsertAt(Path* p, int pos, const std::string& key, uint32_t recno, Node* loaded);
  Status InsertIntoParent(Path* p, int level, const char* sep, uint32_t left_page);
  Status RemoveChild(Path* p, int level);
  Status FixSeparator(Path* p, int level, const char* max_key);

  std::string name_;
  std::unique_ptr<PageFile> file_;
  std::unique_ptr<PageCache> cache_;
  char header_raw_[kPageSize] = {};
  HeaderFields hdr_;
  Geometry g_;
  bool header_dirty_ = false;
  Status broken_;
  uint64_t generation_ = 0;

  // Cursor. While it is on an entry, its leaf is one of leaves_ as it was
  // read (leaf_), so that a step within the leaf touches neither the cache
  // nor the key: every change of the tree moves generation_ on, and until
  // then the copy is the page. A step off the leaf lands in the other one,
  // so a failed step leaves the cursor where it was.
  State state_ = State::kNone;
  Path path_;
  Node leaves_[2];
  Node* leaf_ = &leaves_[0];
  uint64_t gen_at_ = 0;
};

Status NdxFile::Impl::OpenFile(FileSystem* fs, std::string_view name, int cache_pages, int store_pages) {
  name_ = std::string(name);
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(fs->OpenRandom(name, true, &f));
  uint64_t size = 0;
  Status s = f->Size(&size);
  if (!s.ok()) {
    f->Close();
    return s;
  }
  file_ = std::make_unique<PageFile>(std::move(f), name_, static_cast<size_t>(std::max(store_pages, 2)));
  if (size < static_cast<uint64_t>(kPageSize)) {
    return Status::Corruption(name_ + ": file of " + std::to_string(size) +
                              " bytes is too short for the header page");
  }
  QV_RETURN_IF_ERROR(file_->Read(0, header_raw_));
  DecodeHeader(header_raw_, &hdr_);
  QV_RETURN_IF_ERROR(ValidateHeader(hdr_, size, name_, &g_));
  cache_ = std::make_unique<PageCache>(file_.get(), g_, static_cast<size_t>(std::max(cache_pages, 8)));
  Node root;
  return Load(hdr_.root, &root);
}

Status NdxFile::Impl::Load(uint32_t pgno, Node* n) { return Remember(cache_->Get(pgno, hdr_.page_count, n)); }

Status NdxFile::Impl::Allocate(uint32_t* pgno) {
  if (hdr_.page_count >= 0x7fffffffu) {
    return Status::IOError(name_ + ": index file is full");
  }
  *pgno = hdr_.page_count++;
  header_dirty_ = true;
  return Status::OK();
}

Status NdxFile::Impl::NormalizeKey(std::string_view in, std::string* out) const {
  if (g_.type == KeyType::kNumeric) {
    if (in.size() != 8) {
      return Status::Invalid(name_ + ": numeric key of " + std::to_string(in.size()) + " bytes, not 8");
    }
    *out = std::string(in);
  } else {
    *out = EncodeCharKey(in, g_.key_length);
  }
  return Status::OK();
}

template <class Choose>
Status NdxFile::Impl::Descend(Path* p, Node* leaf, Choose choose) {
  uint32_t pgno = hdr_.root;
  p->depth = 0;
  while (true) {
    if (p->depth >= kMaxDepth) return Corrupt(pgno, "the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
    for (int i = 0; i < p->depth; ++i) {
      if (p->page[i] == pgno) return Corrupt(p->page[p->depth - 1], "points back to page " + std::to_string(pgno));
    }
    // Interior pages are read in place; only the leaf is copied out.
    const Node* n = nullptr;
    QV_RETURN_IF_ERROR(Remember(cache_->Peek(pgno, hdr_.page_count, &n)));
    int idx = choose(*n);
    p->page[p->depth] = pgno;
    p->idx[p->depth] = idx;
    ++p->depth;
    if (n->leaf) {
      CopyNode(*n, g_, leaf);
      return Status::OK();
    }
    pgno = n->child[idx];
  }
}

Status NdxFile::Impl::Move(Path* p, int dir, const Node* from, Node* to, bool* off) {
  *off = false;
  int l = p->leaf();
  const int at = p->idx[l];
  const bool had_entry = at >= 0 && at < from->count;
  char prev_key[kMaxKeyLength];
  uint32_t prev_recno = 0;
  if (had_entry) {
    std::memcpy(prev_key, from->key(at, g_), g_.key_length);
    prev_recno = from->recno[at];
  }
  const uint32_t prev_page = p->page[l];
  int i = at + dir;
  int count = from->count;
  uint64_t leaves = 0;
  while (i < 0 || i >= count) {
    // Up to the nearest level that can move in this direction.
    uint32_t pgno = 0;
    int lv = p->leaf() - 1;
    for (; lv >= 0; --lv) {
      const Node* n = nullptr;
      QV_RETURN_IF_ERROR(Remember(cache_->Peek(p->page[lv], hdr_.page_count, &n)));
      int c = p->idx[lv] + dir;
      if (c >= 0 && c <= n->count) {
        p->idx[lv] = c;
        pgno = n->child[c];
        break;
      }
    }
    if (lv < 0) {
      *off = true;
      return Status::OK();
    }
    // Down along the near edge of the next subtree.
    int depth = lv + 1;
    while (true) {
      if (depth >= kMaxDepth) return Corrupt(pgno, "the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
      for (int k = 0; k < depth; ++k) {
        if (p->page[k] == pgno) return Corrupt(p->page[depth - 1], "points back to page " + std::to_string(pgno));
      }
      const Node* n = nullptr;
      QV_RETURN_IF_ERROR(Remember(cache_->Peek(pgno, hdr_.page_count, &n)));
      p->page[depth] = pgno;
      if (n->leaf) {
        CopyNode(*n, g_, to);
        p->idx[depth] = dir > 0 ? 0 : n->count - 1;
        p->depth = depth + 1;
        break;
      }
      int c = dir > 0 ? 0 : n->count;
      p->idx[depth] = c;
      pgno = n->child[c];
      ++depth;
    }
    // A tree has fewer leaves than pages; more visits mean shared pages.
    if (++leaves > hdr_.page_count) return Corrupt(p->page[p->leaf()], "pages are reached more than once");
    i = p->idx[p->leaf()];
    count = to->count;
  }
  p->idx[p->leaf()] = i;
  if (leaves == 0) {
    // Still on the same leaf, whose order DecodeNode checked when it was read.
    if (to != from) CopyNode(*from, g_, to);
    return Status::OK();
  }
  if (had_entry) {
    int c = CompareEntries(g_, prev_key, prev_recno, to->key(i, g_), to->recno[i]);
    if (dir * c >= 0) {
      return Corrupt(p->page[p->leaf()], "keys out of order after page " + std::to_string(prev_page));
    }
  }
  return Status::OK();
}

void NdxFile::Impl::Land(const Path& p, const Node& leaf) {
  path_ = p;
  if (&leaf != leaf_) CopyNode(leaf, g_, leaf_);
  state_ = State::kOn;
  gen_at_ = generation_;
}

Status NdxFile::Impl::Edge(int dir, int32_t* recno) {
  *recno = 0;
  Path p;
  Node leaf;
  Status s = Descend(&p, &leaf, [dir](const Node& n) {
    if (n.leaf) return dir > 0 ? 0 : n.count - 1;
    return dir > 0 ? 0 : n.count;
  });
  if (!s.ok()) {
    Off(State::kNone);
    return s;
  }
  if (leaf.count == 0) {
    p.idx[p.leaf()] = dir > 0 ? -1 : 0;
    bool off;
    s = Move(&p, dir, &leaf, &off);
    if (!s.ok() || off) {
      Off(dir > 0 ? State::kEof : State::kBof);
      return s;
    }
  }
  Land(p, leaf);
  *recno = static_cast<int32_t>(leaf_->recno[p.idx[p.leaf()]]);
  return Status::OK();
}

Status NdxFile::Impl::First(int32_t* recno) { return Edge(1, recno); }
Status NdxFile::Impl::Last(int32_t* recno) { return Edge(-1, recno); }

Status NdxFile::Impl::StepOff(int dir, int32_t* recno) {
  *recno = 0;
  switch (state_) {
    case State::kNone:
      return Edge(dir, recno);
    case State::kBof:
      return dir > 0 ? Edge(1, recno) : Status::OK();
    case State::kEof:
      return dir < 0 ? Edge(-1, recno) : Status::OK();
    case State::kOn:
      break;
  }
  const int l = path_.leaf();
  if (gen_at_ == generation_) {
    // Off the leaf (Step took the way within it): the neighbour lands in
    // the other copy.
    Path p = path_;
    Node* next = leaf_ == &leaves_[0] ? &leaves_[1] : &leaves_[0];
    bool off;
    QV_RETURN_IF_ERROR(Move(&p, dir, leaf_, next, &off));
    if (off) {
      Off(dir > 0 ? State::kEof : State::kBof);
      return Status::OK();
    }
    path_ = p;
    leaf_ = next;
    *recno = static_cast<int32_t>(leaf_->recno[path_.idx[path_.leaf()]]);
    return Status::OK();
  }
  // The tree changed under the cursor: find its entry (or where it was) again.
  const std::string key(current_key());
  const uint32_t at_recno = leaf_->recno[path_.idx[l]];
  Path p = path_;
  Node leaf;
  bool found;
  QV_RETURN_IF_ERROR(Find(key, at_recno, &p, &leaf, &found));
  if (!found) {
    // p stands on the first entry after the old one, or off the end.
    const int pl = p.leaf();
    if (dir > 0) {
      if (p.idx[pl] < leaf.count) {
        Land(p, leaf);
        *recno = static_cast<int32_t>(leaf_->recno[p.idx[pl]]);
        return Status::OK();
      }
      p.idx[pl] = leaf.count - 1;
    }
    // Going back: Move from this position gives the entry before it.
  }
  bool off;
  Status s = Move(&p, dir, &leaf, &off);
  if (!s.ok()) return s;
  if (off) {
    Off(dir > 0 ? State::kEof : State::kBof);
    return Status::OK();
  }
  Land(p, leaf);
  *recno = static_cast<int32_t>(leaf_->recno[p.idx[p.leaf()]]);
  return Status::OK();
}

Status NdxFile::Impl::Next(int32_t* recno) { return Step(1, recno); }
Status NdxFile::Impl::Prev(int32_t* recno) { return Step(-1, recno); }

int NdxFile::Impl::LowerBound(const Node& n, const char* key, size_t len, bool prefix) const {
  int lo = 0, hi = n.count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = prefix ? ComparePrefix(n.key(mid, g_), key, len) : CompareKeys(g_, n.key(mid, g_), key);
    if (c < 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

int NdxFile::Impl::UpperBound(const Node& n, const char* key) const {
  int lo = 0, hi = n.count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (CompareKeys(g_, n.key(mid, g_), key) <= 0) lo = mid + 1; else hi = mid;
  }
  return lo;
}

Status NdxFile::Impl::Seek(std::string_view key, bool* found, int32_t* recno) {
  *found = false;
  *recno = 0;
  bool prefix = g_.type == KeyType::kCharacter;
  std::string k;
  if (prefix) {
    k = std::string(key.substr(0, g_.key_length));
  } else {
    QV_RETURN_IF_ERROR(NormalizeKey(key, &k));
  }
  Path p;
  Node leaf;
  Status s = Descend(&p, &leaf, [&](const Node& n) { return LowerBound(n, k.data(), k.size(), prefix); });
  if (!s.ok()) {
    Off(State::kNone);
    return s;
  }
  int l = p.leaf();
  if (p.idx[l] >= leaf.count) {
    p.idx[l] = leaf.count - 1;
    bool off;
    s = Move(&p, 1, &leaf, &off);
    if (!s.ok() || off) {
      Off(State::kEof);
      return s;
    }
  }
  Land(p, leaf);
  *recno = static_cast<int32_t>(leaf_->recno[p.idx[p.leaf()]]);
  const char* at = current_key().data();
  int c = prefix ? ComparePrefix(at, k.data(), k.size()) : CompareKeys(g_, at, k.data());
  *found = c == 0;
  return Status::OK();
}

// Positions p on (key, recno), or when absent on the first entry after it
// (leaf index == count when that is off the end). Scans over equal keys with
// lower record numbers; separators carry no record numbers to steer by.
Status NdxFile::Impl::Find(const std::string& key, uint32_t recno, Path* p, Node* leaf, bool* found) {
  *found = false;
  QV_RETURN_IF_ERROR(Descend(p, leaf, [&](const Node& n) { return LowerBound(n, key.data(), key.size(), false); }));
  int l = p->leaf();
  if (p->idx[l] >= leaf->count) {
    p->idx[l] = leaf->count - 1;
    bool off;
    QV_RETURN_IF_ERROR(Move(p, 1, leaf, &off));
    if (off) {
      p->idx[p->leaf()] = leaf->count;
      return Status::OK();
    }
  }
  while (true) {
    int i = p->idx[p->leaf()];
    int c = CompareEntries(g_, leaf->key(i, g_), leaf->recno[i], key.data(), recno);
    if (c >= 0) {
      *found = c == 0;
      return Status::OK();
    }
    bool off;
    QV_RETURN_IF_ERROR(Move(p, 1, leaf, &off));
    if (off) {
      p->idx[p->leaf()] = leaf->count;
      return Status::OK();
    }
  }
}

Status NdxFile::Impl::SeekEntry(std::string_view key, int32_t recno, bool* found) {
  *found = false;
  std::string k;
  QV_RETURN_IF_ERROR(NormalizeKey(key, &k));
  Path p;
  Node leaf;
  Status s = Find(k, static_cast<uint32_t>(recno), &p, &leaf, found);
  if (!s.ok()) {
    Off(State::kNone);
    return s;
  }
  if (p.idx[p.leaf()] >= leaf.count) {
    Off(State::kEof);
  } else {
    Land(p, leaf);
  }
  return Status::OK();
}

Status NdxFile::Impl::Insert(std::string_view key, int32_t recno_in) {
  if (recno_in <= 0) return Status::Invalid(name_ + ": record number " + std::to_string(recno_in));
  uint32_t recno = static_cast<uint32_t>(recno_in);
  std::string k;
  QV_RETURN_IF_ERROR(NormalizeKey(key, &k));
  // Behind every entry with this key: right for the usual case, a record
  // appended with the highest record number.
  Path p;
  Node leaf;
  QV_RETURN_IF_ERROR(Descend(&p, &leaf, [&](const Node& n) { return UpperBound(n, k.data()); }));
  int pos = p.idx[p.leaf()];
  // Most often the entry before the insertion point is on this leaf and has
  // a lower key: the entry goes in here, with the leaf just read.
  if (pos > 0 && CompareKeys(g_, leaf.key(pos - 1, g_), k.data()) < 0) {
    ++generation_;
    return InsertAt(&p, pos, k, recno, &leaf);
  }
  Path at = p;  // insertion point: before entry pos of this leaf
  // The entry before the insertion point decides whether to look further back.
  Path q = p;
  Node qleaf = leaf;
  q.idx[q.leaf()] = pos;
  bool off;
  QV_RETURN_IF_ERROR(Move(&q, -1, &qleaf, &off));
  if (!off) {
    int i = q.idx[q.leaf()];
    if (CompareKeys(g_, qleaf.key(i, g_), k.data()) == 0) {
      if (hdr_.unique) return Status::OK();
      while (!off) {
        i = q.idx[q.leaf()];
        int c = CompareEntries(g_, qleaf.key(i, g_), qleaf.recno[i], k.data(), recno);
        if (c == 0) return Status::OK();
        if (c < 0) break;
        at = q;  // insert before this one
        QV_RETURN_IF_ERROR(Move(&q, -1, &qleaf, &off));
      }
      pos = at.idx[at.leaf()];
    }
  }
  ++generation_;
  Node at_leaf;
  QV_RETURN_IF_ERROR(Load(at.page[at.leaf()], &at_leaf));
  return InsertAt(&at, pos, k, recno, &at_leaf);
}

// loaded holds the leaf p ends on, as read from the cache; it is changed.
Status NdxFile::Impl::InsertAt(Path* p, int pos, const std::string& key, uint32_t recno, Node* loaded) {
  int l = p->leaf();
  uint32_t pgno = p->page[l];
  Node& leaf = *loaded;
  const int kl = g_.key_length;
  int n = leaf.count;
  std::memmove(leaf.key(pos + 1, g_), leaf.key(pos, g_), static_cast<size_t>(n - pos) * kl);
  std::memmove(&leaf.recno[pos + 1], &leaf.recno[pos], static_cast<size_t>(n - pos) * sizeof(uint32_t));
  std::memcpy(leaf.key(pos, g_), key.data(), kl);
  leaf.recno[pos] = recno;
  leaf.count = ++n;
  if (n <= g_.max_keys) return Remember(cache_->PutInserted(pgno, leaf, pos));

  // Split: the lower part moves to a new page, the upper part keeps this
  // page, whose parent entry (an upper bound) stays right. A page that grows
  // at its end keeps room for one more key, as a bulk build leaves it.
  int left_n = pos == n - 1 ? std::max(1, g_.max_keys - 1) : n / 2;
  Node left, right;
  left.leaf = right.leaf = true;
  left.count = left_n;
  right.count = n - left_n;
  std::memcpy(left.keys, leaf.keys, static_cast<size_t>(left_n) * kl);
  std::memcpy(left.recno, leaf.recno, left_n * sizeof(uint32_t));
  std::memcpy(right.keys, leaf.key(left_n, g_), static_cast<size_t>(right.count) * kl);
  std::memcpy(right.recno, &leaf.recno[left_n], right.count * sizeof(uint32_t));
  uint32_t np;
  QV_RETURN_IF_ERROR(Allocate(&np));
  QV_RETURN_IF_ERROR(Put(np, left));
  QV_RETURN_IF_ERROR(Put(pgno, right));
  return InsertIntoParent(p, l, left.key(left_n - 1, g_), np);
}

// The page at p->page[level] was split: left_page (keys up to sep) now goes
// before it in its parent.
Status NdxFile::Impl::InsertIntoParent(Path* p, int level, const char* sep_in, uint32_t left_page) {
  const int kl = g_.key_length;
  char sep[kMaxKeyLength];
  std::memcpy(sep, sep_in, kl);
  uint32_t right_page = p->page[level];
  if (level == 0) {
    Node root;
    root.leaf = false;
    root.count = 1;
    std::memcpy(root.keys, sep, kl);
    root.child[0] = left_page;
    root.child[1] = right_page;
    uint32_t rp;
    QV_RETURN_IF_ERROR(Allocate(&rp));
    QV_RETURN_IF_ERROR(Put(rp, root));
    hdr_.root = rp;
    header_dirty_ = true;
    return Status::OK();
  }
  int lv = level - 1;
  uint32_t pgno = p->page[lv];
  Node par;
  QV_RETURN_IF_ERROR(Load(pgno, &par));
  int c = p->idx[lv];
  int n = par.count;
  std::memmove(par.key(c + 1, g_), par.key(c, g_), static_cast<size_t>(n - c) * kl);
  std::memmove(&par.child[c + 1], &par.child[c], static_cast<size_t>(n + 1 - c) * sizeof(uint32_t));
  std::memcpy(par.key(c, g_), sep, kl);
  par.child[c] = left_page;
  par.count = ++n;
  if (n <= g_.max_keys) return Put(pgno, par);

  // n keys, n + 1 pointers: keys [0, m) and pointers [0, m] go left, key m
  // goes up as the left page's bound, the rest stays here.
  int m = c == n - 1 ? std::max(1, g_.max_keys - 1) : n / 2;
  Node left, right;
  left.leaf = right.leaf = false;
  left.count = m;
  right.count = n - m - 1;
  std::memcpy(left.keys, par.keys, static_cast<size_t>(m) * kl);
  std::memcpy(left.child, par.child, (m + 1) * sizeof(uint32_t));
  std::memcpy(right.keys, par.key(m + 1, g_), static_cast<size_t>(right.count) * kl);
  std::memcpy(right.child, &par.child[m + 1], (right.count + 1) * sizeof(uint32_t));
  uint32_t np;
  QV_RETURN_IF_ERROR(Allocate(&np));
  QV_RETURN_IF_ERROR(Put(np, left));
  QV_RETURN_IF_ERROR(Put(pgno, right));
  return InsertIntoParent(p, lv, par.key(m, g_), np);
}

Status NdxFile::Impl::Delete(std::string_view key, int32_t recno) {
  std::string k;
  QV_RETURN_IF_ERROR(NormalizeKey(key, &k));
  Path p;
  Node leaf;
  bool found;
  QV_RETURN_IF_ERROR(Find(k, static_cast<uint32_t>(recno), &p, &leaf, &found));
  if (!found) {
    return Status::NotFound(name_ + ": no entry for record " + std::to_string(recno) + " under its key");
  }
  ++generation_;
  int l = p.leaf();
  int i = p.idx[l];
  const int kl = g_.key_length;
  int n = leaf.count;
  std::memmove(leaf.key(i, g_), leaf.key(i + 1, g_), static_cast<size_t>(n - i - 1) * kl);
  std::memmove(&leaf.recno[i], &leaf.recno[i + 1], static_cast<size_t>(n - i - 1) * sizeof(uint32_t));
  leaf.count = --n;
  QV_RETURN_IF_ERROR(Put(p.page[l], leaf));
  if (n == 0 && l > 0) return RemoveChild(&p, l);
  if (n > 0 && i == n) return FixSeparator(&p, l, leaf.key(n - 1, g_));
  return Status::OK();
}

// Takes the pointer to p->page[level] (an empty page) out of its parent.
Status NdxFile::Impl::RemoveChild(Path* p, int level) {
  const int kl = g_.key_length;
  int lv = level - 1;
  uint32_t pgno = p->page[lv];
  Node par;
  QV_RETURN_IF_ERROR(Load(pgno, &par));
  int c = p->idx[lv];
  int n = par.count;
  if (n == 0) {
    // A page with a single pointer (other writers may leave one) loses it.
    if (lv > 0) return RemoveChild(p, lv);
    return Put(pgno, Node());  // the root becomes an empty leaf
  }
  char bound[kMaxKeyLength];
  bool lower_bound = false;
  if (c < n) {
    std::memmove(par.key(c, g_), par.key(c + 1, g_), static_cast<size_t>(n - c - 1) * kl);
    std::memmove(&par.child[c], &par.child[c + 1], static_cast<size_t>(n - c) * sizeof(uint32_t));
  } else {
    // The last pointer goes; the key before it becomes this page's bound.
    std::memcpy(bound, par.key(n - 1, g_), kl);
    lower_bound = true;
  }
  par.count = --n;
  if (n == 0) {
    // One pointer and no key: the page itself leaves the tree.
    uint32_t only = par.child[0];
    QV_RETURN_IF_ERROR(Put(pgno, par));
    if (lv == 0) {
      hdr_.root = only;
      header_dirty_ = true;
      return Status::OK();
    }
    Node grand;
    QV_RETURN_IF_ERROR(Load(p->page[lv - 1], &grand));
    grand.child[p->idx[lv - 1]] = only;
    QV_RETURN_IF_ERROR(Put(p->page[lv - 1], grand));
    p->page[lv] = only;  // the slot above now holds the child
  } else {
    QV_RETURN_IF_ERROR(Put(pgno, par));
  }
  return lower_bound ? FixSeparator(p, lv, bound) : Status::OK();
}

// The highest key under p->page[level] is now max_key: the nearest ancestor
// key bounding that page follows it down.
Status NdxFile::Impl::FixSeparator(Path* p, int level, const char* max_key) {
  for (int lv = level - 1; lv >= 0; --lv) {
    int c = p->idx[lv];
    Node n;
    QV_RETURN_IF_ERROR(Load(p->page[lv], &n));
    if (c < n.count) {
      if (std::memcmp(n.key(c, g_), max_key, g_.key_length) != 0) {
        std::memcpy(n.key(c, g_), max_key, g_.key_length);
        QV_RETURN_IF_ERROR(Put(p->page[lv], n));
      }
      return Status::OK();
    }
  }
  return Status::OK();
}

Status NdxFile::Impl::Flush() {
  if (!broken_.ok()) return broken_;
  if (!cache_) return Status::OK();
  QV_RETURN_IF_ERROR(cache_->Flush());
  if (header_dirty_) {
    // Only the two moving fields change; every other header byte stays as read.
    EncodeTreeFields(hdr_.root, hdr_.page_count, header_raw_);
    QV_RETURN_IF_ERROR(file_->Write(0, header_raw_));
    header_dirty_ = false;
  }
  return file_->Flush();
}

Status NdxFile::Impl::Close() {
  Status s = broken_.ok() ? Flush() : Status::OK();
  if (file_) {
    Status c = file_->Close();
    if (s.ok()) s = c;
  }
  cache_.reset();
  file_.reset();
  return s;
}

// ---- NdxFile.

NdxFile::NdxFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NdxFile::~NdxFile() {
  if (impl_) impl_->Close();
}

Status NdxFile::Open(FileSystem* fs, std::string_view name, std::unique_ptr<NdxFile>* out) {
  return Open(fs, name, kDefaultCachePages, kDefaultStorePages, out);
}

Status NdxFile::Open(FileSystem* fs, std::string_view name, int cache_pages, std::unique_ptr<NdxFile>* out) {
  return Open(fs, name, cache_pages, std::max(cache_pages, 8) * 4, out);
}

Status NdxFile::Open(FileSystem* fs, std::string_view name, int cache_pages, int store_pages,
                     std::unique_ptr<NdxFile>* out) {
  auto impl = std::make_unique<Impl>();
  Status s = impl->OpenFile(fs, name, cache_pages, store_pages);
  if (!s.ok()) {
    impl->Close();
    return s;
  }
  out->reset(new NdxFile(std::move(impl)));
  return Status::OK();
}

const std::string& NdxFile::name() const { return impl_->name(); }
const std::string& NdxFile::key_expression() const { return impl_->header().expression; }
KeyType NdxFile::key_type() const { return impl_->geometry().type; }
int NdxFile::key_length() const { return impl_->geometry().key_length; }
bool NdxFile::unique() const { return impl_->header().unique; }
bool NdxFile::FitsStore() const { return impl_->FitsStore(); }
Status NdxFile::First(int32_t* recno) { return impl_->First(recno); }
Status NdxFile::Last(int32_t* recno) { return impl_->Last(recno); }
Status NdxFile::Next(int32_t* recno) { return impl_->Next(recno); }
Status NdxFile::Prev(int32_t* recno) { return impl_->Prev(recno); }
Status NdxFile::Seek(std::string_view key, bool* found, int32_t* recno) { return impl_->Seek(key, found, recno); }
Status NdxFile::SeekEntry(std::string_view key, int32_t recno, bool* found) {
  return impl_->SeekEntry(key, recno, found);
}
std::string_view NdxFile::current_key() const { return impl_->current_key(); }
Status NdxFile::Insert(std::string_view key, int32_t recno) { return impl_->Insert(key, recno); }
Status NdxFile::Delete(std::string_view key, int32_t recno) { return impl_->Delete(key, recno); }
Status NdxFile::Flush() { return impl_->Flush(); }
Status NdxFile::Close() { return impl_->Close(); }
NdxFile::Stats NdxFile::stats() const { return impl_->stats(); }
Status NdxFile::Verify(const FaultSink& fault, NdxVerifyResult* out) {
  return impl_->Verify(fault, out);
}

}  // namespace quorvel::runtime::ndx
