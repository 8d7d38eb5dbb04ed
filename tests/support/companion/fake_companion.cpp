/*
 * The side of the companion fake that tests call: they script replies and expected credentials
 * here and read back what arrived. The constructor starts an HTTP and a WebSocket server on one
 * shared Impl, whose mutex guards that state. Queries return copies, so a test can examine them
 * while traffic goes on, and the wait functions sleep on Impl's condition variable until a count
 * is reached or the limit passes.
 */
#include "support/companion/fake_companion.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "support/companion/fake_companion_impl.hpp"

namespace varnel::testing::companion_fake {

CompanionReply json_reply(const json& body, int status) {
  // The three empty fields are delay, location and cut_after: answer at once, no redirect, send
  // the whole body.
  return {status, body.dump(), "application/json", {}, {}, {}};
}
CompanionReply text_reply(std::string body, int status, std::string content_type) {
  return {status, std::move(body), std::move(content_type), {}, {}, {}};
}
// With body and content type both empty, the HTTP handler sets no content at all.
CompanionReply empty_reply(int status) { return {status, "", "", {}, {}, {}}; }
CompanionReply bytes_reply(std::string bytes, std::string content_type) {
  return {200, std::move(bytes), std::move(content_type), {}, {}, {}};
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return std::nullopt;
}

json RecordedRequest::json_body() const {
  // Parsing without exceptions yields a discarded value on bad input, which is turned into null
  // here. A body that is the JSON text null therefore looks the same as an unreadable one.
  auto j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

// Drops one of the two leading slashes or adds the API prefix. route(), requests_to() and
// wait_requests() all go through it, so they take paths in the same form.
std::string full_path(const std::string& path) { return path.starts_with("//") ? path.substr(1) : "/api/v1" + path; }

FakeCompanion::FakeCompanion() : impl_(std::make_unique<Impl>()) {
  impl_->http = start_http(*impl_);
  impl_->ws = start_ws(*impl_);
}

FakeCompanion::~FakeCompanion() {
  // Both servers hold a reference to Impl, so they are stopped while its mutex and records still
  // exist.
  impl_->http.reset();
  impl_->ws.reset();
}

std::string FakeCompanion::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->http_port); }
std::string FakeCompanion::api_base() const { return origin() + "/api/v1"; }
std::uint16_t FakeCompanion::http_port() const { return static_cast<std::uint16_t>(impl_->http_port); }
std::string FakeCompanion::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->ws_port) + "/ws"; }

void FakeCompanion::route(const std::string& method, const std::string& path, CompanionReply reply, HeaderRule rule) {
  std::lock_guard lk(impl_->mu);
  // The key is method, space, full path, as in "GET /api/v1/tasks/assigned". Routing the same key
  // again replaces the reply and rule for later requests; one already matched works on its own
  // copy.
  impl_->routes[method + " " + full_path(path)] = {std::move(reply), rule};
}

void FakeCompanion::expect_device(std::string api_key, std::string device_id) {
  std::lock_guard lk(impl_->mu);
  impl_->api_key = std::move(api_key);
  impl_->device_id = std::move(device_id);
}
void FakeCompanion::expect_session(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->session_token = std::move(token);
}
void FakeCompanion::expect_grant_token(std::string token) {
  std::lock_guard lk(impl_->mu);
  impl_->grant_token = std::move(token);
}

std::vector<RecordedRequest> FakeCompanion::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

// Compares with the decoded path without its query. A text with "%2F" or "?index=1", which route()
// accepts, does not find the request it served.
std::vector<RecordedRequest> FakeCompanion::requests_to(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->seen)
    if (r.path == full_path(path)) out.push_back(r);
  return out;
}

bool FakeCompanion::wait_requests(const std::string& path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // The count is tested before the first sleep, so requests that came in earlier are included. At
  // the limit the result is that of a last test.
  return impl_->cv.wait_for(lk, limit, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->seen.begin(), impl_->seen.end(),
                                                  [&](const auto& r) { return r.path == full_path(path); })) >= n;
  });
}

std::vector<std::string> FakeCompanion::header_faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

void FakeCompanion::set_welcome(bool send) {
  std::lock_guard lk(impl_->mu);
  impl_->welcome = send;
}
void FakeCompanion::set_refuse_upgrade(bool refuse) {
  std::lock_guard lk(impl_->mu);
  impl_->refuse = refuse;
}

void FakeCompanion::push(const json& frame) { send_to_all(*impl_, true, frame.dump()); }
void FakeCompanion::push_text(const std::string& text) { send_to_all(*impl_, true, text); }
void FakeCompanion::push_binary(const std::string& bytes) { send_to_all(*impl_, false, bytes); }
void FakeCompanion::close_connections() { send_to_all(*impl_, true, "\x01close"); }

std::size_t FakeCompanion::connections() const {
  std::lock_guard lk(impl_->mu);
  // Counts upgrades and is not the number still open: after one drop and reconnect this is 2 while
  // open_connections() is 1.
  return impl_->accepted;
}
std::size_t FakeCompanion::open_connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->open.size();
}
std::vector<std::string> FakeCompanion::ws_queries() const {
  std::lock_guard lk(impl_->mu);
  return impl_->queries;
}
std::size_t FakeCompanion::pings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ping_count;
}
bool FakeCompanion::wait_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->accepted >= n; });
}
bool FakeCompanion::wait_open(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Waits for exactly n, unlike the other waits, so that n = 0 can wait for the last connection to
  // go.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->open.size() == n; });
}
bool FakeCompanion::wait_pings(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->ping_count >= n; });
}

}  // namespace varnel::testing::companion_fake
