// A shared library loaded while the program runs (dlopen), for a dependency
// that only one command needs: the others do not pay for mapping and
// relocating it, and its dependencies, at every start.
#pragma once

#include <memory>
#include <string>

namespace quorvel::runtime {

class SharedLibrary {
 public:
  virtual ~SharedLibrary() = default;
  // The address of the named function or object; nullptr, with *error
  // saying why, when the library does not have it.
  virtual void* Symbol(const char* name, std::string* error) = 0;
};

// Loads the library by its runtime name ("libx.so.1"), found as the dynamic
// loader finds libraries. When the environment variable override_var is set
// to a non-empty value, that name is loaded in its place (tests name one
// that does not exist); a name with a "/" in it is refused. nullptr, with *error saying why (the loader's own
// words), when it cannot be loaded. The library stays loaded until the
// object is destroyed.
std::unique_ptr<SharedLibrary> LoadSharedLibrary(const std::string& soname, const char* override_var,
                                                 std::string* error);

}  // namespace quorvel::runtime
