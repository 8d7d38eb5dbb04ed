// The companion link as a new user meets it, over a running bridge and its /events
// socket, against a fake companion service: pairing, the device websocket, a task
// dispatched, updated and revoked, and the deliverables. Shared by the in-process shell
// and the built executable.
#pragma once
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge_client.hpp"
#include "core/json.hpp"
#include "ipc/call.hpp"
#include "platform/endpoints.hpp"
#include "support/companion/fake_companion.hpp"

namespace varnel::testing {

namespace cf = companion_fake;

// The characters +, / and = change under percent-encoding to %2B, %2F and %3D, so the key has two
// spellings. The search for leaks at the end of the road looks for both; change the two constants
// together.
inline constexpr const char* kRoadKey = "key-Secret+/=42";
inline constexpr const char* kRoadKeyEncoded = "key-Secret%2B%2F%3D42";
inline constexpr const char* kRoadDevice = "dev-7";

// Points an in-process shell's companion endpoints at the fake.
inline void point_at_fake(ipc::StateRegistry& state, const cf::FakeCompanion& fake) {
  // The endpoints not set here keep their default-constructed values.
  platform::ServiceEndpoints endpoints;
  endpoints.tm_api_base = fake.api_base();
  endpoints.tm_ws_url = fake.ws_url();
  state.put(std::make_shared<platform::ServiceEndpoints>(endpoints));
}

// Every message of an /events socket, read on a thread of its own until the server ends
// the connection or the collector goes.
class EventCollector {
 public:
  EventCollector(std::uint16_t port, const std::string& token) : socket_(port, token) {
    // The thread starts in the body, not in the initialiser list, because reader_ is declared
    // before the mutex, the condition variable and the vectors that the thread uses; here they are
    // all constructed.
    reader_ = std::thread([this] {
      while (auto m = socket_.next()) {
        // Parsing does not throw: text that is not JSON gives a discarded value, which is no
        // object. It stays out of seen_ but is still kept in texts_, so the search for secrets
        // covers it.
        auto j = json::parse(*m, nullptr, false);
        std::lock_guard lk(mu_);
        texts_.push_back(*m);
        if (j.is_object()) seen_.push_back(std::move(j));
        cv_.notify_all();
      }
    });
  }
  ~EventCollector() {
    // Interrupting ends the blocked read so that the join can return. The join must come before
    // the members go, since the thread still uses them.
    socket_.interrupt();
    reader_.join();
  }
  // True once an event `name` whose payload satisfies `pred` arrived (bounded wait).
  bool wait_for(const std::string& name, const std::function<bool(const json&)>& pred,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    // Each wake-up looks through everything seen since the start, so an event that came before the
    // call counts, and so does an old one of the same name. Callers need a payload that tells the
    // new event apart. The predicate runs with the mutex held and must not call back into the
    // collector.
    return cv_.wait_for(lk, limit, [&] {
      for (const auto& e : seen_)
        if (e.value("event", "") == name && pred(e.value("payload", json()))) return true;
      return false;
    });
  }
  bool wait_for(const std::string& name, const json& payload) {
    // The whole payload must be equal: an extra or missing field is no match, and the wait then
    // runs to its limit.
    return wait_for(name, [&](const json& p) { return p == payload; });
  }
  // Copies of the payloads in order of arrival; it does not wait, so call it after a wait_for that
  // ensures the event is there.
  std::vector<json> named(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& e : seen_)
      if (e.value("event", "") == name) out.push_back(e.value("payload", json()));
    return out;
  }
  std::vector<std::string> texts() {
    std::lock_guard lk(mu_);
    return texts_;
  }

 private:
  EventSocket socket_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> seen_;
  std::vector<std::string> texts_;
};

// The command's "ok" value, or null with a failure recorded.
inline json bridge_ok(std::uint16_t port, const std::string& token, const std::string& command,
                      const json& args = json::object()) {
  auto r = post_ipc(port, token, command, args.dump());
  auto body = json::parse(r.body, nullptr, false);
  EXPECT_TRUE(r.status == 200 && body.is_object() && body.contains("ok")) << command << ": " << r.body;
  // A missing "ok" also gives null, as does a command whose answer is null; the recorded failure
  // is what tells them apart.
  return body.is_object() ? body.value("ok", json()) : json();
}

