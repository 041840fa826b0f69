// HTML pages, MAST.JSON, the new-files list and the long descriptions they
// show; see list_formats.h.
#include "lists/list_formats.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <queue>
#include <type_traits>
#include <utility>

#include "catalog/catalog.h"
#include "console/console.h"
#include "lists/list_text.h"
#include "session/run_files.h"

namespace quorvel::lists {

namespace {

using runtime::Status;

// One table per kind of output, built once: what each byte becomes.
struct ByteTables {
  std::array<std::string, 256> html, json;
  // The bytes that stay as they are.
  std::array<bool, 256> html_plain{}, json_plain{};
  ByteTables() {
    for (int b = 0; b < 256; ++b) {
      const auto ch = static_cast<uint8_t>(b);
      const bool ascii = b >= 0x20 && b < 0x7F;
      html_plain[ch] = ascii && b != '<' && b != '>' && b != '&' && b != '"' && b != '\'';
      json_plain[ch] = ascii && b != '"' && b != '\\';
      // Control codes are controls in a description (a tab, a stray end
      // mark), not the glyphs the screen draws for them.
      const bool control = b < 0x20 || b == 0x7F;
      std::string utf8 = control ? std::string(1, static_cast<char>(b)) : runtime::Cp437ToUtf8(ch);
      switch (b) {
        case '<': html[ch] = "&lt;"; break;
        case '>': html[ch] = "&gt;"; break;
        case '&': html[ch] = "&amp;"; break;
        case '"': html[ch] = "&quot;"; break;
        case '\'': html[ch] = "&#39;"; break;
        default: html[ch] = control ? " " : utf8;
      }
      if (b == '"') {
        json[ch] = "\\\"";
      } else if (b == '\\') {
        json[ch] = "\\\\";
      } else if (b == '\t') {
        json[ch] = "\\t";
      } else if (control) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", b);
        json[ch] = buf;
      } else {
        json[ch] = utf8;
      }
    }
  }
};

const ByteTables& Tables() {
  static const ByteTables tables;
  return tables;
}

void AppendNumber(double v, std::string* out) {
  if (std::fabs(v) < 1e15 && v == std::trunc(v)) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(v));
    out->append(buf, r.ptr);
    return;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.15g", std::isfinite(v) ? v : 0.0);
  out->append(buf);
}

// The part of a DOS name after its directory: what a page links to.
std::string BaseName(std::string_view dos_name) {
  const size_t cut = dos_name.find_last_of("\\/:");
  return std::string(cut == std::string_view::npos ? dos_name : dos_name.substr(cut + 1));
}

std::string Html(std::string_view cp437) {
  std::string out;
  EscapeHtml(cp437, &out);
  return out;
}

// ---- Page pieces shared by every page.

constexpr std::string_view kStyle =
    "<style>"
    "[hidden]{display:none!important}"
    "body{margin:0 auto;max-width:70em;padding:0 1em 2em;font:16px/1.4 system-ui,sans-serif;"
    "color:#1b1b1b;background:#fafafa;display:flex;flex-direction:column}"
    "header{order:0}nav{order:1}main{order:2}"
    "h1{margin:.6em 0 .1em;font-size:1.6em}h2{margin:1.2em 0 .3em;font-size:1.3em;"
    "border-bottom:2px solid #2a5db0}h3{margin:1em 0 .3em;font-size:1.1em}"
    ".facts{margin:0;color:#555}"
    "#q{margin:.8em 0;padding:.4em .6em;width:100%;max-width:30em;box-sizing:border-box;font:inherit}"
    "nav ul{margin:.2em 0;padding-left:1.2em}a{color:#2a5db0}"
    "table{border-collapse:collapse;width:100%}table.f{table-layout:fixed}"
    "th.n{width:14ch}th.s{width:6.5em}th.d{width:6.5em}"
    "th,td{text-align:left;vertical-align:top;padding:.25em .5em;border-bottom:1px solid #ddd}"
    "th{background:#e8eef8}td.n{font-family:ui-monospace,monospace;white-space:nowrap}"
    "td.n{overflow-wrap:anywhere}td.s{text-align:right;white-space:nowrap}td.d{white-space:nowrap}"
    ".x{color:#444;font-size:.92em}"
    "@media (max-width:40em){thead{display:none}table,tbody,tr,td{display:block}td.n{font-weight:bold}"
    "tr{padding:.4em 0;border-bottom:1px solid #ddd}td{border:0;padding:.05em 0}"
    "td.s,td.d{display:inline;margin-right:1em}}"
    "</style>";

// Hides the rows (and then the areas) whose text does not hold what is
// typed; "?q=text" in the address fills the box, so that a filtered view
// can be linked to. Without scripts the box stays hidden and every row is
// shown.
constexpr std::string_view kScript =
    "<script>(function(){var q=document.getElementById('q');if(!q)return;q.hidden=false;"
    "function run(){var t=q.value.toLowerCase();"
    "document.querySelectorAll('.area').forEach(function(s){var any=false;"
    "s.querySelectorAll('tbody tr,li').forEach(function(r){"
    "var m=!t||r.textContent.toLowerCase().indexOf(t)>=0;r.hidden=!m;if(m)any=true;});"
    "s.hidden=!any;});}"
    "q.addEventListener('input',run);"
    "var m=/[?&]q=([^&]*)/.exec(location.search);"
    "if(m){q.value=decodeURIComponent(m[1].replace(/\\+/g,' '));run();}})();</script>";

void PageStart(const BoardInfo& board, std::string_view title, std::string* out) {
  out->append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
  out->append(Html(board.name));
  if (!board.name.empty()) out->append(" - ");
  out->append(title);
  out->append("</title>");
  out->append(kStyle);
  out->append("</head>\n<body>\n<header><h1>");
  out->append(board.name.empty() ? std::string(title) : Html(board.name));
  out->append("</h1><p class=\"facts\">");
  if (!board.phone.empty()) out->append("Phone " + Html(board.phone) + " &middot; ");
  out->append("Prepared " + IsoDate(board.today) + "</p>\n");
}

