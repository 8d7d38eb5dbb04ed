// FakeWeb: one loopback HTTP server standing in for every web service the tools call
// (search APIs, result pages, the reader proxy, the image token page). Answers are set
// per method and path (a path ending in "*" matches by prefix); every request is recorded.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnel::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
};

struct Answer {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
};

class FakeWeb {
 public:
  using Route = std::function<Answer(const SeenRequest&)>;
  FakeWeb();
  ~FakeWeb();
  FakeWeb(const FakeWeb&) = delete;
  FakeWeb& operator=(const FakeWeb&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const;
  void on(const std::string& method, const std::string& path, Route r);
  void on(const std::string& method, const std::string& path, Answer a) {
    on(method, path, [a](const SeenRequest&) { return a; });
  }
  std::vector<SeenRequest> seen() const;
  std::vector<SeenRequest> seen(const std::string& path_prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::testing
