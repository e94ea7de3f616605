// The client against Boost.Beast's server side, over ws and over wss.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "support/http_server.h"
#include "wsclient/wsclient.h"

namespace pellora::wsclient {
namespace {

using testing::BeastServer;
using testing::ServerSide;

// The parameter picks the transport: false runs over ws, true over wss with test certificates.
class OverBeast : public ::testing::TestWithParam<bool> {
 protected:
  bool tls() const { return GetParam(); }

  std::unique_ptr<BeastServer> serve(BeastServer::Handler handler) {
    if (!tls()) return std::make_unique<BeastServer>(std::move(handler));
    // The certificates live in the fixture for the server's lifetime. SSL_CERT_FILE points the
    // client's default verification at the test CA, and TearDown removes it so later tests are not
    // affected.
    certificates_.emplace();
    ::setenv("SSL_CERT_FILE", certificates_->ca_file().c_str(), 1);
    return std::make_unique<BeastServer>(std::move(handler), *certificates_);
  }

  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

 private:
  std::optional<pellora::testing::TestCertificates> certificates_;
};

// Letters cycle through 'a' to 'w', so a shifted or misplaced chunk changes the text and the
// comparison fails.
std::string text_of_size(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t index = 0; index < size; ++index) {
    text[index] = static_cast<char>('a' + index % 23);
  }
  return text;
}

TEST_P(OverBeast, EchoOfEveryLengthFormAndTheRequestBeastSaw) {
  testing::UpgradeRequest request;
  auto server = serve([&](ServerSide& side) {
    request = side.request;
    testing::echo(side);
  });
  {
    WebSocket socket(server->url("/hub?device=pc-1"),
                     {{"Authorization", "Bearer k"}, {"X-A", "1"}});
    socket.connect();
    // The sizes straddle each length-form boundary: 125/126 between the short and 16-bit forms,
    // 65535/65536 between the 16-bit and 64-bit forms. 16 MiB stays under the server's 64 MiB
    // limit.
    for (std::size_t size : {0, 1, 125, 126, 65535, 65536, (1 << 18) + 3, 16 << 20}) {
      const std::string text = text_of_size(size);
      socket.send_text(text);
      EXPECT_EQ(socket.recv_text(), text) << "size " << size;
    }
    const std::string multibyte = "Grüße, мир, 日本 🙂";
    socket.send_text(multibyte);
    EXPECT_EQ(socket.recv_text(), multibyte);
    socket.close();
  }
  // request is written on the handler's thread, so it is only read after that thread has been
  // joined.
  server->wait_handlers();
  EXPECT_EQ(request.target, "/hub?device=pc-1");
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Authorization", "X-A"}));
}

// A ping arrives between two fragments of one text message; the client must reassemble "Hello" and
// answer the ping. pongs is copied after read, because pongs are recorded during reads.
TEST_P(OverBeast, PingBetweenFragments) {
  std::vector<std::string> pongs;
  std::string reply;
  auto server = serve([&](ServerSide& side) {
    side.write_fragment("Hel", false);
    side.ping("between");
    side.write_fragment("lo", true);
    reply = side.read();
    pongs = side.pongs;
  });
  {
    WebSocket socket(server->url());
    socket.connect();
    EXPECT_EQ(socket.recv_text(), "Hello");
    socket.send_text("thanks");
  }
  server->wait_handlers();
  EXPECT_EQ(reply, "thanks");
  EXPECT_EQ(pongs, std::vector<std::string>{"between"});
}

TEST_P(OverBeast, ServerCloseIsAnsweredWithItsCode) {
  int answered = 0;
  auto server = serve([&](ServerSide& side) {
    try {
      side.close(4001, "bye");
    } catch (const std::exception&) {
      // The client does not wait for the end of TLS; Beast's teardown may find it gone.
    }
    // Read after close returns, or after its exception, to check that the client echoed the
    // server's code 4001.
    answered = side.client_close_code();
  });
  {
    WebSocket socket(server->url());
    socket.connect();
    try {
      socket.recv_text();
      ADD_FAILURE() << "no close";
    } catch (const ConnectionClosed& error) {
      EXPECT_EQ(error.close_code(), 4001);
      EXPECT_EQ(error.reason(), "bye");
      EXPECT_STREQ(error.what(), "websocket closed (4001) bye");
    }
    EXPECT_TRUE(socket.closed());
  }
  server->wait_handlers();
  EXPECT_EQ(answered, 4001);
}

TEST_P(OverBeast, CloseFromAnotherThreadWakesTheBlockedReader) {
  int server_saw = 0;
  auto server = serve([&](ServerSide& side) {
    try {
      side.read();
    } catch (const std::exception&) {
      server_saw = side.client_close_code();
    }
  });
  WebSocket socket(server->url());
  socket.connect();
  std::optional<int> reader_code;
  std::thread reader([&] {
    try {
      socket.recv_text();
    } catch (const ConnectionClosed& error) {
      reader_code = error.close_code();
    }
  });
  // Time for the reader to block; should it not have, it gets ConnectionClosed all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Closing from the main thread must wake the reader blocked in recv_text. Both 1000 and 1006 are
  // accepted as the reader's code, while the server must see exactly 1000.
  socket.close(1000, "bye");
  reader.join();
  ASSERT_TRUE(reader_code);
  EXPECT_TRUE(*reader_code == 1006 || *reader_code == 1000) << *reader_code;
  server->wait_handlers();
  EXPECT_EQ(server_saw, 1000);
}

// Four threads send 100 messages each, and every tenth message is 300000 bytes. Because echo keeps
// order, each sender's indexes must arrive one by one, and any interleaving of frames would break
// the parsed index or the size.
TEST_P(OverBeast, ConcurrentSendersNeverInterleave) {
  auto server = serve(testing::echo);
  WebSocket socket(server->url());
  socket.connect();
  constexpr int senders = 4;
  constexpr int per_sender = 100;
  std::vector<std::thread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&socket, sender] {
      for (int index = 0; index < per_sender; ++index) {
        // Some messages are large enough to need several writes.
        const std::size_t size = index % 10 == 0 ? 300000 : 20;
        socket.send_text(std::to_string(sender) + ":" + std::to_string(index) + ":" +
                         std::string(size, 'x'));
      }
    });
  }
  std::map<int, int> next_index;
  for (int received = 0; received < senders * per_sender; ++received) {
    const std::string message = socket.recv_text();
    const std::size_t first = message.find(':');
    const std::size_t second = message.find(':', first + 1);
    const int sender = std::stoi(message.substr(0, first));
    const int index = std::stoi(message.substr(first + 1, second - first - 1));
    EXPECT_EQ(index, next_index[sender]++);
    EXPECT_EQ(message.size() - second - 1, index % 10 == 0 ? 300000u : 20u);
  }
  for (std::thread& thread : threads) thread.join();
  socket.close();
}

// Names the two instances "ws" and "wss" after the parameter.
INSTANTIATE_TEST_SUITE_P(WsAndWss, OverBeast, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "wss" : "ws";
                         });

}  // namespace
}  // namespace pellora::wsclient
