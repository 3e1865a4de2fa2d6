// A scripted HTTP peer on loopback for the client tests: it accepts
// connections one after the other, reads each request (header block and a
// Content-Length body), keeps it, and answers with what the test's handler
// says: pieces of bytes sent with pauses between them, then a close or a
// hang until the server is stopped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qrl::test {

struct Reply {
  std::vector<std::string> pieces;  // sent in order, `pauseMs` apart
  int pauseMs = 0;
  bool hang = false;  // keep the connection open after the last piece
};

class FakeServer {
 public:
  using Handler = std::function<Reply(const std::string& request)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }

  // A whole response with a Content-Length.
  static std::string response(int status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

 private:
  bool readable(int handle, int milliseconds) {
    pollfd entry{handle, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
  }

  void serve() {
    while (!stop_) {
      if (!readable(listener_, 20)) continue;
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      const std::string request = readRequest(connection);
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      const Reply reply = handler_(request);
      for (std::size_t i = 0; i < reply.pieces.size() && !stop_; ++i) {
        if (i > 0 && reply.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
        (void)!::send(connection, reply.pieces[i].data(), reply.pieces[i].size(), MSG_NOSIGNAL);
      }
      while (reply.hang && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(connection);
    }
  }

  std::string readRequest(int connection) {
    std::string request;
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted && readable(connection, 5000)) {
      char chunk[4096];
      const ssize_t count = ::recv(connection, chunk, sizeof chunk, 0);
      if (count <= 0) break;
      request.append(chunk, static_cast<std::size_t>(count));
      const std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const std::size_t field = request.find("Content-Length: ");
      const std::size_t length = field == std::string::npos ? 0 : std::stoul(request.substr(field + 16));
      wanted = end + 4 + length;
    }
    return request;
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
};

}  // namespace qrl::test
