// The full check of an NDX file; see ndx_verify.h.
//
// The tree is walked depth first with an explicit stack (no recursion a
// damaged file could deepen), its pages read through a store of a fixed
// size (page_cache.h): the leaves a build wrote one after the other come in
// large sequential reads, and memory stays the same however large the file.
// (VerifyTree reads through the store it is given, an open index's own.)
// A leaf is checked where it lies in the store and read from there; only
// interior pages are decoded, onto the stack.
#include "ndx/ndx_verify.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ndx/ndx_page.h"
#include "ndx/page_cache.h"

namespace quorvel::runtime::ndx {

namespace {

// Deeper than any tree the page numbers allow with two pointers per page.
constexpr size_t kMaxDepth = 40;

class Verifier {
 public:
  Verifier(std::string name, const Geometry& g, uint32_t root, uint32_t page_count, bool unique,
           PageFile* pages,
           const std::function<void(std::string_view, uint32_t)>& entry, const FaultSink& fault,
           NdxVerifyResult* out)
      : name_(std::move(name)), g_(g), root_(root), page_count_(page_count), unique_(unique),
        pages_(pages), entry_(entry), fault_(fault), out_(out), reached_(page_count, false) {}

  // A page that cannot be read ends the walk with the read's Status.
  Status Run() {
    stack_.reserve(kMaxDepth);
    QV_RETURN_IF_ERROR(Visit(root_, nullptr, nullptr));
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next > f.node.count) {
        stack_.pop_back();
        continue;
      }
      const int i = f.next++;
      // Child i holds the keys up to and including key i, and none below
      // key i - 1; the pointer after the last key the keys above it.
      const char* lo = i > 0 ? f.node.key(i - 1, g_) : f.lo;
      const char* hi = i < f.node.count ? f.node.key(i, g_) : f.hi;
      QV_RETURN_IF_ERROR(Visit(f.node.child[i], lo, hi));
    }
    out_->pages_unreached = page_count_ - 1 - out_->pages_reached;
    return Status::OK();
  }

 private:
  struct Frame {
    uint32_t pgno = 0;
    Node node;
    int next = 0;  // the child to visit next
    const char* lo = nullptr;  // bounds from the parents (nullptr: none)
    const char* hi = nullptr;
  };

  void Fault(std::string_view kind, uint32_t pgno, const std::string& what) {
    ++out_->faults;
    if (fault_) fault_(kind, name_ + ": page " + std::to_string(pgno) + ": " + what);
  }

