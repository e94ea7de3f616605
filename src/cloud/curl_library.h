#pragma once

// libcurl, loaded on the first request rather than when the program starts: its dependencies
// are most of the start-up cost, and commands that send nothing (--version, status before the
// sign-in) should not pay for it.

#include <curl/curl.h>

namespace pellora::cloud {

struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// The library, loaded and initialised once, whichever thread asks first. Throws
// std::runtime_error when it is missing or does not start.
const CurlLibrary& curl();

}  // namespace pellora::cloud