void FilterBox(std::string* out) {
  out->append("<input id=\"q\" type=\"search\" placeholder=\"Filter by name or description\" "
              "aria-label=\"Filter by name or description\" hidden>");
}

void PageEnd(std::string* out) {
  out->append(kScript);
  out->append("\n</body></html>\n");
}

void TableStart(std::string* out) {
  out->append("<table class=\"f\"><thead><tr><th class=\"n\">Name</th><th class=\"s\">Size</th>"
              "<th class=\"d\">Date</th><th>Description</th></tr></thead><tbody>\n");
}

std::string DateCell(runtime::Date date, bool offline) {
  if (offline) return "Off-Line";
  return IsoDate(date);
}

void FileRow(const FileInfo& f, std::string* out) {
  out->append("<tr><td class=\"n\">");
  EscapeHtml(f.name, out);
  out->append("</td><td class=\"s\">");
  if (f.size >= 0) AppendNumber(f.size, out);
  out->append("</td><td class=\"d\">");
  out->append(DateCell(f.date, f.offline));
  out->append("</td><td>");
  // The long description is the whole text, its first line uncut: it takes
  // the short one's place.
  if (f.long_desc != nullptr) {
    EscapeHtml(*f.long_desc, out);
  } else {
    EscapeHtml(f.desc, out);
  }
  out->append("</td></tr>\n");
}

std::string AreaTitle(const AreaInfo& a) { return "Area " + Html(a.number) + " &mdash; " + Html(a.desc); }

// ---- HTML feed.

class HtmlFeed : public ListFeed {
 public:
  HtmlFeed(runtime::Env* env, std::string prefix, bool per_area, FailureSink fail)
      : env_(env), prefix_(std::move(prefix)), per_area_(per_area), fail_(std::move(fail)), page_(env) {}

  void Board(const BoardInfo& board) override {
    board_ = board;
    if (per_area_) return;
    page_.Create(prefix_ + dispatch::kMasterPageFile);
    std::string s;
    PageStart(board_, "file list", &s);
    s.append("<p class=\"facts\">" + std::to_string(board_.records) + " files catalogued</p>");
    FilterBox(&s);
    s.append("</header>\n<main>\n");
    page_.Write(s);
  }

  void Area(const AreaInfo& area) override {
    CloseArea();
    Toc t{area, "a" + std::to_string(toc_.size() + 1), ""};
    std::string s;
    if (per_area_) {
      Commit();  // also reports a page that could not be created
      const std::string name = prefix_ + area.level + area.number + dispatch::kAreaPageExtension;
      t.href = BaseName(name);
      page_.Create(name);
      PageStart(board_, "Area " + Html(area.number) + " " + Html(area.desc), &s);
      s.append("<p class=\"facts\"><a href=\"" + Html(BaseName(prefix_ + dispatch::kAreaIndexPageFile)) +
               "\">All areas</a></p>");
      FilterBox(&s);
      s.append("</header>\n<main>\n");
    } else if (toc_.empty() || toc_.back().area.level != area.level) {
      if (!toc_.empty()) s.append("</section>\n");
      s.append("<section id=\"l" + std::to_string(toc_.size() + 1) + "\"><h2>Level " + Html(area.level) +
               "</h2>\n");
    }
    s.append("<section class=\"area\" id=\"" + t.id + "\"><h3>" + AreaTitle(area) + "</h3>");
    TableStart(&s);
    page_.Write(s);
    toc_.push_back(std::move(t));
    in_area_ = true;
  }

  void File(const FileInfo& file) override {
    if (file.invisible) return;
    ++toc_.back().files;
    row_.clear();
    FileRow(file, &row_);
    page_.Write(row_);
  }

  int Finish() override {
    CloseArea();
    if (per_area_) {
      Commit();  // also reports a page that could not be created
      WriteIndex();
      return written_;
    }
    std::string s;
    if (!toc_.empty()) s.append("</section>\n");
    s.append("</main>\n");
    // The contents come last in the file, when every area is known, and
    // are shown first (the body is a column and nav's place comes before
    // main's).
    s.append("<nav><h2>Contents</h2><ul>");
    for (size_t i = 0; i < toc_.size(); ++i) {
      if (i == 0 || toc_[i - 1].area.level != toc_[i].area.level) {
        if (i > 0) s.append("</ul></li>");
        s.append("<li>Level " + Html(toc_[i].area.level) + "<ul>");
      }
      s.append("<li><a href=\"#" + toc_[i].id + "\">" + AreaTitle(toc_[i].area) + "</a> (" +
               std::to_string(toc_[i].files) + ")</li>");
    }
    if (!toc_.empty()) s.append("</ul></li>");
    s.append("</ul></nav>\n");
    PageEnd(&s);
    page_.Write(s);
    Commit();
    return written_;
  }

 private:
  struct Toc {
    AreaInfo area;
    std::string id, href;
    long long files = 0;
  };

  void CloseArea() {
    if (!in_area_) return;
    in_area_ = false;
    std::string s = "</tbody></table>";
    if (toc_.back().files == 0) s.append("<p>No files listed.</p>");
    s.append("</section>\n");
    if (per_area_) {
      s.append("</main>\n");
      PageEnd(&s);
    }
    page_.Write(s);
  }

  void Commit() {
    const std::string name = page_.name();
    const Status s = page_.Commit();
    if (name.empty()) return;
    if (s.ok()) {
      ++written_;
    } else {
      fail_(name, s);
    }
  }