// A command's text reply, parsed as the JSON it holds.
inline json bridge_json(std::uint16_t port, const std::string& token, const std::string& command,
                        const json& args = json::object()) {
  auto ok = bridge_ok(port, token, command, args);
  // The reply is decoded twice, once as the bridge's body and once as the text inside "ok". An
  // "ok" that is not text gives null.
  return ok.is_string() ? json::parse(ok.get<std::string>(), nullptr, false) : json();
}

// The whole road; `work` is a folder for the deliverable file.
inline void run_companion_road(std::uint16_t port, const std::string& token, cf::FakeCompanion& fake,
                               EventCollector& events, const std::filesystem::path& work) {
  // The steps build on one another and count requests from zero, so the road needs a fresh fake
  // and an unpaired app. A failed ASSERT leaves just this function; the caller goes on.
  fake.expect_device(kRoadKey, kRoadDevice);
  fake.route("POST", "/auth/bind-device",
             cf::json_reply({{"api_key", kRoadKey}, {"device_id", kRoadDevice}, {"org_id", "org-1"}}),
             cf::HeaderRule::Enrolment);
  // The code is typed with spaces and in lower case; the service must receive it as AB12.
  auto bound = bridge_json(port, token, "tm_bind_device", {{"pairCode", " ab12 "}});
  EXPECT_EQ(bound["device_id"], kRoadDevice);
  auto enrol = fake.requests_to("/auth/bind-device");
  ASSERT_EQ(enrol.size(), 1u);
  EXPECT_EQ(enrol[0].json_body(), json({{"pair_code", "AB12"}}));
  auto config = bridge_json(port, token, "tm_get_config");
  // The key, device and organisation come from the pairing reply; that reply holds no other
  // fields, so the app supplies the rest.
  EXPECT_EQ(config, json({{"api_key", kRoadKey},
                          {"device_id", kRoadDevice},
                          {"enabled", true},
                          {"org_id", "org-1"},
                          {"sync_interval", 3600},
                          {"user_email", ""}}));

  // In place before the dispatch, because the reconcile that follows it counts this list: one task
  // from the service, one synced, none pruned.
  fake.route(
      "GET", "/tasks/assigned",
      cf::json_reply({{"tasks", json::array({{{"task_id", "t1"}, {"goal", "Write it"}, {"status", "pending"}}})}}));
  fake.route("POST", "/tasks/ack", cf::json_reply({{"ok", true}}), cf::HeaderRule::AuthOnly);
  EXPECT_TRUE(bridge_ok(port, token, "tm_start_ws").is_null());
  // The push below needs a connected socket, so the status event is awaited first. Its ids are not
  // those of the pairing: dev-1 here, dev-7 for the bound device.
  ASSERT_TRUE(
      events.wait_for("tm-ws-status", {{"client_id", "client-1"}, {"connected", true}, {"device_id", "dev-1"}}));

  fake.push({{"channel", "task_dispatch"},
             {"event", "new_task"},
             {"data", {{"task_id", "t1"}, {"goal", "Write it"}, {"from_user", "Ann"}}}});
  ASSERT_TRUE(events.wait_for("tm-task-dispatched", [](const json& p) { return p.value("task_id", "") == "t1"; }));
  // The request and inbox checks below do not wait; this event is their sign that the dispatch has
  // been handled.
  ASSERT_TRUE(events.wait_for("tm-inbox-update",
                              {{"action", "reconcile"}, {"result", {{"api_count", 1}, {"pruned", 0}, {"synced", 1}}}}));
  EXPECT_EQ(events.named("tm-task-dispatched").at(0)["from_user"], "Ann");
  auto acks = fake.requests_to("/tasks/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].json_body(), json({{"device_id", kRoadDevice}, {"status", "accepted"}, {"task_id", "t1"}}));
  // The acknowledgement names the device in its body and not in a header.
  EXPECT_FALSE(acks[0].header("X-Device-ID"));
  EXPECT_EQ(fake.requests_to("/tasks/assigned").at(0).query, "device_id=dev-7");
  auto items = bridge_ok(port, token, "get_inbox_items");
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["remote_task_id"], "t1");
  // The inbox has an id of its own, apart from the service's t1; later events and the message
  // command use it.
  const std::string inbox_id = items[0].value("id", "");

  fake.push({{"channel", "task_dispatch"},
             {"event", "task_update"},
             {"data", {{"task_id", "t1"}, {"update_type", "goal_change"}, {"content", "Write it twice"}}}});
  ASSERT_TRUE(events.wait_for("tm-inbox-update",
                              {{"action", "task_update"}, {"inbox_id", inbox_id}, {"update_type", "goal_change"}}));
  // One goal change has two effects: the item's goal is replaced, and the new text is also kept as
  // a message from the manager.
  EXPECT_EQ(bridge_ok(port, token, "get_inbox_items").at(0)["goal"], "Write it twice");
  auto messages = bridge_ok(port, token, "get_inbox_messages", {{"inboxId", inbox_id}});
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["sender"], "tm:Manager");
  EXPECT_EQ(messages[0]["content"], "Write it twice");

  // The list is emptied before the revoke is pushed; with the old reply t1 would still count as
  // assigned, while the event expects one item pruned.
  fake.route("GET", "/tasks/assigned", cf::json_reply({{"tasks", json::array()}}));
  fake.push({{"channel", "task_dispatch"}, {"event", "revoke"}, {"data", {{"task_id", "t1"}}}});
  ASSERT_TRUE(events.wait_for("tm-inbox-update", {{"action", "revoke"}, {"pruned", 1}, {"task_id", "t1"}}));
  EXPECT_EQ(bridge_ok(port, token, "get_inbox_items"), json::array());
  EXPECT_EQ(bridge_ok(port, token, "get_inbox_messages", {{"inboxId", inbox_id}}), json::array());

  fake.route("POST", "/sync/deliverable", cf::json_reply({{"received", true}}));
  // The task has already left the inbox, yet a deliverable for it is still sent, under the
  // service's id.
  EXPECT_EQ(bridge_json(port, token, "tm_submit_text", {{"taskId", "t1"}, {"content", "done"}}),
            json({{"received", true}}));
  auto file = work / "report.pdf";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // submitted.
  std::ofstream(file) << "%PDF-1.4";
  EXPECT_EQ(bridge_json(port, token, "tm_submit_file", {{"taskId", "t1"}, {"filePath", file.string()}}),
            json({{"received", true}}));
  auto sent = fake.requests_to("/sync/deliverable");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json_body(), json({{"content", "done"},
                                       {"deliverable_type", "text"},
                                       {"device_id", kRoadDevice},
                                       {"task_id", "t1"},
                                       {"user_id", ""}}));
  const auto& parts = sent[1].parts;
  ASSERT_EQ(parts.size(), 6u);
  std::vector<std::pair<std::string, std::string>> fields;
  // The file part gives its content type in place of its content, so one comparison covers names,
  // order, values and type; the bytes are compared separately below.
  for (const auto& p : parts) fields.emplace_back(p.name, p.name == "file" ? p.content_type : p.content);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{{"device_id", kRoadDevice},
                                                                      {"user_id", ""},
                                                                      {"task_id", "t1"},
                                                                      {"deliverable_type", "file"},
                                                                      {"file_name", "report.pdf"},
                                                                      {"file", "application/pdf"}}));
  EXPECT_EQ(parts[5].filename, "report.pdf");
  EXPECT_EQ(parts[5].content, "%PDF-1.4");

  // The message is built just when the check fails, so index 0 is not read from an empty list.
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  // One connection served the whole road; a reconnect on the way would raise the count.
  EXPECT_EQ(fake.connections(), 1u);
  // Only the settings reply hands the key out; no event carries it.
  for (const auto& text : events.texts())
    for (const char* secret : {kRoadKey, kRoadKeyEncoded}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace varnel::testing