  Status Visit(uint32_t pgno, const char* lo, const char* hi) {
    if (reached_[pgno]) {
      Fault("tree", pgno, "reached a second time from the root");
      return Status::OK();
    }
    reached_[pgno] = true;
    ++out_->pages_reached;
    const size_t depth = stack_.size();
    if (depth >= kMaxDepth) {
      Fault("tree", pgno, "the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
      return Status::OK();
    }
    const char* page = nullptr;
    QV_RETURN_IF_ERROR(pages_->Page(pgno, &page));
    // Checked where it lies: a leaf is read from the page itself, only an
    // interior page is decoded, onto the stack.
    const Status s = CheckNode(page, g_, pgno, page_count_, name_);
    if (!s.ok()) {
      ++out_->faults;
      if (fault_) fault_("page", s.message());
      return Status::OK();
    }
    pages_->MarkChecked(pgno);
    // The page's keys rise (CheckNode checked that): they all lie in the
    // range when the first and the last do; only a fault looks further.
    const int n = static_cast<int>(GetU32(page + kPageCount));
    auto key = [&](int i) { return LeafKeyAt(page, g_, i); };
    if (n > 0 && ((lo != nullptr && CompareKeys(g_, key(0), lo) < 0) ||
                  (hi != nullptr && CompareKeys(g_, key(n - 1), hi) > 0))) {
      for (int i = 0; i < n; ++i) {
        const char* k = key(i);
        if ((lo != nullptr && CompareKeys(g_, k, lo) < 0) || (hi != nullptr && CompareKeys(g_, k, hi) > 0)) {
          Fault("tree", pgno, "key " + std::to_string(i) + " lies outside the range its parent page gives");
          break;
        }
      }
    }
    if (GetU32(page + kPageEntries + kEntryLeft) == 0) {
      Leaf(pgno, depth, page, n);
      return Status::OK();
    }
    if (n == 0) Fault("tree", pgno, "an interior page without a key");
    stack_.emplace_back();
    Frame& f = stack_.back();
    f.pgno = pgno;
    DecodeChecked(page, g_, &f.node);
    f.lo = lo;
    f.hi = hi;
    return Status::OK();
  }

  // The page's own order was checked when it was decoded; across pages the
  // first entry must lie above the last of the leaf before. Keys are handed
  // on from the page's bytes, good during the call.
  void Leaf(uint32_t pgno, size_t depth, const char* page, int count) {
    if (count == 0 && pgno != root_) Fault("tree", pgno, "an empty leaf below the root");
    if (leaf_depth_ < 0) {
      leaf_depth_ = static_cast<int>(depth);
    } else if (leaf_depth_ != static_cast<int>(depth)) {
      Fault("tree", pgno, "a leaf at depth " + std::to_string(depth) + ", the first leaf is at depth " +
                              std::to_string(leaf_depth_));
    }
    const size_t len = static_cast<size_t>(g_.key_length);
    const char* prev_key = have_prev_ ? prev_key_ : nullptr;
    // Seen by no one and holding no key twice, a leaf's entries between its
    // first and its last matter to nobody: the page's order was checked.
    const int each = entry_ || unique_ ? count : std::min(count, 1);
    for (int i = 0; i < each; ++i) {
      const char* e = EntryAt(page, g_, i);
      const char* k = e + kEntryKey;
      const uint32_t recno = GetU32(e + kEntryRecno);
      if (prev_key != nullptr && (i == 0 || unique_)) {
        const int c = CompareEntries(g_, prev_key, prev_recno_, k, recno);
        if (c >= 0) {
          Fault("order", pgno, "entry " + std::to_string(i) + " is not above the entry before it (page " +
                                   std::to_string(prev_page_) + ")");
        } else if (unique_ && CompareKeys(g_, prev_key, k) == 0) {
          Fault("unique", pgno, "entry " + std::to_string(i) + " repeats a key of a unique index");
        }
      }
      prev_key = k;
      prev_recno_ = recno;
      prev_page_ = pgno;
      ++out_->entries;
      if (entry_) entry_(std::string_view(k, len), recno);
    }
    if (each < count) {
      const char* last = EntryAt(page, g_, count - 1);
      prev_key = last + kEntryKey;
      prev_recno_ = GetU32(last + kEntryRecno);
      prev_page_ = pgno;
      out_->entries += static_cast<uint64_t>(count - each);
    }
    // The page may be gone from the store by the next leaf.
    if (prev_key != nullptr && prev_key != prev_key_) {
      std::memcpy(prev_key_, prev_key, len);
      have_prev_ = true;
    }
  }

  std::string name_;
  Geometry g_;
  uint32_t root_;
  uint32_t page_count_;
  bool unique_;
  PageFile* pages_;
  const std::function<void(std::string_view, uint32_t)>& entry_;
  const FaultSink& fault_;
  NdxVerifyResult* out_;
  std::vector<bool> reached_;
  std::vector<Frame> stack_;
  int leaf_depth_ = -1;
  char prev_key_[kMaxKeyLength] = {};  // the last entry's key, once have_prev_
  bool have_prev_ = false;
  uint32_t prev_recno_ = 0;
  uint32_t prev_page_ = 0;
};

}  // namespace

Status VerifyNdx(Env* env, std::string_view name,
                 const std::function<void(std::string_view key, uint32_t recno)>& entry,
                 const FaultSink& fault, NdxVerifyResult* out) {
  *out = NdxVerifyResult();
  std::unique_ptr<RandomFile> f;
  QV_RETURN_IF_ERROR(env->OpenRandom(name, /*writable=*/false, &f));
  const Status s = VerifyNdxFile(f.get(), name, entry, fault, out);
  const Status closed = f->Close();
  return s.ok() ? closed : s;
}

Status VerifyNdxFile(RandomFile* f, std::string_view name,
                     const std::function<void(std::string_view key, uint32_t recno)>& entry,
                     const FaultSink& fault, NdxVerifyResult* out) {
  *out = NdxVerifyResult();
  const std::string file(name);
  auto header_fault = [&](const std::string& line) {
    ++out->faults;
    if (fault) fault("header", line);
    return Status::OK();
  };
  uint64_t size = 0;
  QV_RETURN_IF_ERROR(f->Size(&size));
  if (size < static_cast<uint64_t>(kPageSize)) {
    return header_fault(file + ": header: the file is " + std::to_string(size) +
                        " bytes long, shorter than its header page");
  }
  char head[kPageSize];
  size_t got = 0;
  QV_RETURN_IF_ERROR(f->ReadAt(0, kPageSize, head, &got));
  if (got != static_cast<size_t>(kPageSize)) return Status::IOError(file + ": short read of the header");
  HeaderFields h;
  DecodeHeader(head, &h);
  Geometry g;
  const Status valid = ValidateHeader(h, size, file, &g);
  if (!valid.ok()) return header_fault(valid.message());
  PageFile pages(f, file, kVerifyStorePages);
  return VerifyTree(&pages, file, h, g, entry, fault, out);
}

Status VerifyTree(PageFile* pages, std::string_view name, const HeaderFields& h, const Geometry& g,
                  const std::function<void(std::string_view key, uint32_t recno)>& entry,
                  const FaultSink& fault, NdxVerifyResult* out) {
  out->header_ok = true;
  out->expression = h.expression;
  out->type = g.type;
  out->key_length = g.key_length;
  out->unique = h.unique;
  out->page_count = h.page_count;
  return Verifier(std::string(name), g, h.root, h.page_count, h.unique, pages, entry, fault, out)
      .Run();
}

}  // namespace quorvel::runtime::ndx