  void WriteIndex() {
    if (toc_.empty()) return;  // no area page, no index (as no area list)
    page_.Create(prefix_ + dispatch::kAreaIndexPageFile);
    std::string s;
    PageStart(board_, "file areas", &s);
    s.append("<p class=\"facts\">" + std::to_string(board_.records) + " files catalogued</p>");
    FilterBox(&s);
    s.append("</header>\n<main>\n");
    for (size_t i = 0; i < toc_.size(); ++i) {
      if (i == 0 || toc_[i - 1].area.level != toc_[i].area.level) {
        if (i > 0) s.append("</ul></section>\n");
        s.append("<section class=\"area\"><h2>Level " + Html(toc_[i].area.level) + "</h2><ul>");
      }
      s.append("<li><a href=\"" + Html(toc_[i].href) + "\">" + AreaTitle(toc_[i].area) + "</a> (" +
               std::to_string(toc_[i].files) + ")</li>");
    }
    s.append("</ul></section>\n</main>\n");
    PageEnd(&s);
    page_.Write(s);
    Commit();
  }

  runtime::Env* env_;
  const std::string prefix_;
  const bool per_area_;
  FailureSink fail_;
  BoardInfo board_;
  ListFile page_;
  std::vector<Toc> toc_;
  bool in_area_ = false;
  int written_ = 0;
  std::string row_;
};

// ---- JSON feed.

class JsonFeed : public ListFeed {
 public:
  JsonFeed(runtime::Env* env, std::string prefix, FailureSink fail)
      : prefix_(std::move(prefix)), fail_(std::move(fail)), out_(env) {}

  void Board(const BoardInfo& board) override {
    out_.Create(prefix_ + dispatch::kMasterJsonFile);
    std::string s = "{\"board\":{\"name\":";
    JsonString(board.name, &s);
    s.append(",\"phone\":");
    JsonString(board.phone, &s);
    s.append(",\"prepared\":\"" + IsoDate(board.today) + "\",\"records\":" +
             std::to_string(board.records) + "},\n\"areas\":[");
    out_.Write(s);
  }

  void Area(const AreaInfo& a) override {
    std::string s = areas_++ == 0 ? "\n" : "]},\n";
    s.append("{\"level\":");
    JsonString(a.level, &s);
    s.append(",\"area\":");
    JsonString(a.number, &s);
    s.append(",\"description\":");
    JsonString(a.desc, &s);
    s.append(",\"path\":");
    JsonString(a.path, &s);
    s.append(a.cd ? ",\"cd\":true" : ",\"cd\":false");
    s.append(",\"files\":[");
    out_.Write(s);
    first_file_ = true;
  }

  void File(const FileInfo& f) override {
    s_.assign(first_file_ ? "\n{\"name\":" : ",\n{\"name\":");
    first_file_ = false;
    JsonString(f.name, &s_);
    s_.append(",\"size\":");
    AppendNumber(f.size, &s_);
    s_.append(",\"date\":");
    Date(f.date);
    s_.append(",\"put_online\":");
    Date(f.putol);
    s_.append(",\"downloads\":");
    AppendNumber(f.downloads, &s_);
    s_.append(f.invisible ? ",\"invisible\":true" : ",\"invisible\":false");
    s_.append(f.offline ? ",\"offline\":true" : ",\"offline\":false");
    s_.append(",\"description\":");
    JsonString(f.desc, &s_);
    s_.append(",\"long_description\":");
    if (f.long_desc != nullptr) {
      JsonString(*f.long_desc, &s_);
    } else {
      s_.append("null");
    }
    s_.push_back('}');
    out_.Write(s_);
  }

  int Finish() override {
    out_.Write(areas_ == 0 ? "]}\n" : "]}\n]}\n");
    const std::string name = out_.name();
    const Status s = out_.Commit();
    if (name.empty()) return 0;
    if (!s.ok()) {
      fail_(name, s);
      return 0;
    }
    return 1;
  }

 private:
  void Date(runtime::Date d) {
    if (d.empty()) {
      s_.append("null");
    } else {
      s_.push_back('"');
      s_.append(IsoDate(d));
      s_.push_back('"');
    }
  }

  const std::string prefix_;
  FailureSink fail_;
  ListFile out_;
  long long areas_ = 0;
  bool first_file_ = true;
  std::string s_;
};

// Plain ASCII goes straight through, a stretch of it at a time; only the
// other bytes look at the tables (a million descriptions are mostly
// plain).
void Escape(std::string_view cp437, const std::array<bool, 256>& plain, const std::array<std::string, 256>& as,
            std::string* out) {
  const char* p = cp437.data();
  const char* const end = p + cp437.size();
  while (p < end) {
    const char* q = p;
    while (q < end && plain[static_cast<uint8_t>(*q)]) ++q;
    out->append(p, q);
    if (q == end) break;
    out->append(as[static_cast<uint8_t>(*q)]);
    p = q + 1;
  }
}

}  // namespace

void EscapeHtml(std::string_view cp437, std::string* out) {
  const ByteTables& t = Tables();
  Escape(cp437, t.html_plain, t.html, out);
}

void JsonString(std::string_view cp437, std::string* out) {
  const ByteTables& t = Tables();
  out->push_back('"');
  Escape(cp437, t.json_plain, t.json, out);
  out->push_back('"');
}

std::string IsoDate(runtime::Date d) {
  int y, m, day;
  if (!runtime::YmdFromDate(d, &y, &m, &day)) return "";
  // Years are 1 to 9999 (value.h): always four digits.
  char buf[10] = {static_cast<char>('0' + y / 1000),      static_cast<char>('0' + y / 100 % 10),
                  static_cast<char>('0' + y / 10 % 10),   static_cast<char>('0' + y % 10),
                  '-',
                  static_cast<char>('0' + m / 10),        static_cast<char>('0' + m % 10),
                  '-',
                  static_cast<char>('0' + day / 10),      static_cast<char>('0' + day % 10)};
  return std::string(buf, sizeof buf);
}

// ---- Long descriptions.

