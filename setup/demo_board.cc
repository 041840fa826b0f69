// Boards from a description, and the demo board; see demo_board.h.
//
// Files go through the Env like every other file of the program; only the
// directories of a new board are made here directly, since the DOS services
// the program is built on never create one. Names are handed to the Env
// relative to the current directory, so that they mean the same host files
// whatever drive mappings are in force.
#include "setup/demo_board.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "catalog/catalog.h"
#include "platform/env.h"
#include "workarea/workareas.h"

namespace quorvel::dispatch {

namespace {

using runtime::Status;
using runtime::Value;

// The host directory as a name the Env resolves from the current directory.
std::string EnvDir(const std::string& host_dir) {
  // The error_code overloads keep a failing lookup from throwing. If no absolute path can be made,
  // the name goes back as given; if no relative one can, the absolute path is used. With /home/u
  // as current directory, /home/u/demo becomes "demo".
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(host_dir, ec);
  if (ec) return host_dir;
  std::filesystem::path rel = std::filesystem::relative(abs, ec);
  if (ec || rel.empty()) return abs.string();
  return rel.string();
}

std::string Join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

Status Put(runtime::WorkAreas& wa, const char* field, const Value& v) { return wa.Put(field, v); }

Status IndexAll(runtime::WorkAreas& wa, const std::string& dir, std::string_view table) {
  // Works on the table in use in the current work area, so the caller opens it first and passes
  // its bare name to pick the matching definitions. The first index that fails ends the loop.
  for (const IndexDef& def : kAllIndexes) {
    if (std::string_view(def.table) != table) continue;
    QV_RETURN_IF_ERROR(wa.CreateIndex(Join(dir, def.file), def.key));
  }
  return Status::OK();
}

// DOS date and time words of a local time.
uint16_t DosDate(int year, int month, int day) {
  // The year since 1980 sits above bit 9, the month in bits 5 to 8, the day in bits 0 to 4. 1
  // February 1993 gives 13 * 512 + 2 * 32 + 1 = 6721. Years before 1980 do not fit this form.
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// The hour starts at bit 11 and the minutes at bit 5; the low five bits, for seconds, stay 0.
// 12:00 gives 12 * 2048 = 24576.
uint16_t DosTime(int hour, int minute) { return static_cast<uint16_t>((hour << 11) | (minute << 5)); }

// Writes a file of exactly bytes through the Env and dates it (date 0: it
// keeps the time of writing).
Status WritePlainFile(runtime::Env* env, const std::string& name, const std::string& bytes,
                      uint16_t date = 0, uint16_t time = 0) {
  const runtime::Handle h = env->DosCreate(name, 0);
  if (h == runtime::kNoHandle) return Status::IOError(name + ": cannot be created");
  size_t done = 0;
  while (done < bytes.size()) {
    // At most 32768 bytes go out per call, and a short write just moves done on by what was taken.
    // 70000 bytes written in full pieces go as 32768, 32768 and 4464. Empty contents skip the loop
    // and leave an empty file.
    const int32_t chunk = static_cast<int32_t>(std::min<size_t>(bytes.size() - done, 32768));
    const int32_t n = env->DosWrite(h, bytes.data() + done, chunk);
    // Zero counts as failure too; otherwise a write that makes no progress would repeat forever.
    if (n <= 0) {
      env->DosClose(h);
      return Status::IOError(name + ": write failed");
    }
    done += static_cast<size_t>(n);
  }
  const bool dated = date == 0 || env->DosSetFileTime(h, date, time);
  // The date is set while the handle is still open. DosClose stands first in the condition so that
  // the file is closed even when dating it failed.
  if (!env->DosClose(h) || !dated) return Status::IOError(name + ": cannot be closed or dated");
  return Status::OK();
}

// A listed file's contents: readable text of exactly size bytes.
std::string Filler(std::string_view name, size_t size) {
  // Whole lines are added until size is reached, then the surplus is cut off. For README the line
  // has 26 bytes, so a size of 117 takes five lines, 130 bytes, and loses the last 13.
  std::string line = "Demo contents of " + std::string(name) + ".\r\n";
  std::string s;
  s.reserve(size);
  while (s.size() < size) s += line;
  s.resize(size);
  return s;
}

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string s;
  // The last line gets its CR LF as well, and an empty string becomes a blank line.
  for (std::string_view l : lines) {
    s += l;
    s += "\r\n";
  }
  return s;
}

// The size here is what is really written to disk, and it often differs from the one in the
// listing: PKZ204G.EXE has 20257 bytes but is listed with 202574. SYSOP.ZIP and NETUTIL.ZIP agree
// with their listings.
struct DemoFile {
  const char* host_dir;  // under the board
  const char* name;
  size_t size;
  int year, month, day;
};

// The files the two areas on disk list (the CD area's are never looked at).
constexpr DemoFile kDemoFiles[] = {
    {"files/uploads", "PKZ204G.EXE", 20257, 1993, 2, 1},
    {"files/uploads", "QEDIT.ZIP", 9830, 1992, 11, 20},
    {"files/uploads", "GOLF.ZIP", 5120, 1993, 7, 4},
    {"files/uploads", "SYSOP.ZIP", 1024, 1994, 1, 1},
    {"files/uploads", "README.TXT", 204, 1994, 3, 15},
    {"files/uploads", "README", 117, 1994, 3, 15},
    {"files/server", "NETUTIL.ZIP", 4096, 1995, 2, 2},
    {"files/server", "DOOM19S.ZIP", 23942, 1994, 12, 15},
};

// A zip archive of the given members, made in memory.
Status MakeZip(const std::vector<std::pair<std::string, std::string>>& members, std::string* out) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // The archive is built in this fixed buffer, so members and zip overhead together must fit in 64
  // KiB; beyond that the writing fails and an IOError is returned.
  std::vector<char> buf(64 * 1024);
  size_t used = 0;
  bool ok = archive_write_open_memory(a, buf.data(), buf.size(), &used) == ARCHIVE_OK;
  for (const auto& [name, bytes] : members) {
    if (!ok) break;
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size has to be known before the header is written, and the data that follows must be
    // exactly that long; a short write counts as failure below.
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_mtime(e, 760000000, 0);
    ok = archive_write_header(a, e) == ARCHIVE_OK &&
         archive_write_data(a, bytes.data(), bytes.size()) == static_cast<la_ssize_t>(bytes.size());
    archive_entry_free(e);
  }
  // Close is called first in the condition so that it runs after a failure too. It also writes the
  // zip directory at the end of the archive, so used holds the full length only from here on.
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  if (!ok) return Status::IOError("a demo archive cannot be made");
  out->assign(buf.data(), used);
  return Status::OK();
}

struct DemoArchive {
  const char* name;
  const char* member;  // FILE_ID.DIZ, DESC.SDI or another member
  const char* text;
};

// The archive area: descriptions that the listing grammar would take apart
// wrongly if they were written plainly, and archives without one.
const DemoArchive kDemoArchives[] = {
    {"BESTTOOL.ZIP", "FILE_ID.DIZ", "Joe's 'best' tool\r\n| bars, ! bangs and ; semicolons\r\n* stars too\r\n"},
    {"MULTI.ZIP", "FILE_ID.DIZ", "\r\n  Multi-user game - v2  \r\nfor 1/2/4 players\r\n\r\n"},
    {"TCPIP.ZIP", "FILE_ID.DIZ", "TCP/IP stack for DOS/Windows\r\n"},
    {"NEWVER.ZIP", "FILE_ID.DIZ", "v1.2 of the tool\r\n"},
    {"SDIONLY.ZIP", "DESC.SDI", "Described the other way\r\n"},
    {"NODESC.ZIP", "README.TXT", "No description inside\r\n"},
};

}  // namespace

