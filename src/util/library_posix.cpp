/*
 * Opens shared libraries with dlopen and looks up their symbols with dlsym, turning each failure
 * into std::runtime_error that names the library.
 */
#include "util/library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace pellora::util {

SharedLibrary::SharedLibrary(const std::string& name)
    : name_(name), handle_(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) throw std::runtime_error("cannot load " + name + ": " + ::dlerror());
}

void* SharedLibrary::find(const char* symbol) const {
  void* found = ::dlsym(handle_, symbol);
  if (!found) throw std::runtime_error(name_ + " lacks " + symbol);
  return found;
}

}  // namespace pellora::util
