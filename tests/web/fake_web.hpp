// FakeWeb: one loopback HTTP server standing in for every web service the tools call
// (search APIs, result pages, the reader proxy, the image token page). Answers are set
// per method and path (a path ending in "*" matches by prefix); every request is recorded.
#pragma once
#include <httplib.h>
#include <strings.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varnel::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
};

struct Answer {
  int status = 200;
  std::string content_type = "text/html";
  std::string body;
};

class FakeWeb {
 public:
  using Route = std::function<Answer(const SeenRequest&)>;
  FakeWeb() {
    // Catch-all handlers (not a pre-routing hook, which runs before the body is read).
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
      Route route;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
        std::string path = req.path;
        for (const auto& [key, r] : routes_) {
          const auto& [method, p] = key;
          if (method != req.method) continue;
          if (p == path || (p.ends_with("*") && path.starts_with(p.substr(0, p.size() - 1)))) route = r;
        }
      }
      Answer a = route ? route(seen) : Answer{404, "text/plain", "no route"};
      res.status = a.status;
      res.set_content(a.body, a.content_type.c_str());
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    server_.Delete(".*", handle);
    server_.Patch(".*", handle);
    server_.set_keep_alive_max_count(1);  // no idle connection holds stop() up
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeWeb() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  void on(const std::string& method, const std::string& path, Route r) {
    std::lock_guard lock(mu_);
    routes_[{method, path}] = std::move(r);
  }
  void on(const std::string& method, const std::string& path, Answer a) {
    on(method, path, [a](const SeenRequest&) { return a; });
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<SeenRequest> seen(const std::string& path_prefix) const {
    std::vector<SeenRequest> out;
    for (auto& r : seen())
      if (r.target.starts_with(path_prefix)) out.push_back(r);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<SeenRequest> seen_;
};

}  // namespace varnel::testing