namespace {

void UpperAscii(std::string_view from, char* to) {
  for (size_t i = 0; i < from.size(); ++i) {
    const char c = from[i];
    to[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
}

// A read that follows the last block reads further ahead each time, up to
// kMaxAhead; one elsewhere in the file reads a page or so. The walk meets
// QVEXT.TXT's records in the order /ADD wrote them when an area's files
// were added in name order, and anywhere otherwise.
constexpr size_t kMinAhead = 4096;
constexpr size_t kMaxAhead = 256 * 1024;

// The index's pages: at least a page of the disk each, and no more of them
// than kMaxFences, so that their first keys take the same memory whatever
// the size of the file.
constexpr size_t kPageBytes = 4096;
constexpr size_t kMaxFences = 16384;
// Runs merged at a time: more are merged in passes.
constexpr size_t kFanIn = 64;
// Named as a list's temporary so that, should a run be killed between
// creating and removing it, the next run's start removes it.
constexpr const char* kSpillFile = "QVEXTIDX.INX.tmp";

}  // namespace

// The order of memcmp over the 12 bytes, as two numbers (the lookups and
// the sorts of a million names make many of these).
int LongTexts::CompareKeys(const char* a, const char* b) {
  static_assert(kKeyBytes == 12);
  uint64_t x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  if (x == y) {
    uint32_t u, v;
    std::memcpy(&u, a + 8, 4);
    std::memcpy(&v, b + 8, 4);
    if (u == v) return 0;
    if constexpr (std::endian::native == std::endian::little) {
      u = __builtin_bswap32(u);
      v = __builtin_bswap32(v);
    }
    return u < v ? -1 : 1;
  }
  if constexpr (std::endian::native == std::endian::little) {
    x = __builtin_bswap64(x);
    y = __builtin_bswap64(y);
  }
  return x < y ? -1 : 1;
}

bool LongTexts::KeyLess(const Entry& x, const Entry& y) { return CompareKeys(x.key, y.key) < 0; }

LongTexts::LongTexts(size_t memory_bytes)
    : run_entries_(std::max<size_t>(memory_bytes, 4 * kPageBytes) / sizeof(Entry)) {
  static_assert(sizeof(Entry) == 24 && std::is_trivially_copyable_v<Entry>);
}

LongTexts::~LongTexts() {
  if (file_ != nullptr) (void)file_->Close();
  if (spill_ != nullptr) (void)spill_->Close();
}

Status LongTexts::Load(runtime::Env* env, std::string_view name) {
  env_ = env;
  indexed_ = false;
  index_status_ = Status::OK();
  names_ = 0;
  entries_ = {};
  long_keys_.clear();
  block_len_ = 0;
  if (file_ != nullptr) {
    (void)file_->Close();
    file_.reset();
  }
  const size_t cut = name.find_last_of("\\/:");
  spill_name_ = std::string(cut == std::string_view::npos ? std::string_view() : name.substr(0, cut + 1)) + kSpillFile;
  Status s = env->OpenRandom(name, false, &file_);
  if (!s.ok()) {
    file_.reset();
    indexed_ = true;  // nothing to read
    return s.IsNotFound() ? Status::OK() : s;
  }
  return Status::OK();
}

size_t LongTexts::size() {
  (void)Index();
  return names_;
}

bool LongTexts::spilled() {
  (void)Index();
  return spill_ != nullptr;
}

Status LongTexts::Index() {
  if (indexed_) return index_status_;
  indexed_ = true;
  index_status_ = Scan(true);
  // The temporary file could not be written (a full disk, a directory not
  // ours to write in): the same index, in memory.
  if (!index_status_.ok() && spill_failed_) index_status_ = Scan(false);
  return index_status_;
}

// Sorted by name, then by place in the file; of each name only the last.
void LongTexts::SortOnePerName(std::vector<Entry>* v) {
  std::sort(v->begin(), v->end(), [](const Entry& x, const Entry& y) {
    const int c = CompareKeys(x.key, y.key);
    return c != 0 ? c < 0 : x.offset < y.offset;
  });
  size_t kept = 0;
  for (size_t i = 0; i < v->size(); ++i) {
    if (i + 1 < v->size() && CompareKeys((*v)[i].key, (*v)[i + 1].key) == 0) continue;
    (*v)[kept++] = (*v)[i];
  }
  v->resize(kept);
}

// Reads every record of the file into the index (Load's comment).
Status LongTexts::Scan(bool may_spill) {
  entries_ = {};
  long_keys_.clear();
  runs_.clear();
  fences_.clear();
  slots_.clear();
  if (spill_ != nullptr) (void)spill_->Close();
  spill_.reset();
  spill_end_ = 0;
  spill_failed_ = false;
  names_ = 0;
  // Untouched capacity costs no memory; reserved, the run never moves.
  if (may_spill) entries_.reserve(run_entries_);
  block_.resize(kMaxAhead);
  block_len_ = 0;
  uint64_t at = 0;
  Status s;
  // One line of the file, its first byte at line_at.
  auto take = [&](std::string_view l, uint64_t line_at) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // "?NAME?text"; a record marked deleted within its first 30 bytes is
    // gone.
    if (l.size() >= 2 && l[0] == '?' && l.substr(0, 30).find("&DELETE") == std::string_view::npos) {
      const size_t q = l.find('?', 1);
      if (q != std::string_view::npos) {
        std::string_view text = l.substr(q + 1);
        const size_t e = text.find_last_not_of(' ');
        text = e == std::string_view::npos ? text.substr(0, 0) : text.substr(0, e + 1);
        const Where w{line_at + q + 1, text.size()};
        const std::string_view key = l.substr(1, q - 1);
        if (key.size() <= kKeyBytes && key.find('\0') == std::string_view::npos && w.length <= UINT32_MAX) {
          if (may_spill && entries_.size() == run_entries_) s = Spill();
          Entry en{};
          UpperAscii(key, en.key);
          en.length = static_cast<uint32_t>(w.length);
          en.offset = w.offset;
          entries_.push_back(en);
        } else {
          std::string k(key.size(), ' ');
          UpperAscii(key, k.data());
          long_keys_[std::move(k)] = w;
        }
      }
    }
  };
  // Lines are taken where they lie in the block; only one that runs on
  // into the next block is put together in line.
  std::string line;
  uint64_t line_at = 0;  // where line's first byte is in the file
  for (;;) {
    size_t got = 0;
    s = file_->ReadAt(at, block_.size(), block_.data(), &got);
    if (!s.ok()) break;
    if (got == 0) break;
    const char* p = block_.data();
    const char* end = p + got;
    while (p < end && s.ok()) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (nl == nullptr) {
        if (line.empty()) line_at = at + static_cast<uint64_t>(p - block_.data());
        line.append(p, end);
        break;
      }
      if (line.empty()) {
        take(std::string_view(p, static_cast<size_t>(nl - p)), at + static_cast<uint64_t>(p - block_.data()));
      } else {
        line.append(p, nl);
        take(line, line_at);
        line.clear();
      }
      p = nl + 1;
    }
    if (!s.ok()) break;
    at += got;
  }
  if (s.ok() && !line.empty()) take(line, line_at);
  if (!s.ok()) return s;
  if (spill_ == nullptr) {
    SortOnePerName(&entries_);
    names_ = entries_.size() + long_keys_.size();
    return Status::OK();
  }
  if (!entries_.empty()) QV_RETURN_IF_ERROR(Spill());
  // From here on the run's memory holds the merges' blocks, then the
  // index's pages.
  entries_.resize(run_entries_);
  // Merged in passes of kFanIn runs until one pass takes them all.
  while (runs_.size() > kFanIn) {
    std::vector<Run> next;
    for (size_t i = 0; i < runs_.size(); i += kFanIn) {
      const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(i),
                                   runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kFanIn)));
      next.emplace_back();
      QV_RETURN_IF_ERROR(Merge(group, false, &next.back()));
    }
    runs_ = std::move(next);
  }
  QV_RETURN_IF_ERROR(Merge(runs_, true, &index_));
  runs_ = {};
  names_ = static_cast<size_t>(index_.count) + long_keys_.size();
  slots_.assign(std::max<size_t>(1, run_entries_ / per_page_), UINT64_MAX);
  return Status::OK();
}

