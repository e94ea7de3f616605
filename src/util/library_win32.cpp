/*
 * Opens shared libraries with LoadLibraryA and looks up their symbols with GetProcAddress,
 * reporting each failure as std::runtime_error that names the library.
 */
#include "util/library.h"

#include <windows.h>

#include <stdexcept>

namespace pellora::util {

SharedLibrary::SharedLibrary(const std::string& name)
    : name_(name), handle_(::LoadLibraryA(name.c_str())) {
  if (!handle_) throw std::runtime_error("cannot load " + name);
}

void* SharedLibrary::find(const char* symbol) const {
  // GetProcAddress returns a function pointer type; it is cast to void* to match find's return
  // type.
  void* found = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), symbol));
  if (!found) throw std::runtime_error(name_ + " lacks " + symbol);
  return found;
}

}  // namespace pellora::util