// Creates all four tables before filling any, then takes them one at a time through the same work
// area: use, append, index, close. The first error returns at once, and what was written up to
// then stays on disk.
Status WriteBoardTables(const std::string& dir, const BoardTables& t) {
  runtime::Env* env = runtime::DefaultEnv();
  const std::string d = EnvDir(dir);
  const std::string catalog = Join(d, std::string(kCatalogTable) + kTableExtension);
  const std::string areas = Join(d, std::string(kAreaTable) + kTableExtension);
  const std::string config = Join(d, std::string(kConfigTable) + kTableExtension);
  const std::string fileop = Join(d, std::string(kFileopTable) + kTableExtension);
  QV_RETURN_IF_ERROR(runtime::CreateTable(env, catalog, CatalogFields()));
  QV_RETURN_IF_ERROR(runtime::CreateTable(env, areas, AreaFields()));
  QV_RETURN_IF_ERROR(runtime::CreateTable(env, config, ConfigFields()));
  QV_RETURN_IF_ERROR(runtime::CreateTable(env, fileop, FileopFields()));

  // A separate set of work areas, so the tables of the run itself are not disturbed.
  runtime::WorkAreas wa(env);
  wa.Select(1);
  QV_RETURN_IF_ERROR(wa.Use(catalog));
  for (const CatalogRecord& r : t.catalog) {
    QV_RETURN_IF_ERROR(wa.Append());
    QV_RETURN_IF_ERROR(Put(wa, "AREA_NO", Value(r.area_no)));
    QV_RETURN_IF_ERROR(Put(wa, "AREALVL", Value(r.level)));
    QV_RETURN_IF_ERROR(Put(wa, "FILE_NAME", Value(r.file_name)));
    QV_RETURN_IF_ERROR(Put(wa, "SIZE", Value(r.size)));
    QV_RETURN_IF_ERROR(Put(wa, "DATE", Value(r.date)));
    QV_RETURN_IF_ERROR(Put(wa, "PUTOL", Value(r.putol)));
    QV_RETURN_IF_ERROR(Put(wa, "DESCRIP", Value(r.descrip)));
    QV_RETURN_IF_ERROR(Put(wa, "INVISIBLE", Value(r.invisible)));
    // CatalogRecord has no last access date of its own; the file's date serves for both fields.
    QV_RETURN_IF_ERROR(Put(wa, "LAST_ACC", Value(r.date)));
    QV_RETURN_IF_ERROR(Put(wa, "XEND", Value(r.xend)));
    QV_RETURN_IF_ERROR(Put(wa, "NO_DLDS", Value(r.no_dlds)));
  }
  // Indexes are made while the table is still in use and after its records are in, so that they
  // cover every record given.
  QV_RETURN_IF_ERROR(IndexAll(wa, d, kCatalogTable));
  QV_RETURN_IF_ERROR(wa.Close());

  QV_RETURN_IF_ERROR(wa.Use(areas));
  for (const AreaRecord& r : t.areas) {
    QV_RETURN_IF_ERROR(wa.Append());
    QV_RETURN_IF_ERROR(Put(wa, "FARAREA", Value(r.farea)));
    QV_RETURN_IF_ERROR(Put(wa, "AREALVL", Value(r.level)));
    QV_RETURN_IF_ERROR(Put(wa, "DIRNAME", Value(r.dirname)));
    QV_RETURN_IF_ERROR(Put(wa, "FARPATH", Value(r.farpath)));
    QV_RETURN_IF_ERROR(Put(wa, "FARDESC", Value(r.fardesc)));
    QV_RETURN_IF_ERROR(Put(wa, "CD", Value(r.cd)));
    QV_RETURN_IF_ERROR(Put(wa, "CDSERVER", Value(r.cdserver)));
    QV_RETURN_IF_ERROR(Put(wa, "TRUEDRV", Value(r.truedrv)));
  }
  QV_RETURN_IF_ERROR(IndexAll(wa, d, kAreaTable));
  QV_RETURN_IF_ERROR(wa.Close());

  QV_RETURN_IF_ERROR(wa.Use(config));
  // Without a configuration record the table still exists, only empty. No indexes are built for
  // this table in either case.
  if (t.config_record) {
    QV_RETURN_IF_ERROR(wa.Append());
    QV_RETURN_IF_ERROR(Put(wa, "QPATH", Value(t.qpath)));
    QV_RETURN_IF_ERROR(Put(wa, "SYSNAME", Value(t.sysname)));
    QV_RETURN_IF_ERROR(Put(wa, "SYSPHONE", Value(t.sysphone)));
  }
  QV_RETURN_IF_ERROR(wa.Close());

  QV_RETURN_IF_ERROR(wa.Use(fileop));
  // This table gets no records, but its indexes are made all the same. CloseAll then closes it,
  // and a failure in closing becomes the result of the whole call.
  QV_RETURN_IF_ERROR(IndexAll(wa, d, kFileopTable));
  return wa.CloseAll();
}