// The run gathered so far, sorted (one entry a name) to the end of the
// temporary file, which is made at the first run.
Status LongTexts::Spill() {
  auto failed = [this](Status s) {
    spill_failed_ = true;
    return s;
  };
  if (spill_ == nullptr) {
    runtime::ScopedTempFile registered(spill_name_);
    Status s = env_->CreateRandom(spill_name_, &spill_);
    if (!s.ok()) {
      spill_.reset();
      return failed(s);
    }
    s = env_->RemoveFile(spill_name_);
    if (!s.ok()) return failed(s);
  }
  SortOnePerName(&entries_);
  const Status s = spill_->WriteAt(spill_end_, reinterpret_cast<const char*>(entries_.data()),
                                   entries_.size() * sizeof(Entry));
  if (!s.ok()) return failed(s);
  runs_.push_back(Run{spill_end_, entries_.size()});
  spill_end_ += entries_.size() * sizeof(Entry);
  entries_.clear();
  return Status::OK();
}

// Merges sorted runs into one at the end of the temporary file, one entry
// a name: of equal names the later run's (the runs follow the file). Each
// run and the output get an equal block of entries_. The last merge makes
// the index: its pages and their first keys are set.
Status LongTexts::Merge(const std::vector<Run>& in, bool last, Run* out) {
  auto failed = [this](Status s) {
    spill_failed_ = true;
    return s;
  };
  struct Input {
    Run run;
    uint64_t next = 0;  // entries of the run read
    Entry* buf = nullptr;
    size_t pos = 0, len = 0;
  };
  const size_t per_buf = run_entries_ / (in.size() + 1);
  std::vector<Input> inputs(in.size());
  uint64_t total = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    inputs[i].run = in[i];
    inputs[i].buf = entries_.data() + i * per_buf;
    total += in[i].count;
  }
  auto refill = [&](Input& x) -> Status {
    x.pos = 0;
    x.len = static_cast<size_t>(std::min<uint64_t>(per_buf, x.run.count - x.next));
    if (x.len == 0) return Status::OK();
    size_t got = 0;
    QV_RETURN_IF_ERROR(spill_->ReadAt(x.run.at + x.next * sizeof(Entry), x.len * sizeof(Entry),
                                      reinterpret_cast<char*>(x.buf), &got));
    if (got != x.len * sizeof(Entry)) return Status::IOError(spill_name_ + ": shorter than written");
    x.next += x.len;
    return Status::OK();
  };
  for (Input& x : inputs) {
    const Status s = refill(x);
    if (!s.ok()) return failed(s);
  }
  if (last) {
    per_page_ = std::max<size_t>(kPageBytes / sizeof(Entry), static_cast<size_t>((total + kMaxFences - 1) / kMaxFences));
    per_page_ = std::min(per_page_, run_entries_);
  }
  *out = Run{spill_end_, 0};
  Entry* const obuf = entries_.data() + in.size() * per_buf;
  size_t olen = 0;
  auto flush = [&]() -> Status {
    QV_RETURN_IF_ERROR(spill_->WriteAt(spill_end_, reinterpret_cast<const char*>(obuf), olen * sizeof(Entry)));
    spill_end_ += olen * sizeof(Entry);
    olen = 0;
    return Status::OK();
  };
  for (;;) {
    // The least name; among equal names the last run's entry, the others
    // passed over. A look at each of so few runs is as quick as a heap.
    Input* best = nullptr;
    for (Input& x : inputs) {
      if (x.pos < x.len && (best == nullptr || !KeyLess(best->buf[best->pos], x.buf[x.pos]))) best = &x;
    }
    if (best == nullptr) break;
    const Entry e = best->buf[best->pos];
    for (Input& x : inputs) {
      if (x.pos < x.len && CompareKeys(x.buf[x.pos].key, e.key) == 0 && ++x.pos == x.len) {
        const Status s = refill(x);
        if (!s.ok()) return failed(s);
      }
    }
    if (last && out->count % per_page_ == 0) {
      fences_.emplace_back();
      std::memcpy(fences_.back().data(), e.key, kKeyBytes);
    }
    obuf[olen++] = e;
    ++out->count;
    if (olen == per_buf) {
      const Status s = flush();
      if (!s.ok()) return failed(s);
    }
  }
  const Status s = flush();
  return s.ok() ? s : failed(s);
}

