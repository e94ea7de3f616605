// What the client makes of exactly the bytes a hostile or broken server sends, from a raw TCP
// peer: the messages it returns, how it ends, and the frames it sends back.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "wsclient/wsclient.h"

namespace pellora::wsclient {
namespace {

using testing::frame;
using testing::long_header;
using testing::RawConnection;
using testing::RawPeer;
using testing::WireFrame;
using namespace std::string_literals;

// One outcome of recv_text.
struct Result {
  // `code` is set only for closed results and stays 0 otherwise; the defaulted == compares kind,
  // text and code.
  enum Kind { message, decode_error, closed } kind;
  std::string text;  // the message, or the close reason
  int code = 0;
  bool operator==(const Result&) const = default;
};

Result Message(std::string text) {
  return {Result::message, std::move(text)};
}
Result DecodeFailure() {
  return {Result::decode_error, {}};
}
Result Closed(int code, std::string reason = {}) {
  return {Result::closed, std::move(reason), code};
}

// Lets gtest print a Result on failure; the text is cut to its first 60 bytes so large payloads
// stay readable.
std::ostream& operator<<(std::ostream& out, const Result& result) {
  static const char* const kinds[] = {"message", "decode error", "closed"};
  out << kinds[result.kind] << " " << result.code << " ";
  return out << (result.text.size() > 60 ? result.text.substr(0, 60) + "…" : result.text);
}

// Turns one recv_text call into a Result. A DecodeError gives a decode failure with no text, and a
// ConnectionClosed gives its code and reason. Any other exception propagates and fails the test.
Result next_result(WebSocket& socket) {
  try {
    return Message(socket.recv_text());
  } catch (const DecodeError&) {
    return DecodeFailure();
  } catch (const ConnectionClosed& error) {
    return Closed(error.close_code(), error.reason());
  }
}

// The expected form of a client frame, with both flags of WireFrame set true for every expected
// answer.
WireFrame sent(int opcode, std::string payload) {
  return {true, opcode, std::move(payload), true};
}

// The two-byte big-endian close code that opens a close payload; for example, 1009 gives 0x03
// 0xF1.
std::string close_code(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// What the peer does after sending its bytes: keep the connection open, end the stream cleanly, or
// reset it.
enum class Ending { stay_open, end_stream, reset };

struct FrameCase {
  std::string name;
  std::function<std::string()> bytes;  // what the server sends after its 101 answer
  std::vector<Result> results;         // what recv_text gives, call after call
  std::vector<WireFrame> answers;      // the frames the client sends meanwhile
  Ending ending = Ending::stay_open;
  // Cases with large or many frames set this false, so they are not also sent one byte per
  // segment.
  bool small = true;  // also sent one byte per TCP segment
};

std::function<std::string()> bytes(std::string value) {
  return [value] { return value; };
}

const WireFrame too_big_close = sent(OP_CLOSE, close_code(1009) + "message too big");
// One byte past the default limit, so a frame header announcing this length alone must trigger
// close code 1009.
constexpr std::uint64_t over_limit = DEFAULT_MAX_MESSAGE + 1;

std::vector<WireFrame> ping_flood_pongs() {
  std::vector<WireFrame> pongs;
  for (int index = 0; index < 1000; ++index) pongs.push_back(sent(OP_PONG, std::to_string(index)));
  return pongs;
}

const std::vector<FrameCase>& frame_cases() {
  // A non-zero key, so the masked server frame really differs from its plain form on the wire.
  static const std::uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
  static const std::vector<FrameCase> cases = {
      {"reserved_bits_are_ignored", bytes(frame(OP_TEXT, "hi", true, 0x70)), {Message("hi")}},
      {"unknown_opcodes_are_skipped",
       bytes(frame(3, "xx") + frame(11, std::string(300, 'y')) + frame(OP_TEXT, "after")),
       {Message("after")},
       {},
       Ending::stay_open,
       false},
      {"pong_is_ignored", bytes(frame(OP_PONG, "p") + frame(OP_TEXT, "a")), {Message("a")}},
      {"ping_is_answered",
       bytes(frame(OP_PING, "abc") + frame(OP_TEXT, "a")),
       {Message("a")},
       {sent(OP_PONG, "abc")}},
      {"ping_between_fragments",
       bytes(frame(OP_TEXT, "Hel", false) + frame(OP_PING, "p") + frame(OP_CONT, "lo")),
       {Message("Hello")},
       {sent(OP_PONG, "p")}},
      {"continuation_without_start_is_text", bytes(frame(OP_CONT, "abc")), {Message("abc")}},
      {"new_message_drops_unfinished_one",
       bytes(frame(OP_TEXT, "old", false) + frame(OP_BINARY, "new")),
       {Message("new")}},
      {"empty_message", bytes(frame(OP_TEXT, "")), {Message("")}},
      {"masked_server_frame",
       bytes(frame(OP_TEXT, "masked text", true, 0, mask)),
       {Message("masked text")}},
      {"non_minimal_length_form", bytes("\x81\x7e\x00\x02hi"s), {Message("hi")}},
      {"binary_invalid_utf8_is_replaced",
       bytes(frame(OP_BINARY,
                   "a\xff\xc3"
                   "b")),
       {Message("a\xef\xbf\xbd\xef\xbf\xbd"
                "b")}},
      {"text_invalid_utf8_fails_and_connection_stays",
       bytes(frame(OP_TEXT, "a\xed\xa0\x80") + frame(OP_TEXT, "ok")),
       {DecodeFailure(), Message("ok")}},
      {"close_without_payload", bytes(frame(OP_CLOSE, "")), {Closed(1005)}, {sent(OP_CLOSE, "")}},
      {"close_with_one_byte", bytes(frame(OP_CLOSE, "\x03")), {Closed(1005)}, {sent(OP_CLOSE, "")}},
      {"close_4001_with_reason",
       bytes(frame(OP_CLOSE, close_code(4001) + "bye")),
       {Closed(4001, "bye")},
       {sent(OP_CLOSE, close_code(4001))}},
      {"close_reason_invalid_utf8",
       bytes(frame(OP_CLOSE, close_code(1000) + "a\xff")),
       {Closed(1000, "a\xef\xbf\xbd")},
       {sent(OP_CLOSE, close_code(1000))}},
      {"close_inside_fragmented_message",
       bytes(frame(OP_TEXT, "part", false) + frame(OP_CLOSE, close_code(1001) + "going")),
       {Closed(1001, "going")},
       {sent(OP_CLOSE, close_code(1001))}},
      {"frames_after_close_are_not_read",
       bytes(frame(OP_CLOSE, close_code(1000)) + frame(OP_TEXT, "late")),
       {Closed(1000), Closed(1006, "not connected")},
       {sent(OP_CLOSE, close_code(1000))}},
      {"header_over_limit",
       bytes(long_header(OP_TEXT, over_limit)),
       {Closed(1009, "message too big")},
       {too_big_close}},
      {"length_2_63_minus_1",
       bytes(long_header(OP_TEXT, 0x7fffffffffffffffULL)),
       {Closed(1009, "message too big")},
       {too_big_close}},
      {"length_2_64_minus_1",
       bytes(long_header(OP_BINARY, 0xffffffffffffffffULL)),
       {Closed(1009, "message too big")},
       {too_big_close}},
      {"control_frame_over_limit",
       bytes(long_header(OP_PING, over_limit)),
       {Closed(1009, "message too big")},
       {too_big_close}},
      {"stream_ends_inside_header",
       bytes("\x81\x7f\x00\x00"s),
       {Closed(1006, "connection lost")},
       {},
       Ending::end_stream},
      {"stream_ends_inside_payload",
       bytes(frame(OP_TEXT, "hello").substr(0, 4)),
       {Closed(1006, "connection lost")},
       {},
       Ending::end_stream},
      {"reset_inside_payload",
       bytes(frame(OP_TEXT, "hello").substr(0, 4)),
       {Closed(1006, "Connection reset by peer")},
       {},
       Ending::reset},
      {"ping_flood",
       [] {
         std::string flood;
         // 1000 pings must each get a pong that echoes the ping's payload, in order, before "done"
         // is returned.
         for (int index = 0; index < 1000; ++index) flood += frame(OP_PING, std::to_string(index));
         return flood + frame(OP_TEXT, "done");
       },
       {Message("done")},
       ping_flood_pongs(),
       Ending::stay_open,
       false},
      {"length_forms_125_126_65535_65536",
       [] {
         std::string all;
         // 125 fits the 7-bit length, 126 and 65535 use the 16-bit form, and 65536 needs the
         // 64-bit form. The letter comes from size % 26, so neighbouring messages differ.
         for (std::size_t size : {125, 126, 65535, 65536}) {
           all += frame(OP_TEXT, std::string(size, static_cast<char>('a' + size % 26)));
         }
         return all;
       },
       {Message(std::string(125, 'a' + 125 % 26)), Message(std::string(126, 'a' + 126 % 26)),
        Message(std::string(65535, 'a' + 65535 % 26)),
        Message(std::string(65536, 'a' + 65536 % 26))},
       {},
       Ending::stay_open,
       false},
      {"three_8_MiB_fragments_fail_at_the_third",
       [] {
         // 8 << 20 is 8 MiB. Three fragments make 24 MiB and are refused, while two (16 MiB) pass,
         // so the default limit lies between 16 MiB and 24 MiB.
         const std::string eight(8 << 20, 'e');
         return frame(OP_TEXT, eight, false) + frame(OP_CONT, eight, false) +
                frame(OP_CONT, eight, true);
       },
       {Closed(1009, "message too big")},
       {too_big_close},
       Ending::stay_open,
       false},
      {"two_8_MiB_fragments_make_the_largest_message",
       [] {
         const std::string eight(8 << 20, 'e');
         return frame(OP_TEXT, eight, false) + frame(OP_CONT, eight, true);
       },
       {Message(std::string(16 << 20, 'e'))},
       {},
       Ending::stay_open,
       false},
  };
  // Static storage keeps the cases alive for the whole run, so the pointers held in each Delivery
  // stay valid.
  return cases;
}

// One test parameter: a case, plus whether its bytes are sent one byte per TCP segment.
struct Delivery {
  const FrameCase* frame_case;
  bool drip;
};

void PrintTo(const Delivery& delivery, std::ostream* out) {
  *out << delivery.frame_case->name << (delivery.drip ? " byte by byte" : "");
}

// Builds the parameterized test name from the case name, with a suffix for the byte-by-byte runs.
std::string delivery_name(const ::testing::TestParamInfo<Delivery>& info) {
  return info.param.frame_case->name + (info.param.drip ? "_byte_by_byte" : "");
}

// Every case is run once whole; small cases run a second time byte by byte.
std::vector<Delivery> deliveries() {
  std::vector<Delivery> all;
  for (const FrameCase& frame_case : frame_cases()) {
    all.push_back({&frame_case, false});
    if (frame_case.small) all.push_back({&frame_case, true});
  }
  return all;
}

class FrameCases : public ::testing::TestWithParam<Delivery> {};

// The peer sends the upgrade answer, then the case's bytes, and then ends or resets as the case
// says. The client must yield each expected result in order, and it reports itself closed only
// when the last result is a close.
TEST_P(FrameCases, OutcomeAndAnswers) {
  const FrameCase& expected = *GetParam().frame_case;
  const bool drip = GetParam().drip;
  RawPeer peer([&](RawConnection& connection) {
    connection.send(connection.accept_answer());
    const std::string payload = expected.bytes();
    drip ? connection.drip(payload) : connection.send(payload);
    if (expected.ending == Ending::end_stream) connection.end();
    if (expected.ending == Ending::reset) connection.reset();
  });
  {
    WebSocket socket(peer.url());
    socket.connect();
    for (const Result& result : expected.results) EXPECT_EQ(next_result(socket), result);
    EXPECT_EQ(socket.closed(), expected.results.back().kind == Result::closed);
  }
  // A reset discards whatever the client sent, so answers are checked only for the other endings.
  if (expected.ending == Ending::reset) return;  // what the client sent died with the reset
  const std::vector<WireFrame> answers = peer.client_frames();
  EXPECT_EQ(answers.size(), expected.answers.size());
  // A size mismatch is reported separately, so only the common prefix is compared frame by frame.
  for (std::size_t index = 0; index < std::min(answers.size(), expected.answers.size()); ++index) {
    EXPECT_EQ(answers[index], expected.answers[index]) << "answer " << index;
  }
}

INSTANTIATE_TEST_SUITE_P(RawPeer, FrameCases, ::testing::ValuesIn(deliveries()), delivery_name);

// A 200-byte reason is cut to 120 bytes, so the payload is 2+120=122 bytes, within a control
// frame's 125. A second close sends no frame, and a send after closing fails with 1006 "not
// connected".
TEST(WebSocketClose, ReasonIsCutAndASecondCloseSendsNothing) {
  RawPeer peer([](RawConnection& connection) { connection.send(connection.accept_answer()); });
  {
    WebSocket socket(peer.url());
    socket.connect();
    socket.close(4000, std::string(200, 'r'));
    EXPECT_TRUE(socket.closed());
    socket.close();
    try {
      socket.send_text("after");
      ADD_FAILURE() << "sent after close";
    } catch (const ConnectionClosed& error) {
      EXPECT_EQ(error.close_code(), 1006);
      EXPECT_EQ(error.reason(), "not connected");
    }
  }
  EXPECT_EQ(peer.client_frames(),
            std::vector<WireFrame>{sent(OP_CLOSE, close_code(4000) + std::string(120, 'r'))});
}

// The peer never reads, so the writer blocks once the socket buffers fill. close must still
// return, and the blocked writer must fail with 1006 carrying an error other than "not connected".
TEST(WebSocketClose, WriterStuckOnAPeerThatDoesNotReadDoesNotHoldCloseForever) {
  std::promise<void> writer_stuck;
  std::promise<void> client_closed;
  std::shared_future<void> closed_future = client_closed.get_future().share();
  RawPeer peer([&writer_stuck, closed_future](RawConnection& connection) {
    connection.send(connection.accept_answer());
    // Stuck: the bytes waiting here stop growing.
    std::size_t last = 0;
    // The writer counts as stuck once the unread byte count is non-zero and unchanged over 20
    // checks 10 ms apart, about 200 ms.
    for (int unchanged = 0; unchanged < 20;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::size_t now = connection.unread();
      unchanged = now > 0 && now == last ? unchanged + 1 : 0;
      last = now;
    }
    writer_stuck.set_value();
    // The peer keeps the connection open until the client has closed, so close cannot be unblocked
    // by the peer going away.
    closed_future.wait();
  });
  WebSocket socket(peer.url());
  socket.connect();
  std::optional<ConnectionClosed> writer_failure;
  std::thread writer([&] {
    try {
      // 96 << 20 bytes is 96 MiB.
      socket.send_text(std::string(96 << 20, 'w'));  // far more than the socket buffers hold
    } catch (const ConnectionClosed& error) {
      writer_failure = error;
    }
  });
  writer_stuck.get_future().wait();
  socket.close();
  client_closed.set_value();
  writer.join();
  ASSERT_TRUE(writer_failure);
  EXPECT_EQ(writer_failure->close_code(), 1006);
  EXPECT_NE(writer_failure->reason(), "not connected");  // it was writing when the socket went
}

// Each "aaaa" frame is 2 header bytes, 4 key bytes and 4 payload bytes, which is 10. The ping is
// 2+4+1=7. The keys sit at bytes 2..5 and 12..15, and because the two payloads are equal, reusing
// a key would be visible here.
TEST(WebSocketSend, FramesAreMaskedWithFreshKeys) {
  RawPeer peer([](RawConnection& connection) { connection.send(connection.accept_answer()); });
  {
    WebSocket socket(peer.url());
    socket.connect();
    socket.send_text("aaaa");
    socket.send_text("aaaa");
    socket.ping("p");
  }
  const std::string& wire = peer.client_bytes();
  ASSERT_EQ(wire.size(), 10u + 10u + 7u);
  EXPECT_NE(wire.substr(2, 4), wire.substr(12, 4));
  EXPECT_EQ(
      peer.client_frames(),
      (std::vector<WireFrame>{sent(OP_TEXT, "aaaa"), sent(OP_TEXT, "aaaa"), sent(OP_PING, "p")}));
}

// The peer resets right after the upgrade.
TEST(WebSocketSend, FailedWriteClosesTheConnection) {
  RawPeer peer([](RawConnection& connection) {
    connection.send(connection.accept_answer());
    connection.reset();
  });
  WebSocket socket(peer.url());
  socket.connect();
  peer.client_bytes();  // the reset has happened
  std::optional<ConnectionClosed> failure;
  // Early sends can still land in the local buffer, so up to 100 attempts are made until one
  // fails.
  for (int attempt = 0; attempt < 100 && !failure; ++attempt) {
    try {
      socket.send_text("into the void");
      std::this_thread::yield();
    } catch (const ConnectionClosed& error) {
      failure = error;
    }
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->close_code(), 1006);
  EXPECT_NE(failure->reason(), "not connected");
  EXPECT_TRUE(socket.closed());
}

// Without arguments, the code is 1006 and the reason is empty. what() leaves trailing white space
// out of the reason, while reason() keeps it; code() gives the number as a string.
TEST(ConnectionClosed, MessageCodeAndKind) {
  const ConnectionClosed plain;
  EXPECT_EQ(plain.close_code(), 1006);
  EXPECT_EQ(plain.reason(), "");
  EXPECT_STREQ(plain.what(), "websocket closed (1006)");
  EXPECT_EQ(plain.code(), "1006");
  EXPECT_STREQ(plain.kind(), "ConnectionClosed");
  const ConnectionClosed with_reason(4002, "refused \n");
  EXPECT_STREQ(with_reason.what(), "websocket closed (4002) refused");
  EXPECT_EQ(with_reason.reason(), "refused \n");
}

// Starting offsets 0, 1, 3 and 7 and sizes around 4, 8 and 16 exercise unaligned heads and tails.
// Whole strings are compared, so bytes outside the masked range must not change.
TEST(MaskFast, SameBytesAsMaskingByteByByte) {
  const std::uint8_t mask[4] = {0xa1, 0x07, 0xff, 0x3c};
  std::string source(5000, '\0');
  for (std::size_t index = 0; index < source.size(); ++index) {
    // index*31+7 varies every byte, so a mask applied at the wrong phase shows up.
    source[index] = static_cast<char>(index * 31 + 7);
  }
  for (std::size_t offset : {0, 1, 3, 7}) {
    for (std::size_t size : {0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 4096, 4099}) {
      std::string fast = source;
      std::string slow = source;
      mask_fast(fast.data() + offset, size, mask);
      for (std::size_t index = 0; index < size; ++index) {
        slow[offset + index] = static_cast<char>(slow[offset + index] ^ mask[index % 4]);
      }
      EXPECT_EQ(fast, slow) << "offset " << offset << " size " << size;
    }
  }
}

}  // namespace
}  // namespace pellora::wsclient
