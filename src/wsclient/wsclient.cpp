#include "wsclient/wsclient.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "util/ids.h"
#include "util/memory.h"
#include "util/text.h"
#include "wsclient/connection.h"
#include "wsclient/handshake.h"

namespace pellora::wsclient {

namespace detail {
struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  std::uint64_t length = 0;
  bool masked = false;
  std::uint8_t mask[4] = {};
};
}  // namespace detail

using detail::Connection;
using detail::FrameHeader;

namespace {

// Every receive asks for at least this much; the buffer also holds the few header bytes left
// from the previous receive.
constexpr std::size_t RECEIVE_SIZE = 65536;
constexpr std::size_t MAX_FRAME_HEADER = 14;
constexpr std::size_t RECEIVE_BUFFER = RECEIVE_SIZE + MAX_FRAME_HEADER;
constexpr std::size_t MAX_CLOSE_REASON = 120;
// How long a close frame waits for the socket, and for a writer stuck on a peer that does not
// read; after that the frame is given up and shutting the socket down frees the writer.
constexpr std::chrono::milliseconds CLOSE_WAIT{2000};

// Polls rather than using a timed mutex: thread sanitizers see plain try_lock, not timed locks.
bool lock_within(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!lock.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string closed_message(int code, const std::string& reason) {
  return std::string(util::trim("websocket closed (" + std::to_string(code) + ") " + reason));
}

void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

std::uint64_t read_big_endian(const char* bytes, int count) {
  std::uint64_t value = 0;
  for (int index = 0; index < count; ++index) {
    value = (value << 8) | static_cast<std::uint8_t>(bytes[index]);
  }
  return value;
}

// Bytes of payload masked and sent at a time; a multiple of 4 keeps the mask in step.
constexpr std::size_t SEND_CHUNK = 256 * 1024;

// FIN, the opcode, the length in its shortest form and the mask.
std::string frame_header(int opcode, std::size_t size, const std::uint8_t mask[4]) {
  std::string header;
  header.reserve(MAX_FRAME_HEADER);
  header.push_back(static_cast<char>(0x80 | opcode));
  if (size < 126) {
    header.push_back(static_cast<char>(0x80 | size));
  } else if (size < 65536) {
    header.push_back(static_cast<char>(0xfe));
    append_big_endian(header, size, 2);
  } else {
    header.push_back(static_cast<char>(0xff));
    append_big_endian(header, size, 8);
  }
  header.append(reinterpret_cast<const char*>(mask), 4);
  return header;
}

// Sends one frame with a fresh mask. The payload is masked through a buffer of at most
// SEND_CHUNK bytes, so a message of megabytes is never copied whole.
void send_masked(Connection& sock, int opcode, std::string_view payload,
                 std::optional<std::chrono::milliseconds> limit) {
  std::uint8_t mask[4];
  util::secure_random(mask, sizeof mask);
  std::string buffer = frame_header(opcode, payload.size(), mask);
  buffer.reserve(buffer.size() + std::min(payload.size(), SEND_CHUNK));
  std::size_t offset = 0;
  do {
    const std::string_view chunk = payload.substr(offset, SEND_CHUNK);
    const std::size_t start = buffer.size();
    buffer.append(chunk);
    mask_fast(buffer.data() + start, chunk.size(), mask);
    sock.send(buffer, limit);
    buffer.clear();
    offset += chunk.size();
  } while (offset < payload.size());
}

std::string close_payload(int code, std::string_view reason) {
  std::string payload;
  append_big_endian(payload, static_cast<std::uint16_t>(code), 2);
  payload.append(reason.substr(0, MAX_CLOSE_REASON));
  return payload;
}

// Grows the message's storage for `needed` bytes: doubling, but never beyond the largest
// message, so one message never takes more than max_message bytes.
void reserve_for(std::string& message, std::size_t needed, std::size_t max_message) {
  if (needed <= message.capacity()) return;
  const std::size_t target = std::min(std::max(needed, 2 * message.capacity()), max_message);
  // A fresh string gets exactly what it reserves; growing in place may round up past the limit.
  std::string grown;
  grown.reserve(target);
  grown.append(message);
  message.swap(grown);
}

std::string decoded(std::string message, bool binary) {
  if (util::is_valid_utf8(message)) return message;
  if (binary) return util::valid_utf8(message);
  throw DecodeError("invalid UTF-8 in a text message");
}

}  // namespace

ConnectionClosed::ConnectionClosed(int close_code, std::string reason)
    : Error(std::to_string(close_code), closed_message(close_code, reason)),
      close_code_(close_code),
      reason_(std::move(reason)) {}

void mask_fast(char* payload, std::size_t size, const std::uint8_t mask[4]) {
  std::uint8_t pattern[8];
  std::memcpy(pattern, mask, 4);
  std::memcpy(pattern + 4, mask, 4);
  std::uint64_t word_mask;
  std::memcpy(&word_mask, pattern, sizeof word_mask);
  std::size_t offset = 0;
  for (; offset + 8 <= size; offset += 8) {
    std::uint64_t word;
    std::memcpy(&word, payload + offset, sizeof word);
    word ^= word_mask;
    std::memcpy(payload + offset, &word, sizeof word);
  }
  for (; offset < size; ++offset)
    payload[offset] = static_cast<char>(payload[offset] ^ mask[offset % 4]);
}

WebSocket::WebSocket(std::string url, Headers headers, std::chrono::duration<double> timeout,
                     std::size_t max_message)
    : url_(std::move(url)),
      headers_(std::move(headers)),
      timeout_(timeout),
      max_message_(max_message) {}

WebSocket::~WebSocket() {
  release();
}

void WebSocket::connect() {
  const Endpoint endpoint = parse_url(url_);
  std::shared_ptr<Connection> sock = detail::open_connection(endpoint, timeout_);
  const std::string key = new_key();
  sock->send(handshake_request(endpoint, headers_, key), std::nullopt);

  std::string answer;
  std::size_t blank_line = std::string::npos;
  char chunk[4096];
  while (blank_line == std::string::npos) {
    const std::size_t received = sock->receive(chunk, sizeof chunk);
    if (received == 0) throw ConnectionClosed(1006, "closed during handshake");
    const std::size_t searched = answer.size() < 3 ? 0 : answer.size() - 3;
    answer.append(chunk, received);
    if (answer.size() > MAX_HANDSHAKE_ANSWER) throw ConnectionClosed(1002, "handshake too long");
    blank_line = answer.find("\r\n\r\n", searched);
  }
  check_answer(std::string_view(answer).substr(0, blank_line), key);
  sock->end_time_limit();
  open(std::move(sock), answer.substr(blank_line + 4));
}

void WebSocket::open(std::shared_ptr<Connection> connection, std::string leftover) {
  buf_ = std::move(leftover);
  buf_begin_ = 0;
  buf_end_ = buf_.size();
  if (buf_.size() < RECEIVE_BUFFER) buf_.resize(RECEIVE_BUFFER);
  const std::lock_guard lock(sock_lock_);
  sock_ = std::move(connection);
}

std::shared_ptr<Connection> WebSocket::connection() const {
  const std::lock_guard lock(sock_lock_);
  return sock_;
}

// Shuts the socket down first, which wakes a reader blocked on it; the reader holds its own
// reference, so the descriptor is closed only once the reader is out.
void WebSocket::release() noexcept {
  std::shared_ptr<Connection> sock;
  {
    const std::lock_guard lock(sock_lock_);
    sock.swap(sock_);
  }
  if (sock) sock->shut_down();
}

void WebSocket::send_text(std::string_view text) {
  send_frame(OP_TEXT, text);
}

void WebSocket::ping(std::string_view payload) {
  send_frame(OP_PING, payload);
}

void WebSocket::send_frame(int opcode, std::string_view payload) {
  if (closed_) throw ConnectionClosed(1006, "not connected");
  const std::shared_ptr<Connection> sock = connection();
  if (!sock) throw ConnectionClosed(1006, "not connected");
  {
    const std::lock_guard lock(send_lock_);
    // A close may have gone out meanwhile; nothing follows a close frame.
    if (closed_) throw ConnectionClosed(1006, "not connected");
    try {
      send_masked(*sock, opcode, payload, std::nullopt);
    } catch (const NetworkError& error) {
      closed_ = true;
      throw ConnectionClosed(1006, error.what());
    }
  }
  if (payload.size() >= util::LARGE_MESSAGE) util::note_large_message();
}

void WebSocket::close(int code, std::string_view reason) {
  // Whoever sets the flag first sends the one close frame; frames still waiting are refused.
  if (closed_.exchange(true)) return;
  send_close_frame(close_payload(code, reason));
  release();
}

void WebSocket::send_close_frame(std::string_view payload) noexcept {
  try {
    const std::shared_ptr<Connection> sock = connection();
    std::unique_lock lock(send_lock_, std::defer_lock);
    if (!sock || !lock_within(lock, CLOSE_WAIT)) return;
    send_masked(*sock, OP_CLOSE, payload, CLOSE_WAIT);
  } catch (const std::exception&) {
    // The connection is being released anyway.
  }
}

void WebSocket::fail_too_big() {
  close(1009, "message too big");
  throw ConnectionClosed(1009, "message too big");
}

std::string WebSocket::recv_text() {
  const std::shared_ptr<Connection> sock = connection();
  if (!sock) throw ConnectionClosed(1006, "not connected");
  std::string message;
  bool binary = false;
  for (;;) {
    const FrameHeader header = read_frame_header(*sock);
    switch (header.opcode) {
      case OP_PING: {
        const std::string payload = read_control_payload(*sock, header);
        try {
          send_frame(OP_PONG, payload);
        } catch (const ConnectionClosed&) {
          // The next read tells the reader how the connection ended.
        }
        continue;
      }
      case OP_CLOSE:
        answer_close(read_control_payload(*sock, header));
      case OP_TEXT:
      case OP_BINARY:
        message.clear();  // a message still being assembled is dropped
        binary = header.opcode == OP_BINARY;
        break;
      case OP_CONT:
        break;
      default:  // pongs, and opcodes this client does not know
        skip_payload(*sock, header);
        continue;
    }
    append_fragment(*sock, header, message);
    if (header.fin) {
      if (message.size() >= util::LARGE_MESSAGE) util::note_large_message();
      return decoded(std::move(message), binary);
    }
  }
}

// The server's close: answered with its code alone (or nothing when it sent none), then the
// connection is released.
void WebSocket::answer_close(const std::string& payload) {
  const int code =
      payload.size() >= 2 ? static_cast<int>(read_big_endian(payload.data(), 2)) : 1005;
  std::string reason = payload.size() > 2 ? util::valid_utf8(payload.substr(2)) : std::string();
  if (!closed_.exchange(true)) {
    send_close_frame(payload.substr(0, payload.size() >= 2 ? 2 : 0));
    release();
  }
  throw ConnectionClosed(code, std::move(reason));
}

FrameHeader WebSocket::read_frame_header(Connection& sock) {
  FrameHeader header;
  const char* bytes = take(sock, 2);
  header.fin = (bytes[0] & 0x80) != 0;
  header.opcode = bytes[0] & 0x0f;  // the reserved bits are ignored
  header.masked = (bytes[1] & 0x80) != 0;
  header.length = bytes[1] & 0x7f;
  if (header.length == 126) {
    header.length = read_big_endian(take(sock, 2), 2);
  } else if (header.length == 127) {
    header.length = read_big_endian(take(sock, 8), 8);
  }
  // Before any payload byte is read, so a hostile length costs nothing.
  if (header.length > max_message_) fail_too_big();
  if (header.masked) std::memcpy(header.mask, take(sock, 4), 4);
  return header;
}

void WebSocket::append_fragment(Connection& sock, const FrameHeader& header, std::string& message) {
  const std::size_t start = message.size();
  if (start + header.length > max_message_) fail_too_big();
  const std::size_t end = start + static_cast<std::size_t>(header.length);
  reserve_for(message, end, max_message_);
  message.resize(end);
  read_payload(sock, header, message.data() + start);
}

std::string WebSocket::read_control_payload(Connection& sock, const FrameHeader& header) {
  std::string payload(static_cast<std::size_t>(header.length), '\0');
  read_payload(sock, header, payload.data());
  return payload;
}

void WebSocket::skip_payload(Connection& sock, const FrameHeader& header) {
  std::uint64_t remaining = header.length;
  while (remaining > 0) {
    if (buf_begin_ == buf_end_) refill(sock);
    const std::size_t skipped =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf_end_ - buf_begin_));
    buf_begin_ += skipped;
    remaining -= skipped;
  }
}

