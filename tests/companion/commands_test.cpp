/*
 * Exercises the companion commands against a fake HTTP service and a real table set: a case
 * scripts replies by method and path, calls a command by name, then checks the answer, the
 * requests the fake recorded and the rows left behind. Setting a route again replaces the earlier
 * reply, while recorded requests add up through a case, so later checks use back(), at(n) or a
 * count taken before. Header faults also gather in the fake and are often checked once at the end.
 * Commands that need credentials come after configure() or after a row written straight into the
 * table. The closing cases need no service and check address overrides and text helpers directly.
 */
#include <gmock/gmock.h>

#include <fstream>

#include "companion/config.hpp"
#include "companion/mossel.hpp"
#include "companion_fixture.hpp"
#include "llm/hosted.hpp"
#include "platform/endpoints.hpp"
#include "support/temp_home.hpp"

namespace varnel::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The code goes out as "AB12" from " ab12 ". A device name of spaces alone counts as not given, so
// the body must hold pair_code and nothing else.
TEST_F(CompanionTest, BindSendsTheTrimmedUpperCaseCodeAndStoresTheCredentials) {
  fake.route("POST", "/auth/bind-device",
             json_reply({{"api_key", kKey}, {"device_id", kDevice}, {"org_id", "org-1"}, {"extra", 1}}),
             HeaderRule::Enrolment);
  auto text = call_json("tm_bind_device", {{"pairCode", " ab12 "}, {"deviceName", "   "}});
  EXPECT_EQ(text["api_key"], kKey);
  auto sent = fake.requests_to("/auth/bind-device");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json_body(), json({{"pair_code", "AB12"}}));
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  auto config = call_json("tm_get_config");
  // The reply's "extra" key must not turn up in the configuration, and keys the reply lacks read
  // as an empty email, 3600 and true. json sorts its keys, so this comparison says nothing about
  // their order; the raw text is checked for that below.
  EXPECT_EQ(config.dump(), json({{"api_key", kKey},
                                 {"device_id", kDevice},
                                 {"org_id", "org-1"},
                                 {"user_email", ""},
                                 {"sync_interval", 3600},
                                 {"enabled", true}})
                               .dump());
  // The record keeps its own key order on the wire.
  EXPECT_THAT(call("tm_get_config")->get<std::string>(), StartsWith("{\"api_key\""));
}

// Each character's full upper case, so one letter may become two.
TEST_F(CompanionTest, PairCodesTakeTheFullUpperCase) {
  fake.route("POST", "/auth/bind-device", json_reply({{"api_key", kKey}}), HeaderRule::Enrolment);
  // The third pair shows that letters outside ASCII change too, and the last that a space inside
  // the code stays, since only the ends are trimmed. In the second, one ligature becomes the three
  // letters "FFI".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" stra\u00dfe ", "STRASSE"}, {"\ufb03x1", "FFIX1"}, {"\u00e9t\u00e9", "\u00c9T\u00c9"}, {"ab c", "AB C"}};
  for (const auto& [given, sent] : cases) {
    ASSERT_TRUE(call("tm_bind_device", {{"pairCode", given}})) << given;
    EXPECT_EQ(fake.requests_to("/auth/bind-device").back().json_body()["pair_code"], sent);
  }
  // "ß" alone is "SS": two bytes, too short.
  EXPECT_EQ(call("tm_bind_device", {{"pairCode", "\u00df"}}).error(), "Invalid pair code.");
}

TEST_F(CompanionTest, EnrolmentCheckAndReplyTable) {
  // The length is taken after the trim: "  ab1 " has six characters but leaves three and is
  // refused before any request. The four of "abcd" further down do reach the service.
  auto bind = call("tm_bind_device", {{"pairCode", "  ab1 "}});
  EXPECT_EQ(bind.error(), "Invalid pair code.");
  EXPECT_TRUE(fake.requests().empty());

  // An empty object is the smallest 2xx reply that still parses, so registration succeeds on it
  // and hands the same text back.
  fake.route("POST", "/auth/register-device", json_reply(json::object()), HeaderRule::Enrolment);
  auto reg = call("tm_register_device", {{"deviceName", "Desk"}, {"orgId", " org "}, {"userEmail", " a@b.c "}});
  ASSERT_TRUE(reg) << reg.error();
  EXPECT_EQ(reg->get<std::string>(), "{}");
  auto body = fake.requests_to("/auth/register-device").at(0).json_body();
  EXPECT_EQ(body["user_email"], "a@b.c");
  // Only the email is trimmed. The organisation goes out with its spaces, and since the reply
  // names none, the value sent is also the one stored.
  EXPECT_EQ(body["org_id"], " org ");
  EXPECT_EQ(body["os_info"], "Linux (x86_64)");
  EXPECT_EQ(body["account_type"], "creator");
  // No device id was configured or passed in, so the command makes one itself; only its prefix can
  // be checked.
  EXPECT_THAT(body["device_id"].get<std::string>(), StartsWith("VR_"));
  // A 2xx reply without credentials stores empty ones (kept as the service relies on it).
  EXPECT_EQ(text("SELECT value FROM tm_config WHERE key = 'org_id'"), " org ");
  EXPECT_EQ(text("SELECT value FROM tm_config WHERE key = 'api_key'"), "");

  fake.route("POST", "/auth/bind-device", text_reply("nope", 404), HeaderRule::Enrolment);
  EXPECT_EQ(call("tm_bind_device", {{"pairCode", "abcd"}}).error(), "Bind failed (404 Not Found): nope");
}

