/*
 * Parses the client side of a WebSocket connection byte by byte: first the HTTP upgrade request up
 * to its empty line, then each frame's head, extended length, mask and payload. The unmasked
 * payload of data frames goes to an MQTT parser that reads each packet's type and variable-length
 * remaining length. Hooks see the upgrade bytes, whole control frames, whole MQTT packets and each
 * packet's fixed header. A packetHead hook that answers true stops parsing, and feed then returns
 * true. State persists between feed calls, so frames and packets may span reads.
 */
#include "support/WsClientStream.h"

namespace pelk::test {

bool WsClientStream::feed(const char* data, std::size_t size) {
  // The request's bytes go on in one piece, before anything that follows
  // them in the same read.
  std::size_t i = 0;
  while (i < size && ws_ == Ws::upgrade) feedByte(static_cast<std::uint8_t>(data[i++]));
  // Only the bytes consumed while still in the upgrade state, the request through its empty line,
  // reach this hook.
  if (i > 0 && hooks_.upgrade) hooks_.upgrade(data, i);
  for (; i < size; ++i) {
    // Returns on the stopping byte; the rest of this read is left unparsed.
    if (feedByte(static_cast<std::uint8_t>(data[i]))) return true;
  }
  return false;
}

// The length takes 7 bits below 126, two bytes after 126 up to 65535, or eight after 127: a
// 300-byte payload gives 0xFE, 0x01, 0x2C.
std::string WsClientStream::clientFrame(const std::string& payload) {
  std::string frame(1, static_cast<char>(0x82));  // final, binary
  const std::uint64_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else if (size <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((size >> shift) & 0xff);
  }
  frame.append(4, '\0');  // the mask key
  return frame + payload;
}

bool WsClientStream::feedByte(std::uint8_t byte) {
  if (ws_ == Ws::upgrade) {
    // The request ends with an empty line; the frames follow it.
    request_.push_back(static_cast<char>(byte));
    // Only the last four bytes are kept, so the comparison below matches the request's end.
    if (request_.size() > 4) request_.erase(0, 1);
    if (request_ == "\r\n\r\n") ws_ = Ws::head;
    return false;
  }
  if (ws_ == Ws::head && headBytes_ == 0) {
    opcode_ = byte & 0x0f;
    control_.clear();
  }
  // A control frame (close, ping, pong) is kept as it came; it carries no
  // MQTT bytes.
  if (opcode_ >= 8) control_.push_back(static_cast<char>(byte));
  switch (ws_) {
    case Ws::upgrade:
      return false;
    case Ws::head:
      // The first head byte only gives the opcode; the second carries the mask bit and the 7-bit
      // length.
      if (headBytes_++ == 0) return false;
      masked_ = (byte & 0x80) != 0;
      payload_ = byte & 0x7f;
      lengthBytes_ = payload_ == 126 ? 2 : payload_ == 127 ? 8 : 0;
      if (lengthBytes_ > 0) payload_ = 0;
      if (lengthBytes_ == 0) afterLength();
      else ws_ = Ws::length;
      return false;
    case Ws::length:
      payload_ = (payload_ << 8) | byte;
      if (--lengthBytes_ == 0) afterLength();
      return false;
    case Ws::mask:
      mask_[maskBytes_++] = byte;
      if (maskBytes_ == 4) afterMask();
      return false;
    case Ws::payload: {
      const std::uint8_t plain = masked_ ? static_cast<std::uint8_t>(byte ^ mask_[offset_ % 4]) : byte;
      // The frame is closed before its last byte is parsed as MQTT. opcode_ still holds this
      // frame's opcode until the next head byte, so the return below uses the right one.
      if (++offset_ == payload_) frameDone();
      return opcode_ >= 8 ? false : mqtt(plain);
    }
  }
  return false;
}

void WsClientStream::afterLength() {
  maskBytes_ = 0;
  if (masked_) {
    ws_ = Ws::mask;
  } else {
    afterMask();
  }
}

void WsClientStream::afterMask() {
  offset_ = 0;
  // A frame with an empty payload ends here, with no payload state.
  if (payload_ == 0) {
    frameDone();
  } else {
    ws_ = Ws::payload;
  }
}

void WsClientStream::frameDone() {
  ws_ = Ws::head;
  headBytes_ = 0;
  if (opcode_ >= 8 && hooks_.control) hooks_.control(std::move(control_));
  control_.clear();
}

bool WsClientStream::mqtt(std::uint8_t byte) {
  // Packet bytes are gathered only when a packet hook is set.
  if (hooks_.packet) packet_.push_back(static_cast<char>(byte));
  switch (mqtt_) {
    case Mqtt::type:
      type_ = byte >> 4;
      remaining_ = 0;
      shift_ = 0;
      mqtt_ = Mqtt::length;
      return false;
    case Mqtt::length:
      // The length comes 7 bits per byte, low bits first, while 0x80 is set: 0xC1, 0x02 gives 65 +
      // (2 << 7) = 321.
      remaining_ |= static_cast<std::uint64_t>(byte & 0x7f) << shift_;
      shift_ += 7;
      if (byte & 0x80) return false;
      if (hooks_.packetHead && hooks_.packetHead(type_, remaining_)) return true;
      // A packet with no body, such as a PINGREQ, ends on its last length byte.
      if (remaining_ == 0) {
        packetDone();
      } else {
        mqtt_ = Mqtt::body;
      }
      return false;
    case Mqtt::body:
      if (--remaining_ == 0) packetDone();
      return false;
  }
  return false;
}

void WsClientStream::packetDone() {
  mqtt_ = Mqtt::type;
  if (hooks_.packet) hooks_.packet(std::move(packet_));
  packet_.clear();
}

}  // namespace pelk::test