// The payload into `out`: what is buffered first, then large remainders straight from the
// socket, small ones through the buffer so that bytes of the next frame are kept.
void WebSocket::read_payload(Connection& sock, const FrameHeader& header, char* out) {
  const std::size_t length = static_cast<std::size_t>(header.length);
  std::size_t done = 0;
  while (done < length) {
    if (buf_begin_ == buf_end_) {
      if (length - done >= RECEIVE_SIZE) {
        done += receive(sock, out + done, length - done);
        continue;
      }
      refill(sock);
    }
    const std::size_t copied = std::min(length - done, buf_end_ - buf_begin_);
    std::memcpy(out + done, buf_.data() + buf_begin_, copied);
    buf_begin_ += copied;
    done += copied;
  }
  if (header.masked) mask_fast(out, length, header.mask);
}

// `size` (at most MAX_FRAME_HEADER) bytes taken off the buffer; valid until the next read.
const char* WebSocket::take(Connection& sock, std::size_t size) {
  while (buf_end_ - buf_begin_ < size) {
    if (buf_.size() - buf_end_ < RECEIVE_SIZE) {
      std::memmove(buf_.data(), buf_.data() + buf_begin_, buf_end_ - buf_begin_);
      buf_end_ -= buf_begin_;
      buf_begin_ = 0;
    }
    buf_end_ += receive(sock, buf_.data() + buf_end_, buf_.size() - buf_end_);
  }
  const char* bytes = buf_.data() + buf_begin_;
  buf_begin_ += size;
  return bytes;
}

// Only called with an empty buffer.
void WebSocket::refill(Connection& sock) {
  buf_begin_ = 0;
  buf_end_ = 0;
  buf_end_ = receive(sock, buf_.data(), buf_.size());
}

std::size_t WebSocket::receive(Connection& sock, char* data, std::size_t size) {
  std::size_t received = 0;
  try {
    received = sock.receive(data, size);
  } catch (const NetworkError& error) {
    closed_ = true;
    throw ConnectionClosed(1006, error.what());
  }
  if (received == 0) {
    closed_ = true;
    throw ConnectionClosed(1006, "connection lost");
  }
  return received;
}

}  // namespace pellora::wsclient