TEST_F(CompanionTest, RequestFailureTable) {
  // Credentials must be in place first, otherwise the command answers "skipped" without a request
  // and no row of the table would be tested.
  configure();
  struct Case {
    CompanionReply reply;
    std::string want;
  };
  // A status outside 2xx gives path, code, reason phrase and body; 599 has no standard phrase,
  // hence the placeholder. A 2xx whose body is not JSON, the empty 204 included, is a parse error
  // instead. Only the start is compared, because the parser's own words follow it.
  const std::vector<Case> cases = {
      {text_reply("nope", 404), "/tasks/assigned failed (404 Not Found): nope"},
      {text_reply("odd", 599), "/tasks/assigned failed (599 <unknown status code>): odd"},
      {text_reply("boom", 500), "/tasks/assigned failed (500 Internal Server Error): boom"},
      {text_reply("<html>", 200, "text/html"), "Parse error: "},
      {empty_reply(204), "Parse error: "},
  };
  for (const auto& c : cases) {
    fake.route("GET", "/tasks/assigned", c.reply);
    auto r = call("tm_sync_task_inbox");
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error(), StartsWith(c.want));
  }
  EXPECT_TRUE(fake.header_faults().empty());
  // The query carries the device id; the key never travels in a query.
  EXPECT_EQ(fake.requests_to("/tasks/assigned").at(0).query, "device_id=dev-7");

  // A port nobody listens on.
  platform::ServiceEndpoints dead;
  dead.tm_api_base = "http://127.0.0.1:1/api/v1";
  // The endpoints are swapped in the registry after the earlier calls, and the next call already
  // uses them, so the command must not hold on to the address it used before.
  registry->put(std::make_shared<platform::ServiceEndpoints>(dead));
  auto refused = call("tm_sync_task_inbox");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("Request failed: "));
  // The transport's own message becomes part of this error, which callers see, so the key must not
  // appear anywhere in it.
  EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr(kKey)));
}

