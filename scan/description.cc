// Archive descriptions through libarchive (loaded at the first archive,
// scan/archive_library.h); see description.h.
//
// Only formats and filters that libarchive reads by itself are enabled: the
// "all" shortcuts would also take mtree manifests (which name files on this
// disk) and filters that run outside programs.
#include "scan/description.h"

#include <algorithm>
#include <array>
#include <memory>

#include "basics/ascii.h"
#include "scan/archive_library.h"

namespace quorvel::scan {

namespace {

using runtime::AsciiEqualIgnoreCase;
using runtime::AsciiUpperInPlace;
using Clock = std::chrono::steady_clock;

// The most one ReadCb call fetches, and so the most by which a read can overshoot the byte bound.
constexpr size_t kBlock = 16 * 1024;
// Entries looked at before the search gives up on finding a description.
constexpr int kMaxEntries = 100000;


// The upper-case text after the last dot: "a.b.zip" gives "ZIP", while a name with no dot or a
// final dot gives "".
std::string Extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  AsciiUpperInPlace(&ext);
  return ext;
}

// The archive file as libarchive's client: reads, seeks and skips counted
// against the bounds.
struct Source {
  const ArchiveLibrary* lib = nullptr;
  std::unique_ptr<runtime::RandomFile> file;
  // Fixed after opening; SeekCb and SkipCb keep pos from moving beyond it.
  uint64_t size = 0;
  // Offset of the next read. All three callbacks move it, so it has to agree with what they report
  // to libarchive.
  uint64_t pos = 0;
  // Bytes really read. Only ReadCb adds to it; seeks and skips cost nothing here, but a block read
  // twice counts twice.
  int64_t taken = 0;
  int64_t max_bytes = 0;
  Clock::time_point deadline;
  // Never reset once set. It lets the caller tell a stop at the bound from damage, since
  // libarchive reports both as errors.
  bool limit_hit = false;
  // ReadCb lends this block to libarchive, and the next read overwrites it.
  std::array<char, kBlock> buf;
};

// Checked before the work, and a total equal to the bound still passes. With max_bytes 100000, six
// full blocks make 98304, so a seventh is read and brings 114688; the call after that is refused.
bool OverLimit(archive* a, Source* s) {
  if (s->taken > s->max_bytes || Clock::now() > s->deadline) {
    s->limit_hit = true;
    s->lib->set_error(a, -1, "bound on reading reached");
    return true;
  }
  return false;
}

// A count of 0 tells libarchive that the file has ended; -1 is an error, with its text set
// beforehand.
la_ssize_t ReadCb(archive* a, void* client, const void** out) {
  Source* s = static_cast<Source*>(client);
  if (OverLimit(a, s)) return -1;
  size_t got = 0;
  if (!s->file->ReadAt(s->pos, s->buf.size(), s->buf.data(), &got).ok()) {
    s->lib->set_error(a, -1, "read error");
    return -1;
  }
  s->pos += got;
  s->taken += static_cast<int64_t>(got);
  *out = s->buf.data();
  return static_cast<la_ssize_t>(got);
}

// Any whence other than SEEK_CUR or SEEK_END counts from the start. With size 1000, SEEK_END and
// -22 lands on 978, and SEEK_END and +50 is held at 1000. A target before the start fails and
// leaves pos unchanged.
la_int64_t SeekCb(archive* a, void* client, la_int64_t offset, int whence) {
  Source* s = static_cast<Source*>(client);
  if (OverLimit(a, s)) return ARCHIVE_FATAL;
  int64_t base = 0;
  if (whence == SEEK_CUR) base = static_cast<int64_t>(s->pos);
  if (whence == SEEK_END) base = static_cast<int64_t>(s->size);
  const int64_t to = base + offset;
  if (to < 0) return ARCHIVE_FATAL;
  s->pos = static_cast<uint64_t>(std::min<int64_t>(to, static_cast<int64_t>(s->size)));
  return static_cast<la_int64_t>(s->pos);
}

// May skip less than asked and returns the true distance: at pos 900 of 1000, a request for 300
// moves 100. At the bound it returns 0 instead of an error, with limit_hit already set.
la_int64_t SkipCb(archive* a, void* client, la_int64_t request) {
  Source* s = static_cast<Source*>(client);
  if (OverLimit(a, s) || request < 0) return 0;
  const uint64_t left = s->size - std::min(s->pos, s->size);
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(request), left);
  s->pos += n;
  return static_cast<la_int64_t>(n);
}

