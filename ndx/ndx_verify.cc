// The full check of an NDX file; see ndx_verify.h.
//
// The file is read whole in large sequential blocks and the tree walked in
// memory, depth first with an explicit stack: one pass over the bytes
// however the pages lie, and no recursion a damaged file could deepen.
#include "ndx/ndx_verify.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "ndx/ndx_page.h"

namespace quorvel::runtime::ndx {

namespace {

// Deeper than any tree the page numbers allow with two pointers per page.
constexpr size_t kMaxDepth = 40;
// The file is read this much at a time.
constexpr size_t kReadBlock = 8 << 20;

class Verifier {
 public:
  Verifier(std::string name, const Geometry& g, uint32_t root, uint32_t page_count, bool unique,
           const char* pages,
           const std::function<void(std::string_view, uint32_t)>& entry, const FaultSink& fault,
           NdxVerifyResult* out)
      : name_(std::move(name)), g_(g), root_(root), page_count_(page_count), unique_(unique),
        pages_(pages), entry_(entry), fault_(fault), out_(out), reached_(page_count, 0) {}

  void Run() {
    stack_.reserve(kMaxDepth);
    Visit(root_, nullptr, nullptr);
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
      Visit(f.node.child[i], lo, hi);
    }
    out_->pages_unreached = page_count_ - 1 - out_->pages_reached;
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

  void Visit(uint32_t pgno, const char* lo, const char* hi) {
    if (reached_[pgno]) {
      Fault("tree", pgno, "reached a second time from the root");
      return;
    }
    reached_[pgno] = 1;
    ++out_->pages_reached;
    const size_t depth = stack_.size();
    if (depth >= kMaxDepth) {
      Fault("tree", pgno, "the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    // Decoded into the one scratch node: a fresh node per page would be
    // cleared whole (more bytes than the page) for every page of the file.
    Node* node = scratch_.get();
    const Status s = DecodeNode(pages_ + static_cast<size_t>(pgno) * kPageSize, g_, pgno,
                                page_count_, name_, node);
    if (!s.ok()) {
      ++out_->faults;
      if (fault_) fault_("page", s.message());
      return;
    }
    for (int i = 0; i < node->count; ++i) {
      const char* k = node->key(i, g_);
      if ((lo != nullptr && CompareKeys(g_, k, lo) < 0) || (hi != nullptr && CompareKeys(g_, k, hi) > 0)) {
        Fault("tree", pgno, "key " + std::to_string(i) + " lies outside the range its parent page gives");
        break;
      }
    }
    if (node->leaf) {
      Leaf(pgno, depth, *node);
      return;
    }
    if (node->count == 0) Fault("tree", pgno, "an interior page without a key");
    stack_.emplace_back();
    Frame& f = stack_.back();
    f.pgno = pgno;
    CopyNode(*node, g_, &f.node);
    f.lo = lo;
    f.hi = hi;
  }

  // The page's own order was checked when it was decoded; across pages the
  // first entry must lie above the last of the leaf before. Keys are handed
  // on from the file's bytes, which outlive the walk.
  void Leaf(uint32_t pgno, size_t depth, const Node& n) {
    if (n.count == 0 && pgno != root_) Fault("tree", pgno, "an empty leaf below the root");
    if (leaf_depth_ < 0) {
      leaf_depth_ = static_cast<int>(depth);
    } else if (leaf_depth_ != static_cast<int>(depth)) {
      Fault("tree", pgno, "a leaf at depth " + std::to_string(depth) + ", the first leaf is at depth " +
                              std::to_string(leaf_depth_));
    }
    const char* page = pages_ + static_cast<size_t>(pgno) * kPageSize;
    const size_t len = static_cast<size_t>(g_.key_length);
    for (int i = 0; i < n.count; ++i) {
      const char* k = page + kPageEntries + i * g_.group_length + kEntryKey;
      if (prev_key_ != nullptr && (i == 0 || unique_)) {
        const int c = CompareEntries(g_, prev_key_, prev_recno_, k, n.recno[i]);
        if (c >= 0) {
          Fault("order", pgno, "entry " + std::to_string(i) + " is not above the entry before it (page " +
                                   std::to_string(prev_page_) + ")");
        } else if (unique_ && CompareKeys(g_, prev_key_, k) == 0) {
          Fault("unique", pgno, "entry " + std::to_string(i) + " repeats a key of a unique index");
        }
      }
      prev_key_ = k;
      prev_recno_ = n.recno[i];
      prev_page_ = pgno;
      ++out_->entries;
      if (entry_) entry_(std::string_view(k, len), n.recno[i]);
    }
  }

  std::string name_;
  Geometry g_;
  uint32_t root_;
  uint32_t page_count_;
  bool unique_;
  const char* pages_;  // the whole file
  const std::function<void(std::string_view, uint32_t)>& entry_;
  const FaultSink& fault_;
  NdxVerifyResult* out_;
  std::vector<uint8_t> reached_;
  std::vector<Frame> stack_;
  std::unique_ptr<Node> scratch_ = std::make_unique<Node>();
  int leaf_depth_ = -1;
  const char* prev_key_ = nullptr;  // the last entry's key, in pages_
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
  out->header_ok = true;
  out->expression = h.expression;
  out->type = g.type;
  out->key_length = g.key_length;
  out->unique = h.unique;
  out->page_count = h.page_count;

  // Not zeroed first: every byte is read over at once.
  const size_t bytes = static_cast<size_t>(h.page_count) * kPageSize;
  std::unique_ptr<char[]> pages(new char[bytes]);
  for (size_t at = 0; at < bytes;) {
    const size_t n = std::min(kReadBlock, bytes - at);
    QV_RETURN_IF_ERROR(f->ReadAt(at, n, pages.get() + at, &got));
    if (got != n) return Status::IOError(file + ": short read at byte " + std::to_string(at + got));
    at += n;
  }
  Verifier(file, g, h.root, h.page_count, h.unique, pages.get(), entry, fault, out).Run();
  return Status::OK();
}

}  // namespace quorvel::runtime::ndx
