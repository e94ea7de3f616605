#pragma once

// Real WebSocket peers on 127.0.0.1 for the client's tests: Boost.Beast's server side (plain or
// TLS), and a raw TCP peer that writes exactly the bytes a case needs.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_server.h"

namespace pellora::wsclient::testing {

// A frame as it went over the wire, payload unmasked.
struct WireFrame {
  bool fin = true;
  int opcode = 0;
  std::string payload;
  bool masked = false;
  bool operator==(const WireFrame&) const = default;
};

// Frames from the client's side of the stream (after its request); a trailing partial frame is
// left out.
std::vector<WireFrame> parse_frames(std::string_view bytes);

// A server frame: FIN unless `fin` is false, the shortest length form, unmasked unless a mask is
// given. `first_byte_extra` is ORed into the first byte (reserved bits).
std::string frame(int opcode, std::string_view payload, bool fin = true,
                  std::uint8_t first_byte_extra = 0, const std::uint8_t* mask = nullptr);
// A frame header alone with the 64-bit length form, whatever the length.
std::string long_header(int opcode, std::uint64_t length, bool fin = true);

// ---- Boost.Beast's server side

struct UpgradeRequest {
  std::string server_name;  // SNI of a TLS connection
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
};

// One accepted WebSocket connection, server side.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  // The next whole message; throws boost::system::system_error once the connection is closed.
  virtual std::string read() = 0;
  virtual void write(std::string_view payload, bool binary = false) = 0;
  // One frame of a text message; the message ends with the frame whose `fin` is true.
  virtual void write_fragment(std::string_view payload, bool fin) = 0;
  virtual void ping(std::string_view payload) = 0;
  // Sends a close frame and waits for the client's answer.
  virtual void close(int code, std::string_view reason) = 0;
  // The code of the close frame the client sent (0 when it sent no code or none yet).
  virtual int client_close_code() = 0;

  UpgradeRequest request;
  std::vector<std::string> pongs;  // payloads of the client's pongs, seen while reading
};

class BeastServer {
 public:
  using Handler = std::function<void(ServerSide&)>;

  explicit BeastServer(Handler handler);
  BeastServer(Handler handler, const pellora::testing::TestCertificates& certificates);
  ~BeastServer();
  BeastServer(const BeastServer&) = delete;
  BeastServer& operator=(const BeastServer&) = delete;

  // "ws://127.0.0.1:PORT{path}" ("wss://" with certificates).
  std::string url(std::string_view path = "/") const;
  // Until every connection accepted so far has ended its handler.
  void wait_handlers();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Echoes every message back as text until the client closes.
void echo(ServerSide& side);

// ---- Raw TCP peer

class RawConnection {
 public:
  explicit RawConnection(int fd) : fd_(fd) {}

  const std::string& request() const { return request_; }
  // The 101 answer with the right Sec-WebSocket-Accept for the client's key.
  std::string accept_answer() const;

  // Errors are ignored: the client may have gone on purpose.
  void send(std::string_view bytes);
  // One byte per TCP segment, so the client's reads see one byte at a time.
  void drip(std::string_view bytes);
  // Ends the connection with a TCP reset.
  void reset();
  // No more bytes from this side.
  void end();
  // Bytes the client sent that are waiting to be read.
  std::size_t unread() const;

 private:
  friend class RawPeer;
  int fd_;
  std::string request_;
  bool reset_ = false;
};

// Serves one connection on 127.0.0.1: reads the client's request, runs the script, then
// collects whatever the client sends until it closes the connection.
class RawPeer {
 public:
  using Script = std::function<void(RawConnection&)>;

  explicit RawPeer(Script script);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(std::string_view path = "/") const;
  // Waits until the client has closed the connection, then the bytes it sent after its request.
  const std::string& client_bytes();
  std::vector<WireFrame> client_frames() { return parse_frames(client_bytes()); }
  const std::string& request();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace pellora::wsclient::testing