Status LongTexts::FindShort(std::string_view file_name, Where* found, bool* have) {
  *have = false;
  Entry probe{};
  UpperAscii(file_name, probe.key);
  const Entry* first = entries_.data();
  const Entry* last = first + entries_.size();
  if (spill_ != nullptr) {
    // The page whose first key is the last one not above the name; slot
    // page % slots of entries_ holds it when it was read.
    const auto f = std::upper_bound(fences_.begin(), fences_.end(), probe,
                                    [](const Entry& k, const std::array<char, kKeyBytes>& fence) {
                                      return CompareKeys(k.key, fence.data()) < 0;
                                    });
    if (f == fences_.begin()) return Status::OK();
    const uint64_t page = static_cast<uint64_t>(f - fences_.begin()) - 1;
    const size_t slot = static_cast<size_t>(page % slots_.size());
    const uint64_t start = page * per_page_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(per_page_, index_.count - start));
    first = entries_.data() + slot * per_page_;
    last = first + n;
    if (slots_[slot] != page) {
      slots_[slot] = UINT64_MAX;
      size_t got = 0;
      QV_RETURN_IF_ERROR(spill_->ReadAt(index_.at + start * sizeof(Entry), n * sizeof(Entry),
                                        reinterpret_cast<char*>(entries_.data() + slot * per_page_), &got));
      if (got != n * sizeof(Entry)) return Status::IOError(spill_name_ + ": shorter than written");
      slots_[slot] = page;
    }
  }
  const Entry* e = std::lower_bound(first, last, probe, KeyLess);
  if (e != last && CompareKeys(e->key, probe.key) == 0) {
    *found = Where{e->offset, e->length};
    *have = true;
  }
  return Status::OK();
}

Status LongTexts::Find(std::string_view file_name, const std::string** text) {
  *text = nullptr;
  QV_RETURN_IF_ERROR(Index());
  if (file_ == nullptr) return Status::OK();
  Where found;
  bool have = false;
  if (file_name.size() <= kKeyBytes && file_name.find('\0') == std::string_view::npos) {
    QV_RETURN_IF_ERROR(FindShort(file_name, &found, &have));
  }
  if (!long_keys_.empty()) {
    std::string key(file_name.size(), ' ');
    UpperAscii(file_name, key.data());
    const auto it = long_keys_.find(key);
    // A name can be in both only through a text too long for an entry:
    // the later record wins there too.
    if (it != long_keys_.end() && (!have || it->second.offset > found.offset)) {
      found = it->second;
      have = true;
    }
  }
  if (!have) return Status::OK();
  return Read(found, text);
}

Status LongTexts::Read(const Where& w, const std::string** text) {
  const bool inside = w.offset >= block_at_ && w.offset + w.length <= block_at_ + block_len_;
  if (!inside) {
    const bool onward = block_len_ > 0 && w.offset >= block_at_ && w.offset <= block_at_ + block_len_ + kMinAhead;
    ahead_ = onward ? std::min(kMaxAhead, ahead_ * 2) : kMinAhead;
    const uint64_t want = std::max<uint64_t>(ahead_, w.length);
    block_.resize(static_cast<size_t>(want));
    size_t got = 0;
    block_len_ = 0;
    const Status s = file_->ReadAt(w.offset, block_.size(), block_.data(), &got);
    if (!s.ok()) return s;
    block_at_ = w.offset;
    block_len_ = got;
    if (got < w.length) return Status::IOError(file_->name() + ": shorter than when it was read");
    // A long text is read for itself: keep the buffer a block's size.
    if (block_.size() > kMaxAhead) {
      text_.assign(block_.data(), static_cast<size_t>(w.length));
      block_.resize(kMaxAhead);
      block_.shrink_to_fit();
      block_len_ = 0;
      *text = &text_;
      return Status::OK();
    }
  }
  text_.assign(block_.data() + (w.offset - block_at_), static_cast<size_t>(w.length));
  *text = &text_;
  return Status::OK();
}

std::unique_ptr<ListFeed> NewHtmlFeed(runtime::Env* env, std::string prefix, bool per_area,
                                      FailureSink fail) {
  return std::make_unique<HtmlFeed>(env, std::move(prefix), per_area, std::move(fail));
}

std::unique_ptr<ListFeed> NewJsonFeed(runtime::Env* env, std::string prefix, FailureSink fail) {
  return std::make_unique<JsonFeed>(env, std::move(prefix), std::move(fail));
}

// ---- New files.

namespace {

// Batches merged at a time: more are merged in passes first.
constexpr size_t kNewFanIn = 64;
constexpr size_t kNewReadBytes = 4096;  // the least a batch is read by
constexpr size_t kNewWriteBytes = 64 * 1024;
// Named as a list's temporary, like kSpillFile.
constexpr const char* kNewSpillFile = "QVNEWIDX.INX.tmp";

bool Newer(runtime::Date a, runtime::Date b) { return a.jdn > b.jdn; }

void PutU32(uint32_t v, std::string* out) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

}  // namespace

NewFiles::NewFiles(int days, runtime::Date today, runtime::Env* env, std::string dir, size_t memory_bytes)
    : days_(days), today_(today), env_(env), spill_name_(std::move(dir) + kNewSpillFile), memory_bytes_(memory_bytes) {}

NewFiles::~NewFiles() {
  if (spill_ != nullptr) (void)spill_->Close();
}

bool NewFiles::Wanted(runtime::Date putol) const {
  return !putol.empty() && putol.jdn > today_.jdn - days_;
}

