// libarchive through dlopen; see archive_library.h.
#include "scan/archive_library.h"

#include <memory>

#include "platform/shared_library.h"

namespace quorvel::scan {

namespace {

// The outcome of the single load attempt. The pointers in table lead into library, so they are
// valid only while it stays loaded.
struct Loaded {
  std::unique_ptr<runtime::SharedLibrary> library;
  ArchiveLibrary table{};
  // True only once every symbol was found; until then table may be partly filled and must not be
  // handed out.
  bool ok = false;
  std::string why;
};

// F is deduced from the table field, whose type comes from archive.h, so the cast gives each
// pointer its declared signature. On a miss *out is left alone.
template <typename F>
bool Resolve(runtime::SharedLibrary* lib, const char* name, F* out, std::string* why) {
  void* p = lib->Symbol(name, why);
  if (p == nullptr) return false;
  *out = reinterpret_cast<F>(p);
  return true;
}

// Stops at the first failure and returns with ok still false and the reason in why.
Loaded Load() {
  Loaded l;
  l.library = runtime::LoadSharedLibrary(kArchiveSoname, kArchiveSonameVariable, &l.why);
  if (l.library == nullptr) return l;
  ArchiveLibrary& t = l.table;
  runtime::SharedLibrary* lib = l.library.get();
// One name serves twice: as text for the lookup and, through the field, for the type. The hidden
// return leaves Load itself, so later symbols are not tried after a miss.
#define QV_ARCHIVE_FN(field, symbol) \
  if (!Resolve(lib, #symbol, &t.field, &l.why)) return l
  QV_ARCHIVE_FN(read_new, archive_read_new);
  QV_ARCHIVE_FN(read_free, archive_read_free);
  QV_ARCHIVE_FN(support_format_zip, archive_read_support_format_zip);
  QV_ARCHIVE_FN(support_format_7zip, archive_read_support_format_7zip);
  QV_ARCHIVE_FN(support_format_rar, archive_read_support_format_rar);
  QV_ARCHIVE_FN(support_format_rar5, archive_read_support_format_rar5);
  QV_ARCHIVE_FN(support_format_lha, archive_read_support_format_lha);
  QV_ARCHIVE_FN(support_format_cab, archive_read_support_format_cab);
  QV_ARCHIVE_FN(support_format_tar, archive_read_support_format_tar);
  QV_ARCHIVE_FN(support_filter_gzip, archive_read_support_filter_gzip);
  QV_ARCHIVE_FN(support_filter_bzip2, archive_read_support_filter_bzip2);
  QV_ARCHIVE_FN(support_filter_xz, archive_read_support_filter_xz);
  QV_ARCHIVE_FN(support_filter_lzma, archive_read_support_filter_lzma);
  QV_ARCHIVE_FN(support_filter_zstd, archive_read_support_filter_zstd);
  QV_ARCHIVE_FN(support_filter_compress, archive_read_support_filter_compress);
  QV_ARCHIVE_FN(set_error, archive_set_error);
  QV_ARCHIVE_FN(error_string, archive_error_string);
  QV_ARCHIVE_FN(set_read_callback, archive_read_set_read_callback);
  QV_ARCHIVE_FN(set_seek_callback, archive_read_set_seek_callback);
  QV_ARCHIVE_FN(set_skip_callback, archive_read_set_skip_callback);
  QV_ARCHIVE_FN(set_callback_data, archive_read_set_callback_data);
  QV_ARCHIVE_FN(open1, archive_read_open1);
  QV_ARCHIVE_FN(next_header, archive_read_next_header);
  QV_ARCHIVE_FN(read_data, archive_read_data);
  QV_ARCHIVE_FN(entry_pathname, archive_entry_pathname);
  QV_ARCHIVE_FN(entry_filetype, archive_entry_filetype);
  QV_ARCHIVE_FN(entry_size_is_set, archive_entry_size_is_set);
  QV_ARCHIVE_FN(entry_size, archive_entry_size);
  QV_ARCHIVE_FN(entry_is_encrypted, archive_entry_is_encrypted);
  QV_ARCHIVE_FN(entry_is_data_encrypted, archive_entry_is_data_encrypted);
#undef QV_ARCHIVE_FN
  l.ok = true;
  return l;
}

}  // namespace

// The first call does the loading, under the language's once-only guarantee for local statics. A
// failed load is remembered too and not tried again; *why is written only on failure.
const ArchiveLibrary* TheArchiveLibrary(std::string* why) {
  // Never unloaded: the run may end from anywhere, archives half read.
  static const Loaded* const loaded = new Loaded(Load());
  if (!loaded->ok) {
    *why = loaded->why;
    return nullptr;
  }
  return &loaded->table;
}

}  // namespace quorvel::scan