TEST_F(CompanionTest, InboxPullWritesPrunesAndKeepsRowsOnAMalformedReply) {
  configure();
  // One row carries a remote id and one has none. Both must survive a reply without a list, and
  // both go once a real list arrives that names neither.
  exec(
      "INSERT INTO tm_inbox (id, remote_task_id, goal) VALUES ('inbox_1', 'old', 'stale'), ('inbox_2', NULL, 'local')");
  exec("INSERT INTO tm_inbox_messages (id, inbox_id, content) VALUES ('msg_1', 'inbox_1', 'answer')");
  // A reply without a task list says nothing of which tasks are gone.
  fake.route("GET", "/tasks/assigned", json_reply({{"error", "maintenance"}}));
  EXPECT_EQ(call_json("tm_sync_task_inbox"), json({{"api_count", 0}, {"pruned", 0}, {"synced", 0}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox_messages"), 1);

  // Five entries, three written: "PENDING" counts as pending despite its capitals, t2 is completed
  // and left out, the entry without a task_id is skipped, and t1 comes twice. t3 has only an id
  // and shows the defaults.
  json tasks = json::array({
      {{"task_id", "t1"},
       {"status", "PENDING"},
       {"project_id", "p1"},
       {"push_to_vr", true},
       {"members", json::array({"a", "b"})}},
      {{"task_id", "t2"}, {"status", "completed"}},
      {{"status", "pending"}},
      {{"task_id", "t1"}, {"goal", "second"}, {"room", {{"project_name", "Room"}}}},
      {{"task_id", "t3"}},
  });
  fake.route("GET", "/tasks/assigned", json_reply({{"tasks", tasks}}));
  // synced counts writes, not rows: t1, t1 again and t3 make 3, while the table ends with 2 rows.
  // The 2 pruned are the rows inserted at the start, the one without a remote id among them.
  EXPECT_EQ(call_json("tm_sync_task_inbox"), json({{"api_count", 5}, {"pruned", 2}, {"synced", 3}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox"), 2);
  // A message belongs to its inbox row, so pruning inbox_1 must take msg_1 along.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_inbox_messages"), 0);
  // The later t1 entry replaces the whole row, not just the fields it names: p1, the push flag and
  // the members from the first entry are gone. The project name comes from the nested room object.
  EXPECT_EQ(text("SELECT goal || '|' || status || '|' || project_name || '|' || COALESCE(project_id, 'null') || '|' || "
                 "room_push || '|' || COALESCE(room_members, 'null') FROM tm_inbox WHERE remote_task_id = 't1'"),
            "second|pending|Room|null|0|null");
  EXPECT_EQ(text("SELECT goal || '|' || priority || '|' || from_user FROM tm_inbox WHERE remote_task_id = 't3'"),
            "Assigned task|normal|Manager");
  // Two rows of one fetch never share an id.
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM tm_inbox"), 2);

  // An empty list is a list: every row goes.
  fake.route("GET", "/tasks/assigned", json_reply(json::array()));
  // The list may also come bare, without the "tasks" object around it. The 2 pruned here are t1
  // and t3 from the pull before.
  EXPECT_EQ(call_json("tm_sync_task_inbox"), json({{"api_count", 0}, {"pruned", 2}, {"synced", 0}}));
}

// The inbox pull treats missing credentials as a normal answer with a "skipped" mark, while the
// other commands fail. Their texts differ in wording and are compared whole, so changing one is a
// visible change. None of them may send a request.
TEST_F(CompanionTest, NotConfiguredAnswers) {
  EXPECT_EQ(call_json("tm_sync_task_inbox"), json({{"pruned", 0}, {"skipped", "not_configured"}, {"synced", 0}}));
  EXPECT_EQ(call("tm_sync_now").error(), "Tamsor not configured.");
  EXPECT_EQ(call("tm_sync_asset", {{"category", ""}, {"assetType", ""}, {"title", ""}}).error(),
            "Pellory not configured.");
  EXPECT_EQ(call("tm_submit_text", {{"taskId", "t"}, {"content", "c"}}).error(), "TM not configured.");
  EXPECT_EQ(call("tm_tm_session").error(), "TM not configured.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CompanionTest, DeliverablesCarryTheirFieldsPartsAndTypes) {
  configure();
  fake.route("POST", "/sync/deliverable", json_reply({{"z", 1}, {"a", 2}}));
  auto submitted = call("tm_submit_text", {{"taskId", "t1"}, {"content", "done"}});
  ASSERT_TRUE(submitted) << submitted.error();
  EXPECT_EQ(submitted->get<std::string>(), R"({"a":2,"z":1})");
  auto sent = fake.requests_to("/sync/deliverable");
  // Compared as text, so the key order counts as well as the values. device_id and user_id come
  // from the configuration, not from the call.
  EXPECT_EQ(
      sent.at(0).body,
      R"({"content":"done","deliverable_type":"text","device_id":"dev-7","task_id":"t1","user_id":"me@example.org"})");

  TempDir dir;
  // The type depends on the extension exactly as spelled: "REPORT.PDF" misses the entry that
  // "a.pdf" hits and falls back to the general type. ".key" is the odd one: std::filesystem sees
  // no extension in such a name, yet the Keynote type is expected, so the lookup cannot rest on
  // path::extension().
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"deck.ppt", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
           {"REPORT.PDF", "application/octet-stream"},
           {".key", "application/x-iwork-keynote-sffkey"},
           {"a.pdf", "application/pdf"}}) {
    auto path = dir.path() / name;
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the command opens the file.
    std::ofstream(path) << "bytes of " << name;
    ASSERT_TRUE(call("tm_submit_file", {{"taskId", "t1"}, {"filePath", path.string()}}));
    auto parts = fake.requests_to("/sync/deliverable").back().parts;
    ASSERT_EQ(parts.size(), 6u);
    std::vector<std::string> names;
    for (auto& p : parts) names.push_back(p.name);
    // The order of the parts is checked along with their names: the fields come first and the file
    // last. The asset upload does it the other way round.
    EXPECT_EQ(names,
              (std::vector<std::string>{"device_id", "user_id", "task_id", "deliverable_type", "file_name", "file"}));
    EXPECT_EQ(parts[4].content, name);
    EXPECT_EQ(parts[5].filename, name);
    EXPECT_EQ(parts[5].content_type, type);
    EXPECT_EQ(parts[5].content, "bytes of " + name);
  }
  EXPECT_TRUE(fake.header_faults().empty());

  auto missing = call("tm_submit_file", {{"taskId", "t1"}, {"filePath", (dir.path() / "gone").string()}});
  EXPECT_THAT(missing.error(), StartsWith("Cannot read file: "));
  fake.route("POST", "/sync/deliverable", empty_reply(404));
  // This error carries only the reply's body, without status or path, so an empty 404 leaves the
  // bare prefix. Empty content is accepted and still sent.
  EXPECT_EQ(call("tm_submit_text", {{"taskId", "t"}, {"content", ""}}).error(), "Deliverable submit failed: ");
}

// Without a filePath the asset goes out as a JSON body, with one as multipart parts, and the two
// forms treat empty fields differently.
TEST_F(CompanionTest, AssetSyncInBothForms) {
  configure();
  fake.route("POST", "/sync/asset", json_reply({{"ok", true}}));
  auto r = call("tm_sync_asset", {{"category", "web"},
                                  {"assetType", "site"},
                                  {"title", ""},
                                  {"assetId", ""},
                                  {"sourceRef", " owner/repo "},
                                  {"renderType", "  "},
                                  {"deliverableKey", " k "},
                                  {"description", " d "}});
  ASSERT_TRUE(r) << r.error();
  // Each optional field has its own rule: the empty assetId and the blank renderType are left out,
  // deliverableKey is trimmed, and description keeps its spaces. The title is sent even when
  // empty, and the short source reference becomes a full address.
  EXPECT_EQ(fake.requests_to("/sync/asset").at(0).json_body(), json({{"category", "web"},
                                                                     {"type", "site"},
                                                                     {"title", ""},
                                                                     {"source_ref", "https://github.com/owner/repo"},
                                                                     {"deliverable_key", "k"},
                                                                     {"description", " d "}}));

  TempDir dir;
  auto path = dir.path() / "report.pdf";
  std::ofstream(path) << "%PDF";
  ASSERT_TRUE(call(
      "tm_sync_asset",
      {{"category", "doc"}, {"assetType", "pdf"}, {"title", ""}, {"status", "final"}, {"filePath", path.string()}}));
  auto parts = fake.requests_to("/sync/asset").at(1).parts;
  // Four parts, because the empty title is dropped here although the JSON form sends it. The file
  // part comes first and has the general type even for a .pdf, unlike a deliverable.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "report.pdf");
  EXPECT_EQ(parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(parts[1].name, "category");
  EXPECT_EQ(parts[2].name, "type");
  EXPECT_EQ(parts[3].name, "status");
  EXPECT_TRUE(fake.header_faults().empty());

  fake.route("POST", "/sync/asset", text_reply("too big", 413));
  EXPECT_EQ(
      call("tm_sync_asset", {{"category", "doc"}, {"assetType", "pdf"}, {"title", "t"}, {"filePath", path.string()}})
          .error(),
      "/sync/asset failed (413 Payload Too Large): too big");
}

TEST_F(CompanionTest, DailySyncPostsTheGoldenPacket) {
  configure();
  exec("INSERT INTO conversations (id, title) VALUES ('c1', 'one')");
  // Sixty tasks are more than the 50 the reply speaks of, with 20 in each of the three states. The
  // padded ids t01 to t60 sort as text in the same order as their numbers.
  for (int i = 1; i <= 60; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "t%02d", i);
    // The last goal is 100 characters long but 101 bytes, since "é" takes two bytes in UTF-8. A
    // limit of 100 therefore gives different results when counted in bytes and in characters.
    std::string g = i == 60 ? std::string("\u00e9") + std::string(99, 'y') : "goal " + std::to_string(i);
    exec(std::string("INSERT INTO tasks (id, conversation_id, goal, status) VALUES ('") + id + "', 'c1', '" + g +
         "', '" +
         (i % 3 == 0   ? "completed"
          : i % 3 == 1 ? "failed"
                       : "running") +
         "')");
  }
  fake.route("POST", "/sync/daily", json_reply({{"received", 50}}));
  auto r = call("tm_sync_now");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), R"({"received":50})");
  auto sent = fake.requests_to("/sync/daily").at(0);
  EXPECT_EQ(sent.header("X-Sync-Mode"), "incremental");
  EXPECT_TRUE(fake.header_faults().empty());
  auto packet = ojson::parse(sent.body);
  // The date changes from day to day, so only its length is checked; it is then overwritten with
  // the fixed word that lets the rest be compared with the stored packet.
  EXPECT_EQ(packet["sync_date"].get<std::string>().size(), 10u);
  packet["sync_date"] = "DATE";
  std::ifstream golden(std::string(COMPANION_GOLDEN_DIR) + "/daily_sync_packet.json");
  ASSERT_TRUE(golden);
  EXPECT_EQ(packet, ojson::parse(golden));
}

TEST_F(CompanionTest, SessionCheckoutAndAccountToken) {
  configure();
  fake.route("POST", "/sync/tm-session", json_reply({{"token", "sess-1"}}));
  ASSERT_TRUE(call("tm_tm_session"));
  EXPECT_EQ(call_json("tm_get_session"), json({{"checkout_base", ""}, {"has_session", true}, {"token", "sess-1"}}));
  auto url = call("tm_checkout_web_url", {{"productId", "p 1&2"}});
  // The product id is encoded as a form value: the space becomes "+" and "&" becomes "%26", so it
  // cannot start a parameter of its own. A missing qty is sent as 1.
  EXPECT_EQ(url->get<std::string>(), "https://store.example/checkout?product_id=p+1%262&qty=1&token=sess-1");
  exec("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('checkout_base', 'https://tamsor.shop/pay?x=1')");
  // The stored base already has a query, so the parameters must join it with "&" instead of a
  // second "?".
  EXPECT_EQ(call("tm_checkout_web_url", {{"productId", "p"}, {"qty", -2}})->get<std::string>(),
            "https://tamsor.shop/pay?x=1&product_id=p&qty=-2&token=sess-1");
  // A refId changes more than the added ref parameter: the address starts from the store's base
  // again, although checkout_base is still set in the table.
  EXPECT_EQ(call("tm_checkout_web_url", {{"productId", "p"}, {"refId", "r"}})->get<std::string>(),
            "https://store.example/checkout?product_id=p&qty=1&token=sess-1&ref=r");
  exec("DELETE FROM tm_config WHERE key = 'tm_session_token'");
  EXPECT_EQ(call("tm_checkout_web_url", {{"productId", "p"}, {"refId", ""}}).error(), "No TM session.");

  EXPECT_EQ(*call("get_vr_token"), "");
  // The token is stored and returned as given, spaces included; the trim happens only where
  // hosted_login_token reads it. The user record below is likewise kept as plain text and never
  // has to parse.
  ASSERT_TRUE(call("save_vr_token", {{"token", " tok "}}));
  EXPECT_EQ(*call("get_vr_token"), " tok ");
  EXPECT_EQ(llm::hosted_login_token(*db), "tok");
  ASSERT_TRUE(call("save_vr_user", {{"userJson", "not json"}}));
  EXPECT_EQ(*call("get_vr_user"), "not json");
}

// Follows a grant through its states: the request stores it without approval, the poll brings
// approval and token, the read uses that token, and a 401 ends it. Each step relies on the row the
// one before left in tm_data_grants.
TEST_F(CompanionTest, GrantRoad) {
  const std::string host = fake.origin();
  // A path starting with "//" is matched from the root of the fake's origin, whereas one with a
  // single slash lies under its API base. The grant commands build their address from the tmHost
  // they are given, so they need the first form.
  fake.route("POST", "//api/v1/data/grant", json_reply({{"grant_id", "g/1?x"}}), HeaderRule::Plain);
  auto id =
      call("request_tm_data_grant", {{"tmHost", host}, {"deviceId", "d"}, {"scope", "sales,stock"}, {"reason", "why"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "g/1?x");
  EXPECT_EQ(call("read_tm_data", {{"dataset", "sales"}}).error(),
            "No approved grant found for dataset 'sales'. Request access in Settings \u2192 TM Data.");

  // The route is given in decoded form. The id contains "/" and "?" on purpose: put into the
  // address as it stands, it would split into a further segment and a query.
  fake.route("GET", "//api/v1/data/grant/g/1?x", json_reply({{"status", "approved"}, {"access_token", "gt"}}),
             HeaderRule::Plain);
  auto polled = call("poll_tm_grant_status", {{"grantId", "g/1?x"}});
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(*polled, "approved");
  // The id travels as one path segment.
  EXPECT_EQ(fake.requests().back().raw_path, "/api/v1/data/grant/g%2F1%3Fx");

  fake.expect_grant_token("gt");
  fake.route("GET", "//api/v1/data/sales", json_reply({{"rows", 3}}), HeaderRule::Grant);
  // The grant's scope is the list "sales,stock", so one grant serves a dataset that is only one of
  // its entries.
  EXPECT_EQ(*call("read_tm_data", {{"dataset", "sales"}}), ojson({{"rows", 3}}));
  // "%" and "_" in a name are letters, not wildcards.
  EXPECT_THAT(call("read_tm_data", {{"dataset", "%"}}).error(), StartsWith("No approved grant found"));
  EXPECT_THAT(call("read_tm_data", {{"dataset", "s_les"}}).error(), StartsWith("No approved grant found"));
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];

  fake.route("GET", "//api/v1/data/sales", text_reply("no", 401), HeaderRule::Grant);
  EXPECT_EQ(call("read_tm_data", {{"dataset", "sales"}}).error(),
            "Access token expired or revoked. Please request a new grant.");
  // The 401 is also written to the row, so the refusal outlasts this call.
  EXPECT_EQ(text("SELECT status FROM tm_data_grants WHERE grant_id = 'g/1?x'"), "expired");
  EXPECT_THAT(call("poll_tm_grant_status", {{"grantId", "none"}}).error(), StartsWith("Grant not found: "));
}

// A value the table cannot give as text, or a text that is not the key's kind, reads as
// that key's default.
TEST_F(CompanionTest, UnreadableConfigValuesReadAsTheDefaults) {
  // The value is pasted into the statement unquoted, so a case picks the storage kind too: '60' in
  // quotes is text, X'00ff' a blob and a bare 60 a number.
  struct Case {
    std::string value;  // an SQL expression
    std::int64_t interval;
  };
  // A sign is allowed but needs digits after it, and the whole text must be the number: ' 60' and
  // '60s' give 3600 instead of 60. The twenty nines do not fit 64 bits and give the default rather
  // than a clipped value. Zero and negative numbers are returned as they are.
  const std::vector<Case> cases = {{"'+60'", 60},     {"'-5'", -5}, {"'0'", 0},    {"' 60'", 3600},
                                   {"'60s'", 3600},   {"''", 3600}, {"'+'", 3600}, {"'99999999999999999999'", 3600},
                                   {"X'00ff'", 3600}, {"60", 60}};
  for (const auto& c : cases) {
    exec("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('sync_interval', " + c.value + ")");
    EXPECT_EQ(call_json("tm_get_config")["sync_interval"], c.interval) << c.value;
  }
  // The blob is not valid UTF-8, so the key reads as empty and the sync finds itself not
  // configured. "TRUE" in capitals does not count as true.
  exec("INSERT OR REPLACE INTO tm_config (key, value) VALUES ('api_key', X'ff00fe'), ('enabled', 'TRUE')");
  auto config = call_json("tm_get_config");
  EXPECT_EQ(config["enabled"], false);
  EXPECT_EQ(call("tm_sync_now").error(), "Tamsor not configured.");
  EXPECT_TRUE(fake.requests().empty());
}

// A redirect to another host (another name and port) is followed, but the bearer of
// each kind of request stays behind.
TEST_F(CompanionTest, ARedirectToAnotherHostCarriesNoCredential) {
  configure();
  FakeCompanion elsewhere;
  const std::string landed = "http://localhost:" + std::to_string(elsewhere.http_port()) + "/api/v1/landed";
  elsewhere.route("GET", "/landed", json_reply({{"tasks", json::array()}}), HeaderRule::Any);
  elsewhere.route("POST", "/landed", json_reply({{"ok", 1}}), HeaderRule::Any);
  CompanionReply moved = empty_reply(307);
  moved.location = landed;
  // The row is written already approved, with its token, so the read can run without a request and
  // a poll first.
  exec(
      "INSERT INTO tm_data_grants (grant_id, device_id, scope, status, access_token, tm_host) VALUES ('g', 'd', "
      "'sales', 'approved', 'grant-secret', '" +
      fake.origin() + "')");
  struct Case {
    const char* method;
    const char* path;
    const char* command;
    json args;
    const char* secret;
  };
  const std::vector<Case> cases = {
      {"GET", "/tasks/assigned", "tm_sync_task_inbox", json::object(), kKey},
      {"GET", "//api/v1/data/sales", "read_tm_data", {{"dataset", "sales"}}, "grant-secret"},
  };
  for (const auto& c : cases) {
    fake.route(c.method, c.path, moved, HeaderRule::Any);
    // The second service keeps its requests across the cases, so arrival is measured against the
    // count before the call.
    const auto before = elsewhere.requests().size();
    auto r = call(c.command, c.args);
    ASSERT_TRUE(r) << c.command << ": " << r.error();
    auto reached = elsewhere.requests();
    ASSERT_EQ(reached.size(), before + 1) << c.command;
    EXPECT_EQ(reached.back().method, c.method) << c.command;
    EXPECT_FALSE(reached.back().header("Authorization")) << c.command;
    EXPECT_FALSE(reached.back().header("X-Device-ID")) << c.command;
    // The two headers above are the known carriers; this loop looks through every header value, so
    // the secret cannot travel under another name unnoticed.
    for (const auto& [name, value] : reached.back().headers)
      EXPECT_THAT(value, ::testing::Not(HasSubstr(c.secret))) << c.command << " " << name;
  }
}

// A body names the device or the account: a 307 or 308 that would take it to another
// origin is refused and nothing reaches there, while within the origin the body goes on.
TEST_F(CompanionTest, ARedirectNeverTakesABodyToAnotherOrigin) {
  configure();
  FakeCompanion elsewhere;
  elsewhere.route("POST", "/landed", json_reply({{"ok", 1}}), HeaderRule::Any);
  const std::string landed = elsewhere.api_base() + "/landed";
  const json args{{"taskId", "t"}, {"content", "the deliverable"}};
  // 307 and 308 both require the method and body to be repeated at the new address, which is why
  // these two are refused here. A 303 drops the body and is followed, as the next case shows.
  for (int status : {307, 308}) {
    CompanionReply moved = empty_reply(status);
    moved.location = landed;
    fake.route("POST", "/sync/deliverable", moved, HeaderRule::Any);
    EXPECT_EQ(call("tm_submit_text", args).error(),
              "Submit failed: Redirect to another origin refused: " + landed + " would receive the request's body")
        << status;
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  CompanionReply moved = empty_reply(308);
  // A location without a host resolves against the address just asked, so the hop stays within the
  // origin. The Device rule on the target checks that the credentials are still sent there.
  moved.location = "/api/v1/sync/kept";
  fake.route("POST", "/sync/deliverable", moved, HeaderRule::Any);
  fake.route("POST", "/sync/kept", json_reply({{"ok", 1}}), HeaderRule::Device);
  ASSERT_TRUE(call("tm_submit_text", args));
  EXPECT_THAT(fake.requests_to("/sync/kept").at(0).body, HasSubstr("the deliverable"));
}

// Within the origin a redirect keeps the request's credentials; a hop to another port
// or host drops them and never brings them back, and a chain of them has an end.
TEST_F(CompanionTest, RedirectsKeepCredentialsWithinTheirOrigin) {
  configure();
  FakeCompanion elsewhere;
  auto moved = [](int status, std::string to) {
    CompanionReply r = empty_reply(status);
    r.location = std::move(to);
    return r;
  };
  fake.route("GET", "/tasks/assigned", moved(302, "/api/v1/tasks/here"), HeaderRule::Device);
  fake.route("GET", "/tasks/here", json_reply({{"tasks", json::array()}}), HeaderRule::Device);
  ASSERT_TRUE(call("tm_sync_task_inbox"));
  EXPECT_EQ(fake.requests_to("/tasks/here").size(), 1u);

  // Another port of the same host, then back: no credential on either later hop.
  fake.route("GET", "/tasks/assigned", moved(301, elsewhere.api_base() + "/hop"), HeaderRule::Any);
  // The Plain rule on this hop and on the one back to the first service records a fault if a
  // credential appears. Returning to the original origin must not restore what the first hop
  // dropped.
  elsewhere.route("GET", "/hop", moved(307, fake.api_base() + "/tasks/back"), HeaderRule::Plain);
  fake.route("GET", "/tasks/back", json_reply({{"tasks", json::array()}}), HeaderRule::Plain);
  ASSERT_TRUE(call("tm_sync_task_inbox"));
  EXPECT_EQ(fake.requests_to("/tasks/back").size(), 1u);

  // A byte download and a POST answered 303, which goes on as a GET.
  fake.route("GET", "/sync/scaffold/website", moved(302, elsewhere.origin() + "/files/site.zip"), HeaderRule::Any);
  elsewhere.route("GET", "//files/site.zip", bytes_reply("zip"), HeaderRule::Plain);
  TempDir dir;
  ASSERT_TRUE(call("tm_download_website_scaffold", {{"savePath", (dir.path() / "s.zip").string()}}));
  fake.route("POST", "/sync/deliverable", moved(303, elsewhere.api_base() + "/done"), HeaderRule::Any);
  elsewhere.route("GET", "/done", json_reply({{"ok", true}}), HeaderRule::Plain);
  ASSERT_TRUE(call("tm_submit_text", {{"taskId", "t"}, {"content", "c"}}));
  // The 303 turned the POST into a GET, so the deliverable's text never reaches the other origin.
  EXPECT_EQ(elsewhere.requests_to("/done").at(0).body, "");
  EXPECT_TRUE(fake.header_faults().empty()) << fake.header_faults()[0];
  EXPECT_TRUE(elsewhere.header_faults().empty()) << elsewhere.header_faults()[0];

  fake.route("GET", "/tasks/assigned", moved(302, "/api/v1/tasks/assigned"), HeaderRule::Device);
  EXPECT_EQ(call("tm_sync_task_inbox").error(), "Request failed: Maximum (10) redirects followed");
  // The first two pulls in this case asked this path once each. The loop adds the first request
  // and ten followed redirects, 11 in all, and stops instead of following an eleventh.
  EXPECT_EQ(fake.requests_to("/tasks/assigned").size(), 2u + 11u);
}

// A grant host given in clear is refused unless it is a loopback host, before anything
// is sent (192.0.2.7 is a documentation address: no test may reach it).
TEST_F(CompanionTest, AGrantHostInClearIsRefusedBeforeAnyConnection) {
  const std::string plain = "an unencrypted address is taken only for a loopback host";
  // The scheme is compared without regard to case and a port makes no difference. An address with
  // no scheme at all gets an error of its own below.
  for (const std::string host : {"http://192.0.2.7", "http://192.0.2.7:8080", "HTTP://example.org"}) {
    EXPECT_EQ(
        call("request_tm_data_grant", {{"tmHost", host}, {"deviceId", "d"}, {"scope", "s"}, {"reason", "r"}}).error(),
        "Failed to reach TM: " + plain)
        << host;
  }
  EXPECT_EQ(call("request_tm_data_grant", {{"tmHost", "192.0.2.7"}, {"deviceId", "d"}, {"scope", "s"}, {"reason", "r"}})
                .error(),
            "Failed to reach TM: not an address of the expected scheme");
  // The refusal comes before anything is stored, so no half-made grant stays behind to be polled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tm_data_grants"), 0);
  // A row stored before the rule: its poll and its read go nowhere either.
  exec(
      "INSERT INTO tm_data_grants (grant_id, device_id, scope, status, access_token, tm_host) VALUES ('g', 'd', "
      "'sales', 'approved', 'tok', 'http://192.0.2.7')");
  EXPECT_EQ(call("poll_tm_grant_status", {{"grantId", "g"}}).error(), "Failed to check grant: " + plain);
  EXPECT_EQ(call("read_tm_data", {{"dataset", "sales"}}).error(), "Failed to read data: " + plain);
  EXPECT_TRUE(fake.requests().empty());
  // Loopback hosts in clear are taken, by name too.
  fake.route("POST", "//api/v1/data/grant", json_reply({{"grant_id", "g2"}}), HeaderRule::Plain);
  // The port is the fake's own, but the host is given by name, so the rule has to accept
  // "localhost" and not only numeric loopback addresses.
  const std::string local = "http://localhost:" + std::to_string(fake.http_port());
  EXPECT_EQ(*call("request_tm_data_grant", {{"tmHost", local}, {"deviceId", "d"}, {"scope", "s"}, {"reason", "r"}}),
            "g2");
}

// A 2xx body that stops short is a body failure, not a failed request; an error body
// that stops short is read as empty.
TEST_F(CompanionTest, ABodyCutMidwayIsABodyFailure) {
  configure();
  // Sends only the first half of the body, so the transfer ends before the announced length. The
  // original reply is passed by value and stays whole.
  auto cut = [](CompanionReply r) {
    r.cut_after = r.body.size() / 2;
    return r;
  };
  const std::string closed = "transfer closed with ";
  fake.route("GET", "/tasks/assigned", cut(json_reply({{"tasks", json::array({1, 2, 3, 4, 5, 6})}})));
  EXPECT_THAT(call("tm_sync_task_inbox").error(), StartsWith("Parse error: " + closed));
  fake.route("GET", "/sync/scaffold/website", cut(bytes_reply(std::string(4096, 'z'))));
  TempDir dir;
  const auto path = (dir.path() / "site.zip").string();
  EXPECT_THAT(call("tm_download_website_scaffold", {{"savePath", path}}).error(),
              StartsWith("Read body failed: " + closed));
  // The target path must not exist after a failed download; a partial archive there could be taken
  // for a complete one.
  EXPECT_FALSE(std::filesystem::exists(path));
  fake.route("GET", "/sync/scaffold/website", cut(text_reply("a long error text", 500)));
  // The status is already known when the body breaks off, so it is still reported and only the
  // text after the colon is lost.
  EXPECT_EQ(call("tm_download_website_scaffold", {{"savePath", path}}).error(),
            "GET " + fake.api_base() + "/sync/scaffold/website failed (500 Internal Server Error): ");
  exec("INSERT INTO tm_data_grants (grant_id, device_id, scope, tm_host) VALUES ('g', 'd', 's', '" + fake.origin() +
       "')");
  fake.route("GET", "//api/v1/data/grant/g", cut(json_reply({{"status", "approved"}})), HeaderRule::Plain);
  EXPECT_THAT(call("poll_tm_grant_status", {{"grantId", "g"}}).error(), StartsWith(closed));
}

TEST(Endpoints, OverridesFollowTheRules) {
  struct Case {
    const char* api;
    std::string want;
  };
  const platform::ServiceEndpoints defaults;
  // A trailing slash is removed, and the path has to end in /api/v1. A refused value leaves the
  // built-in base in place, so each refused case expects the default, which the loop then uses to
  // tell whether a warning is due.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/v1"},
      {"http://localhost:1/api/v1", "http://localhost:1/api/v1"},
      {"https://staging.example/api/v1", "https://staging.example/api/v1"},
      {"http://staging.example/api/v1", defaults.tm_api_base},  // plain http off loopback
      {"ftp://127.0.0.1/api/v1", defaults.tm_api_base},
      {"https://staging.example/v2", defaults.tm_api_base},
      {"\xff\xfe", defaults.tm_api_base},
      {"not a url", defaults.tm_api_base},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // The lookup is passed in as a function, so the case never touches the process environment and
    // cannot disturb others. Other names answer null, which counts as unset.
    auto e = platform::endpoints_from_env(
        [&](const char* name) -> const char* { return std::string_view(name) == "VR_TM_API_BASE" ? c.api : nullptr; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(e.tm_api_base, c.want) << c.api;
    // A refused value is named by its variable only: it may hold a credential.
    if (c.want == defaults.tm_api_base) {
      EXPECT_THAT(log, StartsWith("[VR-Endpoints] VR_TM_API_BASE ignored: ")) << c.api;
      EXPECT_THAT(log, ::testing::Not(HasSubstr(c.api))) << c.api;
    } else {
      EXPECT_EQ(log, "") << c.api;
    }
  }
  auto ws = platform::endpoints_from_env([](const char* name) -> const char* {
    if (std::string_view(name) == "VR_TM_WS_URL") return "ws://10.0.0.2/ws";
    if (std::string_view(name) == "VR_CHECKOUT_BASE") return "http://[::1]:9/checkout";
    return nullptr;
  });
  EXPECT_EQ(ws.tm_ws_url, defaults.tm_ws_url);
  EXPECT_EQ(ws.checkout_base, "http://[::1]:9/checkout");
}

// The hosted models' base follows the same rules and says so the same way.
TEST(Endpoints, TheCloudApiUrlFollowsTheSameRules) {
  // A refused value yields no address here instead of a default, and the path need not end in
  // /api/v1.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"https://cloud.example/v1/", "https://cloud.example/v1"},
      {"http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"http://example.com", std::nullopt},
      {"\xff", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    ::testing::internal::CaptureStderr();
    auto got = platform::cloud_api_url_from_env(
        [&](const char* name) -> const char* { return std::string_view(name) == "VR_CLOUD_API_URL" ? raw : nullptr; });
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, want) << raw;
    if (want) {
      EXPECT_EQ(log, "") << raw;
    } else {
      EXPECT_THAT(log, StartsWith("[VR-Endpoints] VR_CLOUD_API_URL ignored: ")) << raw;
      EXPECT_THAT(log, ::testing::Not(HasSubstr(raw))) << raw;
    }
  }
  // An unset variable and a refused one give the same result; only the warning tells them apart.
  EXPECT_EQ(platform::cloud_api_url_from_env([](const char*) -> const char* { return nullptr; }), std::nullopt);
}

TEST(CompanionHelpers, SourceRefsAndFlowTexts) {
  using companion::normalize_source_ref;
  // Only two non-empty parts around a single slash are taken as a repository. "/abs" has nothing
  // before its slash and "a/b/c" has one part too many, so both stay as they are, as does a full
  // address. Spaces alone become an empty text.
  EXPECT_EQ(normalize_source_ref("  owner/repo "), "https://github.com/owner/repo");
  EXPECT_EQ(normalize_source_ref("/abs"), "/abs");
  EXPECT_EQ(normalize_source_ref("a/b/c"), "a/b/c");
  EXPECT_EQ(normalize_source_ref("https://x/y"), "https://x/y");
  EXPECT_EQ(normalize_source_ref("   "), "");
  EXPECT_FALSE(companion::looks_like_flow_json("not json"));
}

}  // namespace
}  // namespace varnel::testing
