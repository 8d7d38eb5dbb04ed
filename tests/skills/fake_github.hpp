// A loopback stand-in for GitHub's API, raw and download hosts: routes map a request
// path (query included) to a status and a body, and every request's path and headers
// are kept for the test to check. Serves on its own thread until destroyed.
#pragma once
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "skills/github_source.hpp"

namespace varnel::testing {

class FakeGithub {
 public:
  struct Seen {
    std::string path, user_agent, accept;
  };
  FakeGithub() {
    server_.Get(R"(.*)", [this](const httplib::Request& q, httplib::Response& r) {
      std::string key = q.path;
      if (q.has_param("recursive")) key += "?recursive=" + q.get_param_value("recursive");
      std::lock_guard lk(mu_);
      seen_.push_back({key, q.get_header_value("User-Agent"), q.get_header_value("Accept")});
      auto it = routes_.find(key);
      if (it == routes_.end()) {
        r.status = 404;
        r.set_content("404: Not Found", "text/plain");
        return;
      }
      r.status = it->second.first;
      r.set_content(it->second.second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeGithub() {
    server_.stop();
    thread_.join();
  }
  void route(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    routes_[path] = {status, std::move(body)};
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  skills::GithubHosts hosts() const {
    skills::GithubHosts h;
    h.api_base = base() + "/api";
    h.raw_base = base() + "/raw";
    return h;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> routes_;
  std::vector<Seen> seen_;
};

}  // namespace varnel::testing