void NewFiles::Add(const AreaInfo& area, const FileInfo& file, std::string line) {
  Entry e;
  e.putol = file.putol;
  e.line = std::move(line);
  e.area = "Area " + area.number + "-" + area.level + ": " + area.desc;
  e.name = std::string(file.name);
  e.date = DateCell(file.date, file.offline);
  e.desc = std::string(file.desc);
  if (file.long_desc != nullptr) e.long_desc = *file.long_desc;
  e.size = file.size;
  e.offline = file.offline;
  bytes_ += sizeof(Entry) + e.line.size() + e.area.size() + e.name.size() + e.date.size() + e.desc.size() +
            e.long_desc.size();
  entries_.push_back(std::move(e));
  ++count_;
  if (bytes_ > memory_bytes_ && !spill_failed_) Spill();
}

// One entry as bytes: its length, PUTOL, SIZE, OFFLINE, then each text
// with its length.
void NewFiles::Encode(const Entry& e, std::string* out) {
  const size_t start = out->size();
  PutU32(0, out);
  out->append(reinterpret_cast<const char*>(&e.putol.jdn), sizeof e.putol.jdn);
  out->append(reinterpret_cast<const char*>(&e.size), sizeof e.size);
  out->push_back(e.offline ? 1 : 0);
  for (const std::string* t : {&e.line, &e.area, &e.name, &e.date, &e.desc, &e.long_desc}) {
    PutU32(static_cast<uint32_t>(t->size()), out);
    out->append(*t);
  }
  const auto length = static_cast<uint32_t>(out->size() - start - sizeof(uint32_t));
  std::memcpy(out->data() + start, &length, sizeof length);
}

// The files gathered so far, newest first, as a batch at the end of the
// temporary file, which is made at the first batch. When it cannot be
// written they stay in memory, and so do the files still to come.
void NewFiles::Spill() {
  runtime::Env* env = env_ != nullptr ? env_ : runtime::DefaultEnv();
  if (spill_ == nullptr) {
    runtime::ScopedTempFile registered(spill_name_);
    if (!env->CreateRandom(spill_name_, &spill_).ok()) {
      spill_.reset();
      spill_failed_ = true;
      return;
    }
    if (!env->RemoveFile(spill_name_).ok()) {
      (void)spill_->Close();
      spill_.reset();
      spill_failed_ = true;
      return;
    }
  }
  Order();
  // Written a block at a time, so the batch is not in memory twice.
  Run run{spill_end_, 0};
  std::string bytes;
  for (size_t i = 0; i < order_.size(); ++i) {
    Encode(entries_[order_[i]], &bytes);
    if (bytes.size() < kNewWriteBytes && i + 1 < order_.size()) continue;
    if (!spill_->WriteAt(run.at + run.bytes, bytes.data(), bytes.size()).ok()) {
      spill_failed_ = true;
      return;
    }
    run.bytes += bytes.size();
    bytes.clear();
  }
  runs_.push_back(run);
  spill_end_ += run.bytes;
  entries_.clear();
  order_.clear();
  bytes_ = 0;
}

// Reads a batch back an entry at a time, through a buffer of its own.
class NewFiles::Reader {
 public:
  Reader(runtime::RandomFile* file, Run run, size_t buffer) : file_(file), at_(run.at), end_(run.at + run.bytes) {
    buf_.resize(buffer);
  }

  // Decodes the next entry into e; *done at the end of the batch.
  Status Next(Entry* e, bool* done) {
    *done = false;
    if (pos_ == len_ && at_ == end_) {
      *done = true;
      return Status::OK();
    }
    QV_RETURN_IF_ERROR(Ensure(sizeof(uint32_t)));
    uint32_t length;
    std::memcpy(&length, buf_.data() + pos_, sizeof length);
    pos_ += sizeof length;
    QV_RETURN_IF_ERROR(Ensure(length));
    const char* p = buf_.data() + pos_;
    const char* const end = p + length;
    auto take = [&](void* to, size_t n) {
      if (static_cast<size_t>(end - p) < n) return false;
      std::memcpy(to, p, n);
      p += n;
      return true;
    };
    char offline = 0;
    bool ok = take(&e->putol.jdn, sizeof e->putol.jdn) && take(&e->size, sizeof e->size) && take(&offline, 1);
    e->offline = offline != 0;
    for (std::string* t : {&e->line, &e->area, &e->name, &e->date, &e->desc, &e->long_desc}) {
      uint32_t n = 0;
      ok = ok && take(&n, sizeof n) && static_cast<size_t>(end - p) >= n;
      if (!ok) break;
      t->assign(p, n);
      p += n;
    }
    if (!ok || p != end) return Status::Corruption(file_->name() + ": not as written");
    pos_ += length;
    return Status::OK();
  }

 private:
  // n bytes from pos_ in the buffer (which grows for an entry larger than
  // it).
  Status Ensure(size_t n) {
    if (len_ - pos_ >= n) return Status::OK();
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf_.size() - len_, end_ - at_));
    size_t got = 0;
    QV_RETURN_IF_ERROR(file_->ReadAt(at_, want, buf_.data() + len_, &got));
    at_ += got;
    len_ += got;
    if (len_ < n) return Status::Corruption(file_->name() + ": shorter than written");
    return Status::OK();
  }

  runtime::RandomFile* file_;
  uint64_t at_, end_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
};

