/*
 * Runs an HTTP server on a free loopback port in its own thread and answers from a table of
 * scripted replies. Tests fill the table through route() and later read the log, while the
 * server's handler threads look up routes and append to the log, so both sides take the same
 * mutex. A request is matched on its exact method and path.
 */
#include "fake_provider.hpp"

#include <httplib.h>

#include <thread>

namespace varnel::testing {

struct FakeProvider::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, std::pair<std::vector<ProviderReply>, std::size_t>> routes;
  std::vector<ProviderRequest> log;

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ProviderRequest r{req.method, req.path, req.get_header_value("Authorization"), req.body,
                      req.has_header("Authorization")};
    // Logged before the lookup, so a request that ends in the 404 below still shows up in
    // requests() and count().
    log.push_back(r);
    auto it = routes.find(req.method + " " + req.path);
    if (it == routes.end()) {
      res.status = 404;
      res.set_content("no route", "text/plain");
      return;
    }
    auto& [replies, next] = it->second;
    // With three replies the calls get 0, 1, 2, 2 and so on. A route needs at least one reply,
    // since size() - 1 wraps on an empty list.
    const ProviderReply& reply = replies[std::min(next, replies.size() - 1)];
    ++next;
    res.status = reply.status;
    res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  impl_->server.Get(".*", h);
  impl_->server.Post(".*", h);
  impl_->server.set_keep_alive_timeout(1);  // an idle kept connection holds stop() up this long
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so origin() is valid once the constructor returns.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeProvider::~FakeProvider() {
  impl_->server.stop();
  // A std::thread destroyed while joinable ends the process.
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeProvider::route(const std::string& method, const std::string& path, std::vector<ProviderReply> replies) {
  std::lock_guard lock(impl_->mu);
  // Scripting a route again replaces its replies and restarts at the first; the log is kept.
  impl_->routes[method + " " + path] = {std::move(replies), 0};
}

std::vector<ProviderRequest> FakeProvider::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::size_t FakeProvider::count(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log) n += r.path == path;
  return n;
}

}  // namespace varnel::testing
