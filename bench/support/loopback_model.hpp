// A model server on loopback for the benches that run the real binary: HTTP/1.1 on a plain
// socket, one thread per connection, each request handed whole (lower-cased head, body) to
// the bench's answer. A request is read in reads of up to 1 MiB: a library server's 4 KiB
// reads, each after a poll, grow with the request, and that growth would be counted as the
// agent's.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace varnel::bench {

// A streamed reply of one tool call, as a chat-completions server sends it.
inline std::string sse_tool_call(const std::string& id, const std::string& name, const std::string& arguments) {
  json d = {{"index", 0}, {"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
  auto chunk = [](const json& j) { return "data: " + j.dump() + "\n\n"; };
  return chunk({{"choices", json::array({{{"index", 0}, {"delta", {{"tool_calls", json::array({d})}}}}})}}) +
         chunk(
             {{"choices", json::array({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})}}) +
         "data: [DONE]\n\n";
}

class LoopbackModel {
 public:
  // What a request is answered with: the status line and headers up to the blank line,
  // and a body the answer keeps alive (a large one is sent without a copy).
  struct Reply {
    std::string head;
    std::string_view body;
  };
  using Answer = std::function<Reply(std::string_view head, std::string_view body)>;
  // Called after each reply is sent, with the time its request had arrived whole.
  using Sent = std::function<void(std::chrono::steady_clock::time_point arrived)>;

  explicit LoopbackModel(Answer answer, Sent sent = {}) : answer_(std::move(answer)), sent_(std::move(sent)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback model: no socket");
    port_ = ntohs(addr.sin_port);
    th_ = std::thread([this] { accept_all(); });
  }
  ~LoopbackModel() {
    ::shutdown(listen_, SHUT_RDWR);
    th_.join();
    ::close(listen_);
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : served_) t.join();
    for (int fd : open_) ::close(fd);
  }
  LoopbackModel(const LoopbackModel&) = delete;
  LoopbackModel& operator=(const LoopbackModel&) = delete;
  int port() const { return port_; }

  static Reply ok(std::string_view content_type, std::string_view body) {
    return {"HTTP/1.1 200 OK\r\nContent-Type: " + std::string(content_type) +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
            body};
  }
  static Reply not_found() { return {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", {}}; }

 private:
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;  // a reply goes out in whole writes, but the agent's ACKs need not wait
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      served_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads more of the connection into `buf`; false at its end. Through a buffer of its
  // own: growing `buf` by a whole read each time would zero a megabyte per read.
  static bool fill(int fd, std::string& buf) {
    constexpr std::size_t kRead = 1 << 20;
    thread_local const std::unique_ptr<char[]> chunk(new char[kRead]);
    const ssize_t n = ::recv(fd, chunk.get(), kRead, 0);
    if (n <= 0) return false;
    buf.append(chunk.get(), static_cast<std::size_t>(n));
    return true;
  }

  static bool send_all(int fd, std::string_view part) {
    for (std::size_t sent = 0; sent < part.size();) {
      const ssize_t n = ::send(fd, part.data() + sent, part.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    std::string buf;
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buf)) return;
      std::string head = buf.substr(0, head_end + 2);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
      const std::size_t end = head_end + 4 + length;
      while (buf.size() < end)
        if (!fill(fd, buf)) return;
      const auto arrived = std::chrono::steady_clock::now();
      Reply reply = answer_(head, std::string_view(buf).substr(head_end + 4, length));
      // A small reply goes in one write, as a streaming server sends its events; a large
      // body is not copied.
      if (reply.body.size() <= (1u << 16)) {
        reply.head.append(reply.body);
        if (!send_all(fd, reply.head)) return;
      } else if (!send_all(fd, reply.head) || !send_all(fd, reply.body)) {
        return;
      }
      buf.erase(0, end);
      if (sent_) sent_(arrived);
    }
  }

  Answer answer_;
  Sent sent_;
  std::mutex mu_;
  int listen_ = -1;
  int port_ = 0;
  std::thread th_;
  std::vector<int> open_;
  std::vector<std::thread> served_;
};

}  // namespace varnel::bench
