// libarchive, loaded when /SCAN first reads an archive rather than at every
// start of the program: with its chain of dependencies it is most of what
// the dynamic loader does before main, and no other command reads archives.
//
// The functions the description reader calls, looked up once by name in
// the library's runtime name (the ABI that archive.h describes), and called
// through this table.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace quorvel::scan {

// The runtime name of the library whose header we build against.
inline constexpr const char* kArchiveSoname = "libarchive.so.13";
// Set, names another library to load in its place (tests name one that
// does not exist).
inline constexpr const char* kArchiveSonameVariable = "QUORVEL_LIBARCHIVE";

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_format_zip) support_format_zip;
  decltype(&::archive_read_support_format_7zip) support_format_7zip;
  decltype(&::archive_read_support_format_rar) support_format_rar;
  decltype(&::archive_read_support_format_rar5) support_format_rar5;
  decltype(&::archive_read_support_format_lha) support_format_lha;
  decltype(&::archive_read_support_format_cab) support_format_cab;
  decltype(&::archive_read_support_format_tar) support_format_tar;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip;
  decltype(&::archive_read_support_filter_bzip2) support_filter_bzip2;
  decltype(&::archive_read_support_filter_xz) support_filter_xz;
  decltype(&::archive_read_support_filter_lzma) support_filter_lzma;
  decltype(&::archive_read_support_filter_zstd) support_filter_zstd;
  decltype(&::archive_read_support_filter_compress) support_filter_compress;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_read_set_read_callback) set_read_callback;
  decltype(&::archive_read_set_seek_callback) set_seek_callback;
  decltype(&::archive_read_set_skip_callback) set_skip_callback;
  decltype(&::archive_read_set_callback_data) set_callback_data;
  decltype(&::archive_read_open1) open1;
  decltype(&::archive_read_next_header) next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_size_is_set) entry_size_is_set;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_is_encrypted) entry_is_encrypted;
  decltype(&::archive_entry_is_data_encrypted) entry_is_data_encrypted;
};

// The library, loaded at the first call and kept to the end of the run;
// nullptr when it cannot be loaded or lacks one of the functions, with
// *why saying so (the same answer at every call).
const ArchiveLibrary* TheArchiveLibrary(std::string* why);

}  // namespace quorvel::scan