// Calls each for the batches' entries (and with with_memory those still in
// memory, which came last), newest first: of one day, the earlier batch's
// first, so the order is the walk's within a day.
Status NewFiles::Merge(const std::vector<Run>& runs, bool with_memory, const Each& each) {
  // Half the memory for the blocks read (the files still in memory may
  // take the other half), and no more than a few pages a batch: a block
  // larger than that reads no faster.
  const size_t buffer = std::clamp(memory_bytes_ / 2 / (runs.size() + 1), kNewReadBytes, 16 * kNewReadBytes);
  std::vector<Reader> readers;
  std::vector<Entry> heads(runs.size());
  readers.reserve(runs.size());
  // The sources' next entries by day, newest on top; of one day the
  // earlier source's (memory, which came last, is source runs.size()).
  using Head = std::pair<int32_t, size_t>;  // day, source
  auto after = [](const Head& a, const Head& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> queue(after);
  for (size_t i = 0; i < runs.size(); ++i) {
    readers.emplace_back(spill_.get(), runs[i], buffer);
    bool done = false;
    QV_RETURN_IF_ERROR(readers[i].Next(&heads[i], &done));
    if (!done) queue.emplace(heads[i].putol.jdn, i);
  }
  size_t next_memory = 0;
  const size_t in_memory = with_memory ? order_.size() : 0;
  if (next_memory < in_memory) queue.emplace(entries_[order_[next_memory]].putol.jdn, runs.size());
  while (!queue.empty()) {
    const size_t from = queue.top().second;
    queue.pop();
    if (from == runs.size()) {
      each(entries_[order_[next_memory]]);
      if (++next_memory < in_memory) queue.emplace(entries_[order_[next_memory]].putol.jdn, from);
    } else {
      each(heads[from]);
      bool done = false;
      QV_RETURN_IF_ERROR(readers[from].Next(&heads[from], &done));
      if (!done) queue.emplace(heads[from].putol.jdn, from);
    }
  }
  return Status::OK();
}

// entries_ newest first into order_: positions, so the files themselves
// do not move.
void NewFiles::Order() {
  order_.resize(entries_.size());
  std::iota(order_.begin(), order_.end(), 0u);
  std::stable_sort(order_.begin(), order_.end(),
                   [this](uint32_t a, uint32_t b) { return Newer(entries_[a].putol, entries_[b].putol); });
}

// Every entry, newest first.
Status NewFiles::ForEach(const Each& each) {
  if (runs_.empty()) {
    for (const uint32_t i : order_) each(entries_[i]);
    return Status::OK();
  }
  return Merge(runs_, true, each);
}

std::vector<std::string> NewFilesHeading(const BoardInfo& board, int days, size_t count) {
  return {";                        Quorvel New Files Listing                     ",
          Head2(runtime::Dtoc(board.today)),
          Head3(board.name),
          Head4(board.phone),
          Centred("New in the last " + std::to_string(days) + (days == 1 ? " day: " : " days: ") +
                  std::to_string(count) + (count == 1 ? " File" : " Files")),
          std::string(kSemicolon),
          std::string(kSemicolon),
          std::string(kMasterListHead),
          std::string(kListHead2)};
}

int NewFiles::Write(runtime::Env* env, const std::string& prefix, const BoardInfo& board, bool html,
                    const FailureSink& fail) {
  Order();
  // More batches than one merge takes: merged in passes into fewer.
  Status merged;
  while (merged.ok() && runs_.size() > kNewFanIn) {
    std::vector<Run> next;
    for (size_t i = 0; i < runs_.size() && merged.ok(); i += kNewFanIn) {
      const std::vector<Run> group(runs_.begin() + static_cast<std::ptrdiff_t>(i),
                                   runs_.begin() + static_cast<std::ptrdiff_t>(std::min(runs_.size(), i + kNewFanIn)));
      Run out{spill_end_, 0};
      std::string bytes;
      auto flush = [&]() {
        if (merged.ok()) merged = spill_->WriteAt(spill_end_, bytes.data(), bytes.size());
        spill_end_ += bytes.size();
        out.bytes += bytes.size();
        bytes.clear();
      };
      const Status s = Merge(group, false, [&](const Entry& e) {
        Encode(e, &bytes);
        if (bytes.size() >= kNewWriteBytes) flush();
      });
      flush();
      if (merged.ok()) merged = s;
      next.push_back(out);
    }
    runs_ = std::move(next);
  }
  int written = 0;
  // A list whose files could not be read back is not put in place.
  auto commit = [&](ListFile* f, const Status& read) {
    const std::string name = f->name();
    const Status s = read.ok() ? f->Commit() : read;
    if (name.empty()) return;
    if (s.ok()) {
      ++written;
    } else {
      fail(name, s);
    }
  };
  ListFile text(env);
  text.Create(prefix + dispatch::kNewFilesListFile);
  for (const std::string& l : NewFilesHeading(board, days_, count_)) text.Line(l);
  Status read = merged.ok() ? ForEach([&](const Entry& e) { text.Line(e.line); }) : merged;
  commit(&text, read);
  if (!html) return written;

  ListFile page(env);
  page.Create(prefix + dispatch::kNewFilesPageFile);
  std::string s;
  PageStart(board, "new files", &s);
  s.append("<p class=\"facts\">" + std::to_string(count_) + (count_ == 1 ? " file" : " files") +
           " put on line in the last " + std::to_string(days_) + (days_ == 1 ? " day" : " days") + "</p>");
  FilterBox(&s);
  s.append("</header>\n<main>\n<section class=\"area\"><table><thead><tr><th>Put on line</th>"
           "<th>Area</th><th>Name</th><th>Size</th><th>Date</th><th>Description</th></tr></thead><tbody>\n");
  read = merged.ok() ? ForEach([&](const Entry& e) {
    s.append("<tr><td class=\"d\">" + IsoDate(e.putol) + "</td><td>" + Html(e.area) + "</td><td class=\"n\">" +
             Html(e.name) + "</td><td class=\"s\">");
    if (e.size >= 0) AppendNumber(e.size, &s);
    s.append("</td><td class=\"d\">" + e.date + "</td><td>" +
             Html(e.long_desc.empty() ? e.desc : e.long_desc) + "</td></tr>\n");
    if (s.size() > (1 << 16)) {
      page.Write(s);
      s.clear();
    }
  }) : merged;
  s.append("</tbody></table>");
  if (count_ == 0) s.append("<p>No new files.</p>");
  s.append("</section>\n</main>\n");
  PageEnd(&s);
  page.Write(s);
  commit(&page, read);
  return written;
}

}  // namespace quorvel::lists