// Which filters this libarchive decodes itself (those it would hand to an
// outside program are left out), found once.
struct Filters {
  bool gzip = false, bzip2 = false, xz = false, lzma = false, zstd = false, compress = false;
};

// The first call's answers serve all later ones, which fits because TheArchiveLibrary hands out
// one table for the whole run.
const Filters& BuiltinFilters(const ArchiveLibrary& lib) {
  static const Filters f = [&lib] {
    Filters r;
    // Adding a filter returns ARCHIVE_OK only when libarchive decodes it itself; a fallback to an
    // outside program gives a warning. Each probe uses a throwaway reader, so a rejected filter
    // never stays on a reader that opens a file.
    const auto probe = [&lib](int (*add)(archive*)) {
      archive* a = lib.read_new();
      const bool ok = add(a) == ARCHIVE_OK;
      lib.read_free(a);
      return ok;
    };
    r.gzip = probe(lib.support_filter_gzip);
    r.bzip2 = probe(lib.support_filter_bzip2);
    r.xz = probe(lib.support_filter_xz);
    r.lzma = probe(lib.support_filter_lzma);
    r.zstd = probe(lib.support_filter_zstd);
    r.compress = probe(lib.support_filter_compress);
    return r;
  }();
  return f;
}

// The caller owns the reader and must release it with read_free. Callbacks and their data are
// still to be set before it is opened.
archive* NewReader(const ArchiveLibrary& lib) {
  archive* a = lib.read_new();
  lib.support_format_zip(a);
  lib.support_format_7zip(a);
  lib.support_format_rar(a);
  lib.support_format_rar5(a);
  lib.support_format_lha(a);
  lib.support_format_cab(a);
  lib.support_format_tar(a);
  const Filters& f = BuiltinFilters(lib);
  if (f.gzip) lib.support_filter_gzip(a);
  if (f.bzip2) lib.support_filter_bzip2(a);
  if (f.xz) lib.support_filter_xz(a);
  if (f.lzma) lib.support_filter_lzma(a);
  if (f.zstd) lib.support_filter_zstd(a);
  if (f.compress) lib.support_filter_compress(a);
  return a;
}

