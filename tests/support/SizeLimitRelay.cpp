/*
 * Relays loopback TCP connections between WebSocket clients and the broker's port on one thread,
 * polling a wake pipe, the listener and each connection's two sockets together. Each read from a
 * client is fed to that connection's WsClientStream before it is forwarded, so a read holding the
 * fixed header of an oversized PUBLISH closes the connection and none of that read is sent. The
 * constructor binds a kernel-chosen loopback port and starts the thread. The destructor and cutAll
 * reach the thread through the pipe, and cutAll waits on a ticket counter that the thread
 * advances.
 */
#include "support/SizeLimitRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ServerProcess.h"
#include "support/WsClientStream.h"

namespace pelk::test {
namespace {

struct Connection {
  int client = -1;
  int broker = -1;
  // Stops at the fixed header of a PUBLISH over the limit.
  WsClientStream stream;
  // The head hook stops on type 3 (PUBLISH) when its remaining length is above the limit: with
  // limit 100, a remaining length of 101 stops and 100 passes.
  Connection(int c, int b, std::size_t limit)
      : client(c),
        broker(b),
        stream({.packetHead = [limit](int type, std::uint64_t remaining) { return type == 3 && remaining > limit; }}) {}
  void close() {
    if (client >= 0) ::close(client);
    if (broker >= 0) ::close(broker);
    client = broker = -1;
  }
};

// send may take only part of the buffer, so it loops until all is sent. MSG_NOSIGNAL turns a
// closed peer into an error instead of SIGPIPE, and any error or zero return gives false.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

SizeLimitRelay::SizeLimitRelay(int brokerPort, std::size_t limit) : brokerPort_(brokerPort), limit_(limit) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("relay: no loopback listener");
  }
  // Port 0 was bound, so getsockname supplies the port the kernel picked.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

SizeLimitRelay::~SizeLimitRelay() {
  stop_ = true;
  const char c = 's';
  (void)!::write(wake_[1], &c, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string SizeLimitRelay::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/mqtt"; }

void SizeLimitRelay::cutAll() {
  // Each caller takes a ticket and waits until cutsDone_ reaches it; one cut sets cutsDone_ to the
  // highest ticket asked, so callers at the same time are all served by it.
  const int ticket = ++cutsAsked_;
  const char c = 'c';
  (void)!::write(wake_[1], &c, 1);
  while (cutsDone_.load() < ticket) std::this_thread::yield();
}

void SizeLimitRelay::run() {
  std::list<Connection> connections;
  std::vector<char> buffer(64 * 1024);
  while (!stop_) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    for (const auto& c : connections) {
      fds.push_back({c.client, POLLIN, 0});
      fds.push_back({c.broker, POLLIN, 0});
    }
    // A failed poll, such as one interrupted by a signal, just starts the loop again, which also
    // checks stop_.
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char c;
      (void)!::read(wake_[0], &c, 1);
      const int asked = cutsAsked_.load();
      // A wake byte from the destructor finds no cut outstanding, so nothing is closed, and the
      // loop ends on stop_.
      if (cutsDone_.load() < asked) {
        for (auto& conn : connections) conn.close();
        connections.clear();
        cutsDone_ = asked;
        // The polled descriptors no longer match the emptied list, so their results are skipped.
        continue;
      }
    }
    // fds[0] is the pipe and fds[1] the listener, then client and broker pairs in list order;
    // erasing only the current element keeps i in step with it.
    std::size_t i = 2;
    for (auto it = connections.begin(); it != connections.end(); i += 2) {
      bool open = true;
      if (fds[i].revents) {
        const ssize_t n = ::recv(it->client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          open = false;
        } else if (it->stream.feed(buffer.data(), static_cast<std::size_t>(n))) {
          ++drops_;
          open = false;
        } else {
          open = sendAll(it->broker, buffer.data(), static_cast<std::size_t>(n));
        }
      }
      if (open && fds[i + 1].revents) {
        const ssize_t n = ::recv(it->broker, buffer.data(), buffer.size(), 0);
        // A broker that closed, or a client that can no longer be written to, ends both sides.
        open = n > 0 && sendAll(it->client, buffer.data(), static_cast<std::size_t>(n));
      }
      if (open) {
        ++it;
      } else {
        it->close();
        it = connections.erase(it);
      }
    }
    // A new connection joins the next poll (the descriptors polled are the
    // ones above).
    if (fds[1].revents & POLLIN) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        ++connections_;
        // This blocks the relay thread for up to 2 s while the broker side connects.
        const int broker = connectLoopback(brokerPort_);
        if (broker < 0) {
          ::close(client);
        } else {
          connections.emplace_back(client, broker, limit_);
        }
      }
    }
  }
  // On stop, the connections still open are closed here.
  for (auto& conn : connections) conn.close();
}

}  // namespace pelk::test
