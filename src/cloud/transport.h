#pragma once

// One HTTP exchange over libcurl, internal to the cloud client.

#include <string>
#include <vector>

#include "cloud/cloud.h"

namespace pellora::cloud {

struct Exchange {
  std::string method;
  std::string url;
  // The request body; none when null.
  const std::string* body = nullptr;
  // "Name: value" lines, sent in this order.
  std::vector<std::string> headers;
  // Bounds the connection and every single wait for data.
  Seconds timeout{0};
  // The service's base URL, for the failure messages.
  std::string base;
};

struct Answer {
  long status = 0;
  std::string body;
};

// Sends the request once, following redirects, and reads the whole answer. Throws CloudError
// "offline" when the service cannot be reached or the request cannot be sent, "timeout" when
// the service stays silent longer than the time-out, Interrupted on Ctrl-C on the main thread,
// and std::runtime_error when the connection breaks while the answer is read or the answer is
// larger than MAX_ANSWER_BYTES.
Answer perform(const Exchange& exchange);

}  // namespace pellora::cloud
