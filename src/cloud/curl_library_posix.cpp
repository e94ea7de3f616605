#include "cloud/curl_library.h"

#include <stdexcept>
#include <string>

#include "util/library.h"

namespace pellora::cloud {
namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY_NAME = "libcurl.4.dylib";
#else
constexpr const char* LIBRARY_NAME = "libcurl.so.4";
#endif

CurlLibrary load() {
  const util::SharedLibrary library(LIBRARY_NAME);
  CurlLibrary api{};
  CURLcode (*global_init)(long) = nullptr;
  library.resolve(global_init, "curl_global_init");
  library.resolve(api.easy_init, "curl_easy_init");
  library.resolve(api.easy_setopt, "curl_easy_setopt");
  library.resolve(api.easy_perform, "curl_easy_perform");
  library.resolve(api.easy_getinfo, "curl_easy_getinfo");
  library.resolve(api.easy_cleanup, "curl_easy_cleanup");
  library.resolve(api.easy_strerror, "curl_easy_strerror");
  library.resolve(api.slist_append, "curl_slist_append");
  library.resolve(api.slist_free_all, "curl_slist_free_all");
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
