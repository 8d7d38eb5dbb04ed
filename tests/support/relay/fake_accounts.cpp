// The account service beside the fake relay: its own unit, so the HTTP server's header
// and Beast's are never compiled together.
#include "support/relay/fake_relay.hpp"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace varnel::testing::relay_fake {

AccountReply account_user(const std::string& id, const std::string& username) {
  return {200, json{{"id", id}, {"username", username}}.dump(), {}};
}

struct FakeAccounts::Impl {
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  httplib::Server http;
  int port = 0;
  std::thread thread;
  std::map<std::string, AccountReply> replies;  // by bearer token
  std::vector<std::string> auths;
};

FakeAccounts::FakeAccounts() : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  i.http.Get("/auth/me", [&i](const httplib::Request& q, httplib::Response& r) {
    AccountReply reply{401, R"({"error":"unauthorized"})", {}};
    {
      std::unique_lock lk(i.mu);
      auto auth = q.get_header_value("Authorization");
      i.auths.push_back(auth);
      if (auth.starts_with("Bearer ")) {
        auto it = i.replies.find(auth.substr(7));
        if (it != i.replies.end()) reply = it->second;
      }
      // A held reply ends early when the fake goes, so no test waits for it.
      if (reply.delay.count() > 0) i.stop_cv.wait_for(lk, reply.delay, [&] { return i.stopping; });
    }
    r.status = reply.status;
    r.set_content(reply.body, "application/json");
  });
  i.http.set_keep_alive_timeout(1);  // an idle kept connection holds stop() up this long
  i.port = i.http.bind_to_any_port("127.0.0.1");
  i.thread = std::thread([&i] { i.http.listen_after_bind(); });
  while (!i.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeAccounts::~FakeAccounts() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->http.stop();
  impl_->thread.join();
}

std::string FakeAccounts::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
void FakeAccounts::answer(const std::string& token, AccountReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->replies[token] = std::move(reply);
}
std::size_t FakeAccounts::calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->auths.size();
}
std::size_t FakeAccounts::calls_with(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<std::size_t>(std::count(impl_->auths.begin(), impl_->auths.end(), "Bearer " + token));
}
std::vector<std::string> FakeAccounts::authorizations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->auths;
}

}  // namespace varnel::testing::relay_fake
