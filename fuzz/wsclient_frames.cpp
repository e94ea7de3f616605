// The frame reader on arbitrary bytes, as if a server sent them right after its 101 answer. The
// first input byte picks how many bytes each receive hands out, so frames straddle reads.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "wsclient/connection.h"
#include "wsclient/wsclient.h"

namespace {

using pellora::wsclient::ConnectionClosed;
using pellora::wsclient::DecodeError;
using pellora::wsclient::WebSocket;

constexpr std::size_t MAX_MESSAGE = 4096;

class FuzzInput final : public pellora::wsclient::detail::Connection {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}

  std::size_t receive(char* out, std::size_t size) override {
    if (shut_down_) return 0;
    const std::size_t count = std::min({size, piece_, size_ - offset_});
    std::memcpy(out, data_ + offset_, count);
    offset_ += count;
    return count;
  }
  // Pongs and close frames go nowhere.
  void send(std::string_view, std::optional<std::chrono::milliseconds>) override {}
  void end_time_limit() override {}
  void shut_down() noexcept override { shut_down_ = true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t offset_ = 0;
  bool shut_down_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 == 0 ? SIZE_MAX : data[0] % 16;
  WebSocket socket("ws://fuzz.invalid/", {}, std::chrono::duration<double>(1.0), MAX_MESSAGE);
  pellora::wsclient::detail::Seam::open(socket,
                                        std::make_shared<FuzzInput>(data + 1, size - 1, piece), {});
  for (;;) {
    try {
      // A binary message's invalid bytes become U+FFFD, at most three bytes for one.
      if (socket.recv_text().size() > 3 * MAX_MESSAGE) __builtin_trap();
    } catch (const DecodeError&) {
      continue;
    } catch (const ConnectionClosed&) {
      return 0;
    }
  }
}
