/*
 * Answers GET requests on a loopback port from a table of routes, on a thread of its own. Each
 * request is noted before its route is looked up, under the lock the test's calls take, so
 * unrouted ones are kept too.
 */
#include "support/fake_github.hpp"

#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace varnel::testing {

struct FakeGithub::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::map<std::string, std::pair<int, std::string>> routes;
  std::vector<Seen> seen;
};

FakeGithub::FakeGithub() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.server.Get(R"(.*)", [&i](const httplib::Request& q, httplib::Response& r) {
    std::string key = q.path;
    // Only this parameter joins the key: "/t?recursive=1&x=2" is looked up and noted as
    // "/t?recursive=1".
    if (q.has_param("recursive")) key += "?recursive=" + q.get_param_value("recursive");
    std::lock_guard lk(i.mu);
    i.seen.push_back({key, q.get_header_value("User-Agent"), q.get_header_value("Accept")});
    auto it = i.routes.find(key);
    if (it == i.routes.end()) {
      r.status = 404;
      r.set_content("404: Not Found", "text/plain");
      return;
    }
    r.status = it->second.first;
    r.set_content(it->second.second, "application/octet-stream");
  });
  i.server.set_keep_alive_timeout(1);  // an idle kept connection holds stop() up this long
  // Bound before the thread starts, so base() has its port as soon as the constructor returns.
  i.port = i.server.bind_to_any_port("127.0.0.1");
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
}

FakeGithub::~FakeGithub() {
  // stop() must come before join(), since it is what makes listen_after_bind() return.
  impl_->server.stop();
  impl_->thread.join();
}

void FakeGithub::route(const std::string& path, std::string body, int status) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[path] = {status, std::move(body)};
}

std::vector<FakeGithub::Seen> FakeGithub::seen() {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::string FakeGithub::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace varnel::testing
