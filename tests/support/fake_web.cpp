/*
 * Runs an httplib server on its own thread and answers from a route table that a test can change
 * while the server is up. One shared handler serves five HTTP methods: it records the request and
 * picks a route under the lock, then calls that route with the lock released. The constructor
 * returns once the server reports that it is running, and the destructor stops it before joining
 * the thread.
 */
#include "support/fake_web.hpp"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace varnel::testing {

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

struct FakeWeb::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::vector<SeenRequest> seen;
};

FakeWeb::FakeWeb() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  // Catch-all handlers (not a pre-routing hook, which runs before the body is read).
  auto handle = [&i](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.target, req.body, {}};
    for (const auto& [k, v] : req.headers) seen.headers.emplace_back(k, v);
    Route route;
    {
      std::lock_guard lock(i.mu);
      i.seen.push_back(seen);
      std::string path = req.path;
      for (const auto& [key, r] : i.routes) {
        const auto& [method, p] = key;
        if (method != req.method) continue;
        if (p == path || (p.ends_with("*") && path.starts_with(p.substr(0, p.size() - 1)))) route = r;
      }
    }
    // The route is a copy and runs without the lock, so it may block or call on() and seen()
    // without deadlock.
    Answer a = route ? route(seen) : Answer{404, "text/plain", "no route"};
    res.status = a.status;
    res.set_content(a.body, a.content_type.c_str());
  };
  i.server.Get(".*", handle);
  i.server.Post(".*", handle);
  i.server.Put(".*", handle);
  i.server.Delete(".*", handle);
  i.server.Patch(".*", handle);
  i.server.set_keep_alive_max_count(1);  // no idle connection holds stop() up
  i.port = i.server.bind_to_any_port("127.0.0.1");
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  while (!i.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWeb::~FakeWeb() {
  impl_->server.stop();
  impl_->thread.join();
}

int FakeWeb::port() const { return impl_->port; }

void FakeWeb::on(const std::string& method, const std::string& path, Route r) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{method, path}] = std::move(r);
}

std::vector<SeenRequest> FakeWeb::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<SeenRequest> FakeWeb::seen(const std::string& path_prefix) const {
  std::vector<SeenRequest> out;
  // Filters a copy, so the lock is not held here; the target includes the query, so a prefix such
  // as "/s?q=" also works.
  for (auto& r : seen())
    if (r.target.starts_with(path_prefix)) out.push_back(r);
  return out;
}

}  // namespace varnel::testing
