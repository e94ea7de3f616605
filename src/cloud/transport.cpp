/*
 * Runs one HTTP exchange over the lazily loaded libcurl. perform builds an easy handle and a
 * header list, and configure ties the options and the four callbacks to a Transfer on perform's
 * stack; easy_perform then drives the exchange on the calling thread. The callbacks collect the
 * body, note when bytes last moved and record why they cut a transfer short. After a failed
 * perform, fail reads those flags and throws Interrupted, a CloudError "timeout" or "offline", or
 * std::runtime_error. libcurl's own clock bounds only the connection; on_progress times any
 * silence after the request starts against the same time-out.
 */
#include "cloud/transport.h"

#include "cloud/curl_library.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "util/error.h"
#include "util/interrupt.h"
#include "util/log.h"

namespace pellora::cloud {
namespace {

using Clock = std::chrono::steady_clock;

// The deleters free through the loaded library, so a handle or list made before a throw is still
// released.
struct EasyCleanup {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

// What the callbacks learn while one exchange runs.
struct Transfer {
  // The longest silence allowed once the request has started; perform copies the exchange's
  // time-out here, so with 180 s a chat fails only after 180 s with no byte moving either way.
  Clock::duration idle_limit{};
  // on_request_start resets this, so time spent connecting never counts against idle_limit.
  Clock::time_point last_activity = Clock::now();
  // The totals seen at the last progress call; a change in either counts as activity.
  curl_off_t received = 0;
  curl_off_t sent = 0;
  // A connection stands and the request is going out; from here silence counts as "timeout".
  bool request_started = false;
  // These three flags are set just before a callback aborts the transfer. libcurl then reports
  // only a generic callback error, so fail checks them first.
  bool timed_out = false;
  bool interrupted = false;
  bool too_large = false;
  std::string body;
};

// Every callback gets back the Transfer pointer that set_callbacks stored as its *DATA option.
Transfer& transfer_of(void* user) {
  return *static_cast<Transfer*>(user);
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = transfer_of(user);
  const size_t length = size * count;
  // The limit is checked before appending, so the body never grows past MAX_ANSWER_BYTES.
  // Returning 0 instead of length makes libcurl abort with a write error. With 16 bytes left, a
  // 17-byte chunk is refused whole.
  if (transfer.body.size() + length > MAX_ANSWER_BYTES) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, length);
  transfer.last_activity = Clock::now();
  return length;
}

// Headers are dropped; each one only refreshes last_activity, so a slow run of headers is not
// taken for silence.
size_t on_header(char*, size_t size, size_t count, void* user) {
  transfer_of(user).last_activity = Clock::now();
  return size * count;
}

// libcurl calls this once a connection stands, just before the request goes out. From here silence
// may time out, and a failure no longer counts as "offline" by default.
int on_request_start(void* user, char*, char*, int, int) {
  Transfer& transfer = transfer_of(user);
  transfer.request_started = true;
  transfer.last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Called about once a second even while nothing moves: the place to notice Ctrl-C and silence.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
  Transfer& transfer = transfer_of(user);
  // The interrupt is checked before the idle test, so Ctrl-C wins over a time-out in the same
  // call; a non-zero return aborts the transfer.
  if (util::interrupt_pending()) {
    transfer.interrupted = true;
    return 1;
  }
  const auto now = Clock::now();
  // Example: idle_limit 30 s and no byte since t=0. The call at about t=31 s sets timed_out.
  // Before request_started, silence is left to the connect time-out.
  if (received != transfer.received || sent != transfer.sent) {
    transfer.received = received;
    transfer.sent = sent;
    transfer.last_activity = now;
  } else if (transfer.request_started && now - transfer.last_activity > transfer.idle_limit) {
    transfer.timed_out = true;
    return 1;
  }
  return 0;
}

// Failures that mean the request never reached the service.
bool is_unreachable(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only the connection is bounded by libcurl's own clock
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Every option goes through here, so a refused option throws while the handle is set up, before
// any request is sent. The template passes each value with its own type (long, pointer or
// function) to the variadic setopt.
template <typename Value>
void set(CURL* handle, CURLoption option, Value value) {
  const CURLcode result = curl().easy_setopt(handle, option, value);
  if (result != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl refused an option: ") +
                             curl().easy_strerror(result));
  }
}

// The list is built in the exchange's order. Until HeaderList owns it, a failed append must free
// the partial list by hand before throwing.
HeaderList header_list(const Exchange& exchange) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* longer = curl().slist_append(list, line.c_str());
    if (!longer) {
      curl().slist_free_all(list);
      throw std::bad_alloc();
    }
    list = longer;
  };
  for (const std::string& line : exchange.headers) add(line);
  // A bare "Name:" keeps libcurl from adding a header of its own.
  add("Expect:");
  // A request without a body also sends an empty Content-Type, so libcurl labels nothing; this
  // covers a bodyless POST, which libcurl would otherwise mark as form data.
  if (!exchange.body) add("Content-Type:");
  return HeaderList(list);
}

