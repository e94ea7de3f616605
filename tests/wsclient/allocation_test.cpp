// A hostile server cannot make one message cost more memory than the largest message allowed.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "peers.h"
#include "wsclient/wsclient.h"

namespace {

// The largest single allocation made by a thread while it watches.
thread_local bool watching = false;
thread_local std::size_t largest = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (watching && size > largest) largest = size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}

namespace pellora::wsclient {
namespace {

using testing::frame;
using testing::RawConnection;
using testing::RawPeer;

constexpr std::size_t max_message = 1 << 20;

// The size of the largest allocation made while reading one message sent as `fragments`.
std::size_t largest_allocation(int fragments, std::size_t fragment_size, std::string* received) {
  RawPeer peer([&](RawConnection& connection) {
    std::string bytes = connection.accept_answer();
    for (int index = 0; index < fragments; ++index) {
      bytes += frame(index == 0 ? OP_TEXT : OP_CONT, std::string(fragment_size, 'f'),
                     index == fragments - 1);
    }
    connection.send(bytes);
  });
  WebSocket socket(peer.url(), {}, std::chrono::duration<double>(20.0), max_message);
  socket.connect();
  largest = 0;
  watching = true;
  try {
    *received = socket.recv_text();
  } catch (const ConnectionClosed& error) {
    *received = error.what();
  }
  watching = false;
  return largest;
}

TEST(WebSocketMemory, FragmentsUpToTheLimitTakeNoMoreThanTheLimit) {
  std::string received;
  // 1000 fragments of 1048 bytes: doubling would pass the limit on the way.
  EXPECT_LE(largest_allocation(1000, 1048, &received), max_message + 1);
  EXPECT_EQ(received.size(), 1048000u);
}

TEST(WebSocketMemory, OneFrameOfExactlyTheLimit) {
  std::string received;
  EXPECT_LE(largest_allocation(1, max_message, &received), max_message + 1);
  EXPECT_EQ(received.size(), max_message);
}

TEST(WebSocketMemory, FragmentsOverTheLimitEndTheConnection) {
  std::string received;
  EXPECT_LE(largest_allocation(2, max_message / 2 + 1, &received), max_message + 1);
  EXPECT_EQ(received, "websocket closed (1009) message too big");
}

}  // namespace
}  // namespace pellora::wsclient
