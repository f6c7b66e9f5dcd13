/*
 * Listens on a free loopback port and answers each connection on a thread of its own in the way
 * set by answer() or answerInTurn(): an HTTP status, a WebSocket upgrade then silence, a reset, a
 * relay to the broker's port, or an HTTP CONNECT tunnel to a loopback port. The accept thread
 * picks the way under mutex_, and every socket in use is kept in open_. Each serving thread takes
 * its own sockets out of open_ and closes them when it returns. The destructor stops the accept
 * thread first, then shuts down the open sockets so that blocked serving threads return and can be
 * joined.
 */
#include "support/ScriptedEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "support/ServerProcess.h"
#include "support/WsClientStream.h"

namespace pelk::test {
namespace {

// Reads up to the end of the HTTP request's headers; empty when the
// connection ended first.
std::string readRequest(int fd) {
  std::string request;
  char buf[1024];
  // Ends at the blank line after the headers or past 64 KiB; bytes after the blank line stay in
  // the returned text.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    request.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

// The name is searched in a lowercased copy and the value is cut from the original at the same
// offset. The +3 skips CRLF and colon: for "\r\nHost: x" and "host", start lands on the space,
// which is then skipped.
std::string headerValue(const std::string& request, std::string name) {
  std::string lower = request;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  auto start = at + name.size() + 3;
  while (start < request.size() && request[start] == ' ') ++start;
  return request.substr(start, request.find("\r\n", start) - start);
}

// The WebSocket handshake's answer: base64 of the SHA-1 of key plus fixed GUID; 20 digest bytes
// give 28 characters, within the 64-byte buffer.
std::string acceptKey(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::array<unsigned char, 64> encoded{};
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

void sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a peer already gone yields an error here, not SIGPIPE; the rest is then
    // dropped.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

ScriptedEndpoint::ScriptedEndpoint(int brokerPort) : brokerPort_(brokerPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port left 0, so the kernel picks a free one, read back by getsockname.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("scripted endpoint: no loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedEndpoint::~ScriptedEndpoint() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    // After the accept thread is joined, so no socket is added meanwhile; shutting each down makes
    // blocked recv and poll calls return.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : served_) t.join();
  ::close(listenFd_);
}

void ScriptedEndpoint::answer(Way way, int status) {
  std::lock_guard lock(mutex_);
  way_ = way;
  status_ = status;
}

void ScriptedEndpoint::answerInTurn(std::vector<Way> ways) {
  std::lock_guard lock(mutex_);
  // Stored reversed so back() is the next one: {a, b} serves a, then b, then way_ again.
  inTurn_.assign(ways.rbegin(), ways.rend());
}

void ScriptedEndpoint::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Numbered from 1 over every connection, whatever way served it.
    const int taken = ++connections_;
    std::lock_guard lock(mutex_);
    // Checked under the lock, so a connection accepted while the destructor runs is closed here
    // rather than missed.
    if (stop_) {
      ::close(fd);
      break;
    }
    open_.push_back(fd);
    Way way = way_;
    if (!inTurn_.empty()) {
      way = inTurn_.back();
      inTurn_.pop_back();
    }
    // With takingTurns, connections 1, 3, 5… close after the upgrade and 2, 4, 6… pass through.
    if (way == Way::takingTurns) way = taken % 2 == 1 ? Way::closeAfterUpgrade : Way::passThrough;
    served_.emplace_back([this, fd, way, status = status_] { serve(fd, way, status); });
  }
}

// Copies what either side sends to the other until one of them ends.
void ScriptedEndpoint::relay(int fd, int other, bool followClient) {
  std::string toBroker;
  WsClientStream client({
      .upgrade = [&](const char* data, std::size_t size) { toBroker.append(data, size); },
      .packet =
          [&](std::string packet) {
            // A packet's high nibble 3 is an MQTT PUBLISH; other packets are framed again as
            // client frames.
            if (dropPublishes_ && (static_cast<std::uint8_t>(packet[0]) >> 4) == 3) {
              ++publishesDropped_;
            } else {
              toBroker += WsClientStream::clientFrame(packet);
            }
          },
      .control = [&](std::string frame) { toBroker += frame; },
  });
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    if (::poll(p, 2, -1) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      // Broker-to-client bytes, and everything in a tunnel, are copied unparsed; only client bytes
      // on pass-through are parsed.
      if (i == 1 || !followClient) {
        sendAll(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
        continue;
      }
      client.feed(buf, static_cast<std::size_t>(n));
      // What the callbacks gathered during feed(), upgrade request and frames alike, goes out in
      // one send.
      sendAll(other, toBroker);
      toBroker.clear();
    }
  }
}

int ScriptedEndpoint::connectBroker(int port) {
  const int broker = connectLoopback(port);
  if (broker < 0) return broker;
  std::lock_guard lock(mutex_);
  open_.push_back(broker);
  return broker;
}

void ScriptedEndpoint::serve(int fd, Way way, int status) {
  int broker = -1;
  switch (way) {
    case Way::httpStatus:
      if (!readRequest(fd).empty()) {
        sendAll(fd,
                "HTTP/1.1 " + std::to_string(status) + " Scripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
      break;
    case Way::closeAfterUpgrade: {
      const std::string request = readRequest(fd);
      if (request.empty()) break;
      sendAll(fd,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Protocol: mqtt\r\nSec-WebSocket-Accept: " +
                  acceptKey(headerValue(request, "Sec-WebSocket-Key")) + "\r\n\r\n");
      char buf[1024];
      (void)::recv(fd, buf, sizeof buf, 0);  // the CONNECT, or the end
      break;
    }
    case Way::reset: {
      // Linger on with zero time makes the close below send a reset instead of an orderly end.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case Way::takingTurns:  // decided per connection above
    case Way::passThrough:
      broker = connectBroker(brokerPort_);
      if (broker >= 0) relay(fd, broker, true);
      break;
    case Way::tunnel: {
      const std::string request = readRequest(fd);
      int port = 0;
      // Only to this machine: a test sends no traffic anywhere else.
      if (std::sscanf(request.c_str(), "CONNECT 127.0.0.1:%d HTTP/1.", &port) != 1 &&
          std::sscanf(request.c_str(), "CONNECT localhost:%d HTTP/1.", &port) != 1) {
        if (!request.empty())
          sendAll(fd, "HTTP/1.1 405 Not A Tunnel\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        break;
      }
      broker = connectBroker(port);
      if (broker < 0) {
        sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        break;
      }
      sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      relay(fd, broker, false);
      break;
    }
  }
  std::lock_guard lock(mutex_);
  // Taken out of open_ before closing, under the lock, so the destructor never shuts down a
  // descriptor number already reused.
  for (int own : {fd, broker}) {
    if (own < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), own), open_.end());
    ::close(own);
  }
}

}  // namespace pelk::test
