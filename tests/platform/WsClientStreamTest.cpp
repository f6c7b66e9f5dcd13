/*
 * Checks that WsClientStream passes the HTTP upgrade request to its upgrade callback byte for
 * byte. It also checks that it joins the masked WebSocket frames that follow into whole MQTT
 * packets, each handed to the packet callback, and hands every control frame, whole, to the
 * control callback in arrival order. Each case is fed in slices of 1 byte, 7 bytes and all at
 * once, so frame headers, mask keys and packets are cut at many points.
 */
#include "support/WsClientStream.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pelk::test {
namespace {

const std::string request = "GET /mqtt HTTP/1.1\r\nUpgrade: websocket\r\n\r\n";

// A client's frame masked with a key that changes every byte.
std::string frame(int opcode, bool final, const std::string& payload) {
  // The first byte sets the final-fragment bit 0x80 only when final is true, and the opcode fills
  // the low bits.
  std::string f(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    // Payloads of 126 bytes or more take the 126 marker and a big-endian 16-bit length, so 300
    // bytes become 0x01 0x2c.
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const std::string key = "\x11\x22\x33\x44";
  f += key;
  // The payload is XORed with the key cyclically, as a client must mask it.
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

std::string publish(const std::string& payload) {
  const std::string body = std::string("\0\x01t", 3) + payload;
  std::string packet(1, '\x30');
  std::size_t left = body.size();
  do {
    // Remaining length is encoded seven bits per byte, low bits first, with 0x80 set while more
    // follow. A 300-byte payload gives a 303-byte body, so the bytes are 0xaf then 0x02.
    packet += static_cast<char>((left & 0x7f) | (left > 0x7f ? 0x80 : 0));
    left >>= 7;
  } while (left > 0);
  return packet + body;
}

TEST(WsClientStream, FindsEachPacketAcrossFramesAndEachControlFrameAsItCame) {
  const std::string ping("\xc0\x00", 2);
  const std::string subscribe("\x82\x06\x00\x01\x00\x01t\x00", 8);
  const std::string big = publish(std::string(300, 'x'));  // two bytes of remaining length
  const std::string wsPing = frame(9, true, "hi");
  struct Case {
    const char* name;
    std::string stream;  // after the request
    std::vector<std::string> packets;
    std::vector<std::string> controls;
  };
  const Case cases[] = {
      {"several packets in one frame",
       frame(2, true, ping + publish("a") + subscribe),
       {ping, publish("a"), subscribe},
       {}},
      {"a packet split across frames with a ping between",
       frame(2, false, big.substr(0, 2)) + wsPing + frame(0, false, big.substr(2, 100)) +
           frame(0, true, big.substr(102)),
       {big},
       {wsPing}},
      {"a packet's end and the next one's start in one frame",
       frame(2, true, ping.substr(0, 1)) + frame(2, true, ping.substr(1) + subscribe.substr(0, 3)) +
           frame(2, true, subscribe.substr(3)) + frame(8, true, ""),
       {ping, subscribe},
       {frame(8, true, "")}},
      {"frames as the endpoint sends them",
       WsClientStream::clientFrame(big) + WsClientStream::clientFrame(ping),
       {big, ping},
       {}},
  };
  for (const auto& c : cases) {
    // Slices of 1 and 7 bytes split the request's end, frame headers and mask keys across feed
    // calls; npos feeds everything in one call.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::string::npos}) {
      SCOPED_TRACE(std::string(c.name) + ", read by " + (chunk == std::string::npos ? "all" : std::to_string(chunk)));
      std::string upgrade;
      std::vector<std::string> packets, controls;
      WsClientStream stream({
          .upgrade = [&](const char* data, std::size_t size) { upgrade.append(data, size); },
          .packet = [&](std::string p) { packets.push_back(std::move(p)); },
          .control = [&](std::string f) { controls.push_back(std::move(f)); },
      });
      const std::string all = request + c.stream;
      for (std::size_t at = 0; at < all.size(); at += chunk) {
        const std::string part = all.substr(at, chunk);
        stream.feed(part.data(), part.size());
        // Nothing of the frames is taken for the request.
        EXPECT_EQ(upgrade, request.substr(0, std::min(request.size(), at + part.size())));
      }
      // Packets must come out whole and in order, however the frames and slices cut them.
      EXPECT_EQ(packets, c.packets);
      EXPECT_EQ(controls, c.controls);
    }
  }
}

}  // namespace
}  // namespace pelk::test
