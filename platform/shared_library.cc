// Run-time loading of shared libraries over dlopen; see shared_library.h.
#include "platform/shared_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace quorvel::runtime {

namespace {

std::string LoaderError(const std::string& fallback) {
  const char* e = ::dlerror();
  return e != nullptr ? std::string(e) : fallback;
}

class DlLibrary : public SharedLibrary {
 public:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  ~DlLibrary() override { ::dlclose(handle_); }
  DlLibrary(const DlLibrary&) = delete;
  DlLibrary& operator=(const DlLibrary&) = delete;

  void* Symbol(const char* name, std::string* error) override {
    ::dlerror();  // a null symbol is only an error when dlerror says so
    void* p = ::dlsym(handle_, name);
    if (p == nullptr) {
      *error = LoaderError(std::string(name) + ": not found");
      return nullptr;
    }
    return p;
  }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& soname, const char* override_var,
                                                 std::string* error) {
  std::string name = soname;
  if (override_var != nullptr) {
    const char* v = std::getenv(override_var);
    if (v != nullptr && *v != '\0') name = v;
  }
  // Only a library name, searched where the loader searches for the
  // program's own libraries: a path from the environment would let it
  // name code from anywhere.
  if (name.find('/') != std::string::npos) {
    *error = name + ": cannot be loaded: a library name is taken, not a path";
    return nullptr;
  }
  // RTLD_LOCAL: its symbols serve only the lookups through Symbol.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    *error = LoaderError(name + ": cannot be loaded");
    return nullptr;
  }
  return std::make_unique<DlLibrary>(h);
}

}  // namespace quorvel::runtime