// The certificate authorities: the system's, or those named by SSL_CERT_FILE / SSL_CERT_DIR,
// which libcurl does not read by itself.
void set_trust(CURL* handle) {
  set(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  set(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A variable that is set but empty counts as unset, leaving libcurl's built-in store in use.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    set(handle, CURLOPT_CAINFO, file);
  }
  if (const char* folder = std::getenv("SSL_CERT_DIR"); folder && *folder) {
    set(handle, CURLOPT_CAPATH, folder);
  }
}

// A body turns the request into a POST with exactly those bytes. libcurl keeps the pointer, not a
// copy, so the body must outlive easy_perform. A bodyless POST sends zero bytes; anything else
// starts as a GET.
void set_method(CURL* handle, const Exchange& exchange) {
  if (exchange.body) {
    set(handle, CURLOPT_POSTFIELDS, exchange.body->data());
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body->size()));
  } else if (exchange.method == "POST") {
    set(handle, CURLOPT_POSTFIELDS, "");
    set(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    set(handle, CURLOPT_HTTPGET, 1L);
  }
  // Other verbs, such as DELETE, keep the body setup chosen above and only replace the method
  // word.
  if (exchange.method != "GET" && exchange.method != "POST") {
    set(handle, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  }
}

// All four callbacks share one Transfer. NOPROGRESS must be 0, or the progress callback, and with
// it the Ctrl-C and idle checks, never runs.
void set_callbacks(CURL* handle, Transfer& transfer) {
  set(handle, CURLOPT_WRITEFUNCTION, on_body);
  set(handle, CURLOPT_WRITEDATA, &transfer);
  set(handle, CURLOPT_HEADERFUNCTION, on_header);
  set(handle, CURLOPT_HEADERDATA, &transfer);
  set(handle, CURLOPT_PREREQFUNCTION, on_request_start);
  set(handle, CURLOPT_PREREQDATA, &transfer);
  set(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
  set(handle, CURLOPT_XFERINFODATA, &transfer);
  set(handle, CURLOPT_NOPROGRESS, 0L);
}

// error_text must stay valid until easy_perform returns. Redirects are followed up to 10 times,
// over http and https only. FORBID_REUSE gives each request a fresh connection. MAXFILESIZE lets
// libcurl refuse an answer whose announced size is too large before reading it.
void configure(CURL* handle, const Exchange& exchange, curl_slist* headers, Transfer& transfer,
               char* error_text) {
  set(handle, CURLOPT_ERRORBUFFER, error_text);
  set(handle, CURLOPT_URL, exchange.url.c_str());
  set(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(handle, CURLOPT_FOLLOWLOCATION, 1L);
  set(handle, CURLOPT_MAXREDIRS, 10L);
  set(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(handle, CURLOPT_FORBID_REUSE, 1L);
  // Signals stay with the program: several threads make requests at once.
  set(handle, CURLOPT_NOSIGNAL, 1L);
  set(handle, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(exchange.timeout).count()));
  set(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER_BYTES));
  set(handle, CURLOPT_HTTPHEADER, headers);
  set_trust(handle);
  set_method(handle, exchange);
  set_callbacks(handle, transfer);
}

// The order matters: an interrupt, then a time-out, then an oversized answer, because each one
// reaches here under libcurl's generic abort code.
[[noreturn]] void fail(CURLcode code, const Transfer& transfer, const Exchange& exchange,
                       const char* error_text) {
  if (transfer.interrupted) {
    util::take_interrupt();
    throw Interrupted();
  }
  if (transfer.timed_out) {
    throw CloudError(0, "timeout", exchange.base + " did not answer in time");
  }
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    throw std::runtime_error(exchange.base + " sent an answer larger than " +
                             std::to_string(MAX_ANSWER_BYTES) + " bytes");
  }
  // libcurl's detailed text is preferred. The buffer starts empty, so a still-empty buffer means
  // no detail was written.
  const std::string reason = *error_text ? error_text : curl().easy_strerror(code);
  // If on_request_start never ran, nothing was sent, so any code counts as "offline". A
  // CURLE_RECV_ERROR before that point is "offline"; after it, the answer "broke off".
  if (is_unreachable(code) || !transfer.request_started) {
    throw CloudError(0, "offline", "Cannot reach " + exchange.base + ": " + reason);
  }
  throw std::runtime_error("the answer of " + exchange.base + " broke off: " + reason);
}

}  // namespace

// Each call makes and frees its own handle and connection, so concurrent calls share nothing but
// the loaded library.
Answer perform(const Exchange& exchange) {
  EasyHandle handle(curl().easy_init());
  if (!handle) throw std::runtime_error("libcurl could not make a request");
  HeaderList headers = header_list(exchange);
  Transfer transfer;
  // The one time-out bounds both the connection, through CONNECTTIMEOUT, and each silence after
  // the request starts.
  transfer.idle_limit = std::chrono::duration_cast<Clock::duration>(exchange.timeout);
  char error_text[CURL_ERROR_SIZE] = "";
  configure(handle.get(), exchange, headers.get(), transfer, error_text);

  util::app_log().debug("cloud: {} {}", exchange.method, exchange.url);
  const CURLcode code = curl().easy_perform(handle.get());
  if (code != CURLE_OK) {
    util::app_log().debug("cloud: {} {} failed: {}", exchange.method, exchange.url,
                          curl().easy_strerror(code));
    fail(code, transfer, exchange, error_text);
  }
  Answer answer;
  // Any HTTP status counts as success here: a 404 comes back with its body for the caller to
  // judge.
  curl().easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(transfer.body);
  util::app_log().debug("cloud: {} {} answered {} ({} bytes)", exchange.method, exchange.url,
                        answer.status, answer.body.size());
  return answer;
}

}  // namespace pellora::cloud