// Absolute, on a drive, or climbing with "..".
bool Unsafe(std::string_view path) {
  // An empty name has no first character to test and points nowhere, so it passes.
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  size_t start = 0;
  // Compares whole components, split at either kind of slash: "a/../b" and "a\.." are caught,
  // "a..b" is not. The <= lets the last component be tested even when it is empty.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The name when the entry sits at the top of the archive ("./" allowed), else "".
std::string_view TopName(std::string_view path) {
  while (path.starts_with("./") || path.starts_with(".\\")) path.remove_prefix(2);
  // "./FILE_ID.DIZ" has become "FILE_ID.DIZ" by now, while "DOCS/FILE_ID.DIZ" gives "", which
  // matches neither description name.
  if (path.find_first_of("/\\") != std::string_view::npos) return {};
  return path;
}

// Reads the current entry's data, at most kMaxDescriptionBytes.
DizStatus ReadEntry(const ArchiveLibrary& lib, archive* a, archive_entry* e, std::string* out) {
  if (lib.entry_is_data_encrypted(e)) return DizStatus::kEncrypted;
  // A declared size allows refusal before any data is read. It may be absent or wrong, so the loop
  // below counts the real bytes as well.
  if (lib.entry_size_is_set(e) && lib.entry_size(e) > kMaxDescriptionBytes)
    return DizStatus::kTooLarge;
  out->clear();
  char buf[8192];
  for (;;) {
    const la_ssize_t n = lib.read_data(a, buf, sizeof buf);
    if (n == 0) return DizStatus::kFound;
    // Encryption may show only when reading fails, so the entry is asked again before the failure
    // is called damage.
    if (n < 0) return lib.entry_is_encrypted(e) ? DizStatus::kEncrypted : DizStatus::kDamaged;
    if (out->size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxDescriptionBytes)) {
      out->clear();
      return DizStatus::kTooLarge;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// Judges by the name alone, without opening the file. EXE is listed for self-extracting archives;
// ReadArchiveDescription sorts out the ordinary programs.
bool LooksLikeArchive(std::string_view name) {
  static constexpr std::string_view kExtensions[] = {"ZIP", "LZH", "LHA", "RAR", "7Z", "CAB",
                                                     "TAR", "TGZ", "TBZ", "TXZ", "EXE"};
  const std::string ext = Extension(name);
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// Walks the entries in archive order. A readable FILE_ID.DIZ at the top ends the search at once; a
// DESC.SDI is only remembered, because a FILE_ID.DIZ may still follow.
DizResult ReadArchiveDescription(runtime::Env* env, std::string_view dos_name, const ReadLimits& limits) {
  DizResult result;
  const ArchiveLibrary* lib = TheArchiveLibrary(&result.detail);
  if (lib == nullptr) {
    result.status = DizStatus::kNoLibrary;
    return result;
  }
  const bool self_extractor = Extension(dos_name) == "EXE";
  // Libarchive keeps this address as its callback data, so the object must stay in place until the
  // reader is freed.
  auto src = std::make_unique<Source>();
  if (!env->OpenRandom(dos_name, false, &src->file).ok() || !src->file->Size(&src->size).ok()) {
    result.status = DizStatus::kDamaged;
    result.detail = "cannot be opened";
    return result;
  }
  // These must be set before open1, which already runs the callbacks: OverLimit uses lib, the byte
  // bound and the deadline.
  src->lib = lib;
  src->max_bytes = limits.max_bytes;
  src->deadline = Clock::now() + limits.max_time;

  archive* a = NewReader(*lib);
  // Frees the reader on every return path. Being declared after src, it is destroyed first, so the
  // callback data outlives the reader.
  struct Free {
    const ArchiveLibrary* lib;
    archive* a;
    ~Free() { lib->read_free(a); }
  } free_archive{lib, a};
  lib->set_read_callback(a, ReadCb);
  lib->set_seek_callback(a, SeekCb);
  lib->set_skip_callback(a, SkipCb);
  lib->set_callback_data(a, src.get());

  // Copies the message while the reader still exists, since the text belongs to it. A limit hit
  // overrides the status passed in.
  const auto failed = [&](DizStatus status) {
    const char* msg = lib->error_string(a);
    result.status = src->limit_hit ? DizStatus::kLimit : status;
    result.detail = msg != nullptr ? msg : "";
    return result;
  };
  if (lib->open1(a) != ARCHIVE_OK) {
    if (src->limit_hit) return failed(DizStatus::kLimit);
    if (self_extractor) return result;  // an ordinary program
    result.detail = "not an archive this program reads";
    result.status = DizStatus::kDamaged;
    return result;
  }

  // The DESC.SDI met before any FILE_ID.DIZ, kept in case none follows.
  bool have_sdi = false;
  DizStatus sdi_status = DizStatus::kNone;
  std::string sdi;
  for (int n = 0; n < kMaxEntries; ++n) {
    archive_entry* e = nullptr;
    const int r = lib->next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN mean the header is unusable; an entry with a mere warning is still
    // looked at.
    if (r < ARCHIVE_WARN) {
      // An EXE can pass open1 and fail only at its first header; it too counts as an ordinary
      // program, not a damaged archive.
      if (n == 0 && self_extractor && !src->limit_hit) return result;
      if (have_sdi) break;
      return failed(DizStatus::kDamaged);
    }
    // Many small headers can come out of one block already read, without a callback, so the time
    // is checked here as well.
    if (Clock::now() > src->deadline) {
      src->limit_hit = true;
      if (have_sdi) break;
      return failed(DizStatus::kLimit);
    }
    const char* path = lib->entry_pathname(e);
    if (path == nullptr) continue;
    // Comes before the file type test, so directories and links with such names are noted too. The
    // walk goes on, since nothing is written to disk under these names.
    if (Unsafe(path)) result.unsafe_names = true;
    if (lib->entry_filetype(e) != AE_IFREG) continue;
    const std::string_view top = TopName(path);
    if (AsciiEqualIgnoreCase(top, "FILE_ID.DIZ")) {
      const DizStatus s = ReadEntry(*lib, a, e, &result.bytes);
      // With no DESC.SDI in hand, whatever happened to this entry is the answer. With one, an
      // encrypted or oversized FILE_ID.DIZ falls back to it just as a damaged one does.
      if (s == DizStatus::kFound || !have_sdi) {
        if (s == DizStatus::kDamaged) return failed(s);
        result.status = src->limit_hit ? DizStatus::kLimit : s;
        if (result.status != DizStatus::kFound) result.bytes.clear();
        return result;
      }
      break;  // a damaged FILE_ID.DIZ: the DESC.SDI read before stands in
    }
    // Only the first DESC.SDI is read, even if that fails; later ones are passed over.
    if (!have_sdi && AsciiEqualIgnoreCase(top, "DESC.SDI")) {
      have_sdi = true;
      sdi_status = ReadEntry(*lib, a, e, &sdi);
      if (src->limit_hit) sdi_status = DizStatus::kLimit;
    }
  }
  if (have_sdi) {
    result.status = sdi_status;
    if (sdi_status == DizStatus::kFound) result.bytes = std::move(sdi);
    return result;
  }
  result.status = DizStatus::kNone;
  return result;
}

// Turns raw bytes into lines bounded in number and width. For example "\n  A\tB \r\n\n" gives the
// single line "A B": the leading blank line is never stored, the tab becomes a space, the CR is
// dropped and the trailing blank line is removed.
std::vector<std::string> CleanDescription(std::string_view bytes) {
  // Text after a DOS end-of-file mark is not part of it.
  const size_t eof = bytes.find('\x1a');
  if (eof != std::string_view::npos) bytes = bytes.substr(0, eof);
  std::vector<std::string> lines;
  std::string line;
  const auto finish = [&] {
    const size_t b = line.find_first_not_of(' ');
    std::string t = b == std::string::npos ? std::string() : line.substr(b);
    if (t.size() > kMaxDescriptionWidth) t.resize(kMaxDescriptionWidth);
    // On a line of blanks the search gives npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    t.erase(t.find_last_not_of(' ') + 1);
    // Blank lines are kept only after some text, so leading ones do not use up the line allowance.
    if (!t.empty() || !lines.empty()) lines.push_back(std::move(t));
    line.clear();
  };
  for (size_t i = 0; i < bytes.size() && lines.size() < kMaxDescriptionLines; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == '\n') {
      finish();
    } else if (c == '\t') {
      line += ' ';
    } else if (c >= 0x20 && c != 0x7f) {
      line += static_cast<char>(c);
    }
  }
  // The last line may lack a newline and still has to be stored.
  if (!line.empty() && lines.size() < kMaxDescriptionLines) finish();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Returns "" when there is nothing to report, as for kFound or kNone without unsafe names. Unsafe
// names are reported even beside a good description, and follow any other trouble after "; ".
std::string DescribeTrouble(const DizResult& r) {
  std::string s;
  switch (r.status) {
    case DizStatus::kDamaged:
      s = "damaged or not readable";
      if (!r.detail.empty()) s += " (" + r.detail + ")";
      break;
    case DizStatus::kEncrypted:
      s = "description is encrypted";
      break;
    case DizStatus::kTooLarge:
      s = "description larger than 64 KB";
      break;
    case DizStatus::kLimit:
      s = "reading stopped at the bound on bytes or time";
      break;
    case DizStatus::kNoLibrary:
      s = "libarchive could not be loaded: " + r.detail;
      break;
    default:
      break;
  }
  if (r.unsafe_names) {
    if (!s.empty()) s += "; ";
    s += "holds names outside the archive (nothing extracted)";
  }
  return s;
}

}  // namespace quorvel::scan
