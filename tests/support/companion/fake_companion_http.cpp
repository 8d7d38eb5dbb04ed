/*
 * The HTTP server of the companion fake. Each request is turned into a record, matched to a
 * scripted route, checked against the route's header rule, stored and answered, all in handle().
 * The shared state is locked for the match, the check and the storing, and released before the
 * reply is delayed or sent. HttpSide owns the server and its thread, and is ready for requests
 * once constructed.
 */
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/companion/fake_companion_impl.hpp"

namespace varnel::testing::companion_fake {

namespace {

// The caller must hold owner.mu, as this reads the expected credentials and appends to the faults.
// One request can add several: under Device, lacking both headers adds two.
void check_rule(FakeCompanion::Impl& owner, const RecordedRequest& rec, HeaderRule rule) {
  auto auth = rec.header("Authorization");
  auto dev = rec.header("X-Device-ID");
  auto fault = [&](const std::string& what) { owner.faults.push_back(rec.method + " " + rec.path + ": " + what); };
  auto bearer = [&](const std::string& want, const char* what) {
    // A missing header is an empty optional and so differs from any text. The comparison is exact,
    // scheme and case included.
    if (auth != "Bearer " + want) fault(std::string("Authorization is not the ") + what);
  };
  switch (rule) {
    case HeaderRule::Device:
      bearer(owner.api_key, "device key");
      if (!dev)
        fault("no X-Device-ID");
      else if (*dev != owner.device_id)
        fault("X-Device-ID is not the device id");
      break;
    case HeaderRule::AuthOnly:
      bearer(owner.api_key, "device key");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Enrolment:
      if (auth) fault("Authorization sent");
      if (dev) fault("X-Device-ID sent");
      // Also exact: "application/json; charset=utf-8" counts as a fault.
      if (rec.header("Content-Type") != "application/json") fault("not the JSON content type");
      break;
    case HeaderRule::Checkout:
      bearer(owner.session_token, "session token");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Plain:
      if (auth) fault("Authorization sent");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Grant:
      bearer(owner.grant_token, "grant token");
      if (dev) fault("X-Device-ID sent");
      break;
    case HeaderRule::Any:
      break;
  }
}

void handle(FakeCompanion::Impl& owner, const httplib::Request& q, httplib::Response& r,
            const httplib::ContentReader* reader) {
  RecordedRequest rec;
  rec.method = q.method;
  rec.path = q.path;
  // For the target "/a%2Fb?index=1" the query is "index=1", raw_path is "/a%2Fb" and path, which
  // the library has decoded, is "/a/b".
  auto at = q.target.find('?');
  rec.query = at == std::string::npos ? "" : q.target.substr(at + 1);
  rec.raw_path = q.target.substr(0, at);
  // httplib adds these four entries to the headers itself; the client did not send them.
  for (const auto& [k, v] : q.headers)
    if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
      rec.headers.emplace_back(k, v);
  // POST, PUT and PATCH come with a reader, and their body is there only once it has been pulled
  // through it.
  if (reader) {
    if (q.is_multipart_form_data()) {
      (*reader)(
          [&](const httplib::MultipartFormData& f) {
            // Called at the start of each part, before its content, so the chunks that follow
            // belong to the last part in the list. A part may take several chunks, hence the
            // append.
            rec.parts.push_back({f.name, f.filename, f.content_type, ""});
            return true;
          },
          [&](const char* d, std::size_t n) {
            rec.parts.back().content.append(d, n);
            return true;
          });
    } else {
      (*reader)([&](const char* d, std::size_t n) {
        rec.body.append(d, n);
        return true;
      });
    }
  } else {
    rec.body = q.body;
  }
  CompanionReply reply{404, "not found", "text/plain", {}, {}, {}};
  {
    std::lock_guard lk(owner.mu);
    // The most precise route first: the path as sent with its query, the path as sent,
    // then the decoded path.
    auto it = owner.routes.end();
    // Without a query the first key ends in a bare "?", which an ordinary route does not match,
    // and the search moves on to the next key.
    for (const auto& key : {rec.raw_path + "?" + rec.query, rec.raw_path, rec.path}) {
      it = owner.routes.find(rec.method + " " + key);
      if (it != owner.routes.end()) break;
    }
    if (it != owner.routes.end()) {
      // Copied under the lock, so the delay below needs no lock and the route may be replaced
      // meanwhile. An unrouted request keeps the 404 and is not checked, but it is still recorded.
      reply = it->second.first;
      check_rule(owner, rec, it->second.second);
    }
    // Recorded before the delay and the answer, so a client that has its reply will find its
    // request in the list.
    owner.seen.push_back(rec);
    owner.notify();
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  r.status = reply.status;
  if (reply.location) r.set_header("Location", *reply.location);
  if (reply.cut_after) {
    // The provider runs after handle() has returned, so it shares ownership of the body.
    auto body = std::make_shared<std::string>(reply.body);
    const std::size_t cut = std::min(*reply.cut_after, body->size());
    // With a body of 10 bytes and a cut at 4, a length of 10 is announced, the call at offset 0
    // sends 4 bytes and the call at offset 4 gives up.
    r.set_content_provider(body->size(), reply.content_type,
                           [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset >= cut) return false;  // drops the connection
                             return sink.write(body->data() + offset, cut - offset);
                           });
    return;
  }
  if (!reply.body.empty() || !reply.content_type.empty()) r.set_content(reply.body, reply.content_type.c_str());
}

struct HttpSide : Side {
  httplib::Server server;
  std::thread thread;

  explicit HttpSide(FakeCompanion::Impl& owner) {
    auto plain = [&owner](const httplib::Request& q, httplib::Response& r) { handle(owner, q, r, nullptr); };
    auto with_body = [&owner](const httplib::Request& q, httplib::Response& r, const httplib::ContentReader& c) {
      handle(owner, q, r, &c);
    };
    // One pattern takes every path; the choice of route is left to handle().
    server.Get(".*", plain);
    server.Delete(".*", plain);
    server.Post(".*", with_body);
    server.Put(".*", with_body);
    server.Patch(".*", with_body);
    server.set_keep_alive_timeout(1);  // an idle kept connection holds stop() up this long
    // Binding comes before the thread starts, so the port is known when the constructor returns.
    owner.http_port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    // A stop before the listener runs is lost, and its join would wait for ever.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpSide() override {
    // Ends the listening loop, without which the join would not return; the server has to outlive
    // its thread.
    server.stop();
    thread.join();
  }
};

}  // namespace

std::unique_ptr<Side> start_http(FakeCompanion::Impl& owner) { return std::make_unique<HttpSide>(owner); }

}  // namespace varnel::testing::companion_fake
