// The setup tool: an empty catalogue set for a new installation, or a demo
// board. DIR is named as the program names files (relative to the current
// directory, or absolute); it is created when missing. A DIR that looks like
// a switch (-x, /HELP) is refused rather than taken for a directory.
//
// Nothing is overwritten: when any of the files exists already the tool
// names it and writes nothing. When a step fails, the files written before
// it are removed again, so a second run finds a clean directory.
#include "setup/setup.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "platform/env.h"
#include "setup/demo_board.h"
#include "workarea/workareas.h"

namespace quorvel::dispatch {

namespace {

constexpr int kUsageStatus = 2;

constexpr char kUsage[] =
    "usage: qvsetup DIR         creates an empty catalogue in DIR\n"
    "       qvsetup --demo DIR  creates a small demo board in DIR\n";

constexpr char kHelpTail[] =
    "DIR is created when missing; no file in it is ever overwritten.\n"
    "Exit status: 0 done, 1 failed (standard error says why), 2 invalid command line.\n"
    "       qvsetup --help, -h  this text; qvsetup --version: the version\n";

// A switch typed where the directory belongs: "-x", or "/HELP" (one
// component right under the root that does not exist, as DOS switches
// look). "/HELP/" names the directory unmistakably.
bool LooksLikeSwitch(const std::string& arg) {
  if (arg.empty()) return true;
  if (arg[0] == '-') return true;
  if (arg[0] != '/' || arg.size() < 2) return false;
  for (size_t i = 1; i < arg.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(arg[i]);
    if (!std::isalnum(c) && c != '?' && c != ':') return false;
  }
  std::error_code ec;
  return !std::filesystem::is_directory(arg, ec);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '/' || last == '\\' || last == ':' ? dir + name : dir + "/" + name;
}

struct TableDef {
  const char* table;
  std::vector<runtime::FieldSpec> fields;
};

runtime::Status Build(runtime::Env* env, const std::string& dir, std::vector<std::string>* written) {
  const TableDef tables[] = {{kCatalogTable, CatalogFields()},
                             {kAreaTable, AreaFields()},
                             {kConfigTable, ConfigFields()},
                             {kFileopTable, FileopFields()}};
  for (const TableDef& t : tables) {
    const std::string name = Join(dir, std::string(t.table) + kTableExtension);
    QV_RETURN_IF_ERROR(runtime::CreateTable(env, name, t.fields));
    written->push_back(name);
  }
  runtime::WorkAreas areas(env);
  // The settings are read from the first record of filecfg: it needs one.
  QV_RETURN_IF_ERROR(areas.Use(Join(dir, kConfigTable)));
  QV_RETURN_IF_ERROR(areas.Append());
  QV_RETURN_IF_ERROR(areas.Close());
  for (const IndexDef& ix : kAllIndexes) {
    const std::string name = Join(dir, ix.file);
    QV_RETURN_IF_ERROR(areas.Use(Join(dir, ix.table)));
    written->push_back(name);
    QV_RETURN_IF_ERROR(areas.CreateIndex(name, ix.key));
    QV_RETURN_IF_ERROR(areas.Close());
  }
  const std::string ext = Join(dir, kExtTextFile);
  std::unique_ptr<runtime::RandomFile> f;
  QV_RETURN_IF_ERROR(env->CreateRandom(ext, &f));
  written->push_back(ext);
  return f->Close();
}

int MakeEmptyCatalog(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "qvsetup: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  runtime::Env* env = runtime::DefaultEnv();
  std::vector<std::string> files;
  for (const char* t : {kCatalogTable, kAreaTable, kConfigTable, kFileopTable}) {
    files.push_back(Join(dir, std::string(t) + kTableExtension));
  }
  for (const IndexDef& ix : kAllIndexes) files.push_back(Join(dir, ix.file));
  files.push_back(Join(dir, kExtTextFile));
  for (const std::string& f : files) {
    if (env->FileExists(f)) {
      std::fprintf(stderr, "qvsetup: %s already exists; nothing was written\n", f.c_str());
      return 1;
    }
  }
  std::vector<std::string> written;
  const runtime::Status s = Build(env, dir, &written);
  if (!s.ok()) {
    for (const std::string& f : written) (void)env->RemoveFile(f);
    std::fprintf(stderr, "qvsetup: %s\n", s.ToString().c_str());
    return 1;
  }
  std::printf("qvsetup: empty catalogue created in %s\n", dir.c_str());
  return 0;
}

}  // namespace

int SetupMain(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelpTail, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("qvsetup 1.0");
    return 0;
  }
  const char* target = argc == 3 && std::strcmp(argv[1], "--demo") == 0 ? argv[2]
                       : argc == 2                                      ? argv[1]
                                                                        : nullptr;
  if (target && LooksLikeSwitch(target)) {
    std::fprintf(stderr, "qvsetup: %s looks like a switch, not a directory (write %s/ to mean one)\n",
                 target, target);
    target = nullptr;
  }
  if (!target) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  return argc == 3 ? MakeDemoBoard(target) : MakeEmptyCatalog(target);
}

}  // namespace quorvel::dispatch
