// Directory listing; see dir_list.h.
#include "platform/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

namespace quorvel::runtime {

// Maps the name to a host path, then keeps an entry by its directory type first and by what stat
// finds second; *out is appended to, never cleared.
bool ListDirectoryFiles(Env* env, std::string_view dos_dir, std::vector<DirFile>* out) {
  std::string host;
  if (!env->MapPath(dos_dir.empty() ? std::string_view(".") : dos_dir, &host)) return false;
  DIR* d = ::opendir(host.c_str());
  if (d == nullptr) return false;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    // Some file systems report DT_UNKNOWN, so the stat below decides for those and for links.
    if (e->d_type != DT_REG && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
    struct stat st;
    // Flags 0 follow links: a dangling one fails here and is skipped.
    if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    DirFile f;
    f.name = e->d_name;
    f.size = static_cast<int64_t>(st.st_size);
    const time_t t = st.st_mtime;
    struct tm tm;
    // If the conversion fails, the file is still listed, dated 0/0/0.
    if (::localtime_r(&t, &tm) != nullptr) {
      f.year = tm.tm_year + 1900;
      f.month = tm.tm_mon + 1;
      f.day = tm.tm_mday;
    }
    out->push_back(std::move(f));
  }
  ::closedir(d);
  return true;
}

}  // namespace quorvel::runtime