int MakeDemoBoard(const std::string& dir) {
  runtime::Env* env = runtime::DefaultEnv();
  std::error_code ec;
  for (const char* sub : {"dirs", "files/uploads", "files/server", "files/archives"}) {
    // Directories that exist already are no error here, and missing parents such as "files" are
    // made on the way.
    std::filesystem::create_directories(std::filesystem::path(dir) / sub, ec);
    if (ec) {
      std::fprintf(stderr, "qvsetup: %s/%s: %s\n", dir.c_str(), sub, ec.message().c_str());
      return 1;
    }
  }
  const std::string d = EnvDir(dir);
  // WriteBoardTables replaces existing tables, so this check is what protects a board already in
  // the directory. Either the catalogue table or the extension text file is enough to refuse.
  if (env->FileExists(Join(d, std::string(kCatalogTable) + kTableExtension)) ||
      env->FileExists(Join(d, kExtTextFile))) {
    std::fprintf(stderr, "qvsetup: %s already holds a board; nothing written\n", dir.c_str());
    return 1;
  }

  BoardTables t;
  t.qpath = "C:\\QUORVEL\\";
  t.sysname = "The Quorvel Demo Board";
  t.sysphone = "+1 555 0100";
  t.areas = {
      {"001", "01", "C:\\DIRS\\UPLOADS.DIR", "C:\\FILES\\UPLOADS\\", "Uploads from the callers", false,
       false, ""},
      {"002", "01", "C:\\DIRS\\GAMESCD.DIR", "D:\\GAMES\\", "Games CD, volume 3", true, false, ""},
      {"003", "02", "C:\\DIRS\\SERVER.DIR", "E:\\FILES\\SERVER\\", "Files on the CD server", false, true,
       "C"},
      // No DIR file yet: /SCAN writes it from the archives in the area.
      {"004", "02", "C:\\DIRS\\ARCHIVES.DIR", "C:\\FILES\\ARCHIVES\\", "Archives with descriptions", false,
       false, ""},
  };

  // The entries mix both date styles, a name with its full path, and a file that is not made on
  // disk (MISSING.ZIP). A change here may need a matching one in kDemoFiles.
  const std::string uploads = Lines({
      "; Uploads from the callers, checked by the sysop",
      "PKZ204G.EXE   202574  02-01-93  PKWARE compression utilities",
      "| Self-extracting archive: run it in an empty directory.",
      "; a comment between continuation lines is passed over",
      "!> Holds PKZIP, PKUNZIP and PKSFX with their manuals.",
      "QEDIT.ZIP      98304  11/20/92  QEdit Advanced - fast text editor",
      "C:\\FILES\\UPLOADS\\GOLF.ZIP  51200  07-04-93  Golf demo with three holes",
      "*SYSOP.ZIP      1024  01-01-94  Sysop tools, hidden from the lists",
      "! Left out of the file lists.",
      "MISSING.ZIP      100  01-01-94  Listed but not on disk",
      "| This line is dropped with its entry.",
      "README.TXT      2048  03-15-94  v1.0 Read this first",
      "README          2048  03-15-94  Taken for README.TXT: already catalogued",
  });
  // None of these files is created for the D: paths, so size and date can only come from the text.
  const std::string games = Lines({
      "; Games CD, volume 3: sizes and dates come from this listing",
      "DOOM19S.ZIP  2394245  12-15-94  DOOM shareware v1.9",
      "|  Episode one: Knee-Deep in the Dead",
      "WOLF3D.ZIP   1048576  05/05/92  Wolfenstein 3D shareware",
      "",
      "| After a blank line this text is dropped.",
      "D:\\GAMES\\ARCADE\\PACMAN.ZIP  65536  1-10-90  Arcade classic",
  });
  // The first line continues an entry that stands in another listing, so its effect depends on the
  // areas being read in order: after the games list it belongs to PACMAN.ZIP. DOOM19S.ZIP is in
  // both lists to give a duplicate.
  const std::string server = Lines({
      "!> Pac-Man for VGA: continues the last file of the DIR file before.",
      "; Files reached through the CD server",
      "NETUTIL.ZIP   4096  02-02-95  Network utilities for the board",
      "DOOM19S.ZIP  2394245  12-15-94  Listed here too: a duplicate",
  });

  // From here s carries the first failure: each later step runs only while s is ok, so one message
  // at the end reports the step that failed.
  Status s = WriteBoardTables(dir, t);
  if (s.ok()) s = WritePlainFile(env, Join(d, "dirs/UPLOADS.DIR"), uploads);
  if (s.ok()) s = WritePlainFile(env, Join(d, "dirs/GAMESCD.DIR"), games);
  if (s.ok()) s = WritePlainFile(env, Join(d, "dirs/SERVER.DIR"), server);
  if (s.ok()) s = WritePlainFile(env, Join(d, kExtTextFile), "");
  for (const DemoFile& f : kDemoFiles) {
    if (!s.ok()) break;
    s = WritePlainFile(env, Join(d, std::string(f.host_dir) + "/" + f.name), Filler(f.name, f.size),
                       DosDate(f.year, f.month, f.day), DosTime(12, 0));
  }
  for (const DemoArchive& a : kDemoArchives) {
    if (!s.ok()) break;
    std::string zip;
    // The second member gives every archive something besides its description, and for NODESC.ZIP
    // neither member is a description. Its 3000 bytes stay far below MakeZip's buffer.
    s = MakeZip({{a.member, a.text}, {"PROGRAM.EXE", Filler(a.name, 3000)}}, &zip);
    if (s.ok()) {
      s = WritePlainFile(env, Join(d, std::string("files/archives/") + a.name), zip, DosDate(1996, 4, 1),
                         DosTime(12, 0));
    }
  }
  // Not an archive at all, though named like one.
  if (s.ok()) {
    // 700 bytes of plain filler text under a .ZIP name give a file that cannot be opened as a zip
    // archive.
    s = WritePlainFile(env, Join(d, "files/archives/BROKEN.ZIP"), Filler("BROKEN.ZIP", 700), DosDate(1996, 4, 2),
                       DosTime(12, 0));
  }
  if (!s.ok()) {
    std::fprintf(stderr, "qvsetup: %s\n", s.ToString().c_str());
    return 1;
  }

  // The printed path is absolute and freed of "." and ".." parts, so the command below works from
  // whatever directory it is typed in.
  const std::string abs = std::filesystem::absolute(dir, ec).lexically_normal().string();
  std::printf("Demo board written to %s\n", abs.c_str());
  std::printf("Its areas name their files on drive C:, so run the commands there with\n");
  std::printf("  cd %s && QUORVEL_DRIVE_C=%s quorvel /ADD\n", abs.c_str(), abs.c_str());
  return 0;
}

}  // namespace quorvel::dispatch
