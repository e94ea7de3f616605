#include "cloud/curl_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace pellora::cloud {
namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY_NAME = "libcurl.4.dylib";
#else
constexpr const char* LIBRARY_NAME = "libcurl.so.4";
#endif

template <typename Function>
void resolve(void* library, Function& function, const char* name) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  if (!function) throw std::runtime_error(std::string(LIBRARY_NAME) + " lacks " + name);
}

CurlLibrary load() {
  void* library = ::dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) throw std::runtime_error(std::string("cannot load libcurl: ") + ::dlerror());
  CurlLibrary api{};
  CURLcode (*global_init)(long) = nullptr;
  resolve(library, global_init, "curl_global_init");
  resolve(library, api.easy_init, "curl_easy_init");
  resolve(library, api.easy_setopt, "curl_easy_setopt");
  resolve(library, api.easy_perform, "curl_easy_perform");
  resolve(library, api.easy_getinfo, "curl_easy_getinfo");
  resolve(library, api.easy_cleanup, "curl_easy_cleanup");
  resolve(library, api.easy_strerror, "curl_easy_strerror");
  resolve(library, api.slist_append, "curl_slist_append");
  resolve(library, api.slist_free_all, "curl_slist_free_all");
  if (const CURLcode started = global_init(CURL_GLOBAL_DEFAULT); started != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl did not start: ") + api.easy_strerror(started));
  }
  return api;
}

}  // namespace

const CurlLibrary& curl() {
  // A function-local static is initialised exactly once, even when threads race here; a failed
  // load is tried again by the next request.
  static const CurlLibrary api = load();
  return api;
}

}  // namespace pellora::cloud
