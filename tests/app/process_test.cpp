// The built varnel executable as a real process in a temporary HOME.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bridge_client.hpp"
#include "varnel_process.hpp"
#include "core/json.hpp"
#include "store/sqlite.hpp"
#include "support/fake_llm_server.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

extern char** environ;

using namespace varnel;
using namespace varnel::testing;

namespace {

// A connection that sends the start of a request header and then nothing.
struct HalfOpen {
  int fd = -1;
  explicit HalfOpen(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    constexpr std::string_view kPart = "POST /ipc/get_api_keys HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    (void)::send(fd, kPart.data(), kPart.size(), MSG_NOSIGNAL);
  }
  ~HalfOpen() {
    if (fd >= 0) ::close(fd);
  }
  HalfOpen(HalfOpen&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  // The server has closed it (end of file or reset), waiting at most `ms`.
  bool closed_by_server(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  }
};

std::vector<HalfOpen> flood(std::uint16_t port, int n) {
  std::vector<HalfOpen> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.emplace_back(port);
  return out;
}

// Retries until the bridge answers a command again (the limit bounds the wait).
bool answers_again(const Varnel& v) {
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (post_ipc(v.port, v.token, "get_api_keys").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

TEST(Process, HalfOpenFloodIsCappedAndTimedOut) {
  TempDir home;
  Varnel v(home.path());
  ASSERT_TRUE(v.wait_listening()) << v.err();
  auto held = flood(v.port, 600);  // beyond the cap of 512
  // Each one beyond the cap took the place of the one that had waited longest.
  EXPECT_TRUE(held.front().closed_by_server(30000));
  EXPECT_FALSE(held.back().closed_by_server(0));
  // Without a complete header, the held ones are closed after the header time limit.
  EXPECT_TRUE(held[300].closed_by_server(60000));
  EXPECT_TRUE(held.back().closed_by_server(60000));
  EXPECT_TRUE(answers_again(v));
}

TEST(Process, OutOfDescriptorsTheAcceptLoopBacksOff) {
  TempDir home;
  Varnel v(home.path(), 256);  // fewer descriptors than the connection cap
  ASSERT_TRUE(v.wait_listening()) << v.err();
  auto held = flood(v.port, 400);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double before = v.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // An accept loop that re-armed at once would burn a whole core here.
  EXPECT_LT(v.cpu_seconds() - before, 2.0);
  // Answering again once descriptors are free is not checked here: under the sanitizers
  // the runtime's own type checks fail while the process is out of descriptors.
}

TEST(Process, ClosingMainEndsWithZeroAndCleansUp) {
  TempDir home;
  {
    Varnel v(home.path());
    ASSERT_TRUE(v.wait_listening()) << v.err();
    auto data = home.path() / ".varnel";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "chats.db"), 0600u);
    EXPECT_EQ(mode_of(data / "assets.db"), 0600u);
    EXPECT_EQ(mode_of(v.info()), 0600u);
    // Start-up makes no request, so the HTTP library is not loaded yet.
    EXPECT_FALSE(v.maps("libcurl")) << "loaded at start-up";
    // Nor the image codecs, which wait for the first image.
    for (const char* codec : {"libwebp", "libtiff", "libjpeg", "libgif", "libstb"})
      EXPECT_FALSE(v.maps(codec)) << codec << " loaded at start-up";
    EXPECT_EQ(json::parse(post_ipc(v.port, v.token, "no_such_command").body),
              json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(post_ipc(v.port, "", "get_api_keys").status, 401);
    EXPECT_EQ(http_request(v.port, v.token, HttpVerb::Post, "/window/main/close").status, 200);
    EXPECT_EQ(v.exit_code(), 0);
    EXPECT_FALSE(std::filesystem::exists(v.info()));
    EXPECT_EQ(v.err(), "");
  }
  // A second start on the same files reports nothing and ends cleanly on SIGTERM.
  Varnel again(home.path());
  ASSERT_TRUE(again.wait_listening()) << again.err();
  EXPECT_EQ(json::parse(post_ipc(again.port, again.token, "get_api_keys").body), json({{"ok", json::array()}}));
  again.signal(SIGTERM);
  EXPECT_EQ(again.exit_code(), 0);
  EXPECT_FALSE(std::filesystem::exists(again.info()));
  EXPECT_EQ(again.err(), "");
}

// The number of rows `sql` counts in a copy of `db` made without its -wal and -shm, as a
// user's backup of the file alone would be; -1 when the copy cannot be read.
std::int64_t rows_in_copy_alone(const std::filesystem::path& db, const std::string& sql) {
  const auto copy = db.parent_path().parent_path() / ("copy-of-" + db.filename().string());
  std::filesystem::remove(copy);
  std::filesystem::copy_file(db, copy);
  auto conn = store::Connection::open(copy.string());
  if (!conn) return -1;
  auto n = conn->query_one(sql, {}, [](const store::Row& r) { return r.i64(0); });
  return n ? *n : -1;
}

// However the app ends cleanly, each store's rows are in its main file.
TEST(Process, ACleanEndLeavesEachStoreWholeInItsMainFile) {
  for (const char* how : {"window close", "SIGTERM"}) {
    SCOPED_TRACE(how);
    TempDir home;
    const auto data = home.path() / ".varnel";
    const auto doc = home.path() / "notes.md";
    std::ofstream(doc) << "# notes\n";
    Varnel v(home.path());
    ASSERT_TRUE(v.wait_listening()) << v.err();
    auto call = [&](const std::string& command, const json& args) {
      auto r = json::parse(post_ipc(v.port, v.token, command, args.dump()).body, nullptr, false);
      EXPECT_TRUE(r.is_object() && r.contains("ok")) << command << ": " << r.dump();
    };
    call("create_conversation", {{"id", "kept"}, {"title", "Kept"}});
    call("save_message", {{"msg", {{"conversation_id", "kept"}, {"role", "user"}, {"content", "hello"}}}});
    call("import_asset", {{"path", doc.string()}});
    if (std::string(how) == "SIGTERM")
      v.signal(SIGTERM);
    else
      EXPECT_EQ(http_request(v.port, v.token, HttpVerb::Post, "/window/main/close").status, 200);
    EXPECT_EQ(v.exit_code(), 0);
    EXPECT_EQ(rows_in_copy_alone(data / "chats.db", "SELECT count(*) FROM messages WHERE conversation_id = 'kept'"), 1);
    EXPECT_EQ(rows_in_copy_alone(data / "assets.db", "SELECT count(*) FROM assets"), 1);
  }
}

TEST(Process, SigintEndsItCleanly) {
  TempDir home;
  Varnel v(home.path());
  ASSERT_TRUE(v.wait_listening()) << v.err();
  v.signal(SIGINT);
  EXPECT_EQ(v.exit_code(), 0);
  EXPECT_FALSE(std::filesystem::exists(v.info()));
}

// A model on the loopback address over plain http is reached through the one HTTP client,
// whose library the first request loads (the start loads none of it).
TEST(Process, ALoopbackModelIsReachedThroughTheHttpLibrary) {
  TempDir home;
  FakeLlmServer server;
  server.always("/v1/chat/completions", json_reply(chat_reply("pong")));
  Varnel v(home.path());
  ASSERT_TRUE(v.wait_listening()) << v.err();
  auto call = [&](const std::string& command, const json& args) {
    auto r = post_ipc(v.port, v.token, command, args.dump());
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.contains("ok")) << command << ": " << r.body;
    return body.value("ok", json());
  };
  EXPECT_FALSE(v.maps("libcurl")) << "loaded before a request";
  call("add_api_key", {{"provider", "openai"},
                       {"keyValue", "sk-test"},
                       {"label", "fake"},
                       {"baseUrl", server.key_base()},
                       {"model", "m"},
                       {"capability", "chat"}});
  const auto keys = call("get_api_keys", json::object());
  ASSERT_EQ(keys.size(), 1u) << keys;
  const auto tested = call("test_api_key", {{"keyId", keys[0]["id"]}});
  EXPECT_TRUE(tested.is_string() && tested.get<std::string>().starts_with("✅ Connection successful!")) << tested;
  EXPECT_EQ(server.requests_to("/v1/chat/completions").size(), 1u);
  EXPECT_TRUE(v.maps("libcurl"));
}

// A mission waiting on a model that never answers is a background job at exit: SIGTERM
// cancels it, and the turn records its end before the process is gone.
TEST(Process, EndsWithinItsGraceWhileAMissionRuns) {
  TempDir home;
  FakeLlmServer server;
  server.always("/v1/chat/completions", stall_headers());
  {
    Varnel v(home.path());
    ASSERT_TRUE(v.wait_listening()) << v.err();
    auto call = [&](const std::string& command, const json& args) {
      auto r = post_ipc(v.port, v.token, command, args.dump());
      EXPECT_EQ(r.status, 200) << command;
      auto body = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(body.contains("ok")) << command << ": " << r.body;
    };
    call("add_api_key", {{"provider", "openai"},
                         {"keyValue", "sk-test"},
                         {"label", "fake"},
                         {"baseUrl", server.key_base()},
                         {"model", "m"},
                         {"capability", "chat"}});
    call("save_llm_config",
         {{"provider", "openai"}, {"apiKey", "sk-test"}, {"modelId", "m"}, {"providerUrl", server.key_base()}});
    call("create_conversation", {{"id", "c1"}, {"title", "t"}});
    call("create_task", {{"id", "t1"}, {"conversationId", "c1"}, {"goal", "say hello"}});
    call("start_mission", {{"taskId", "t1"}});
    ASSERT_TRUE(server.wait_for_requests(1, kStartLimit)) << v.err();
    v.signal(SIGTERM);
    EXPECT_EQ(v.exit_code(), 0) << v.err();
  }
  server.release_stalls();
  auto db = store::Connection::open((home.path() / ".varnel" / "chats.db").string());
  ASSERT_TRUE(db) << db.error();
  auto row = db->query_one("SELECT status || '/' || last_turn_outcome FROM tasks WHERE id = 't1'", {},
                           [](const store::Row& r) { return r.text(0); });
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, "idle/interrupted");
}

// A flow run whose process is killed in the middle of a step (kill -9: nothing runs at
// exit) is found at the next start with no runner: it waits on the cut-off step, which
// Resume runs again to the end.
TEST(Process, AFlowRunKilledWithTheAppCanBeResumedAfterARestart) {
  TempDir home;
  const auto sop = home.path() / ".varnel" / "sop";
  const auto work = sop / "workspaces" / "hang";
  std::filesystem::create_directories(sop / "flows");
  std::filesystem::create_directories(work);
  const std::string flow_path = (sop / "flows" / "hang.vrflow.json").string();
  std::ofstream(flow_path)
      << json{{"id", "hang"},
              {"name", "Hang"},
              {"steps",
               json::array({json{
                   {"id", "wait"},
                   {"label", "Wait for release"},
                   {"tool", "run_shell"},
                   {"args", {{"command", "touch started; while [ ! -f release ]; do sleep 0.1; done; echo released"}}},
                   {"output", {{"key", "waited"}}}}})}}
             .dump();
  auto ok = [](const Varnel& v, const std::string& command, const json& args) {
    auto r = post_ipc(v.port, v.token, command, args.dump());
    EXPECT_EQ(r.status, 200) << command;
    auto body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("ok")) << command << ": " << r.body;
    return body.is_object() ? body.value("ok", json()) : json();
  };
  std::string run;
  {
    Varnel v(home.path());
    ASSERT_TRUE(v.wait_listening()) << v.err();
    run = ok(v, "flow_run", {{"flowPath", flow_path}, {"inputs", json::object()}}).value("id", "");
    ASSERT_TRUE(run.starts_with("flw_")) << run;
    auto end = std::chrono::steady_clock::now() + kStartLimit;
    while (!std::filesystem::exists(work / "started") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(work / "started")) << v.err();
    v.signal(SIGKILL);
    ASSERT_TRUE(v.exited(kStartLimit));
    // A killed process leaves its bridge.json; the next start must not be read from it.
    std::filesystem::remove(v.info());
  }
  Varnel again(home.path());
  ASSERT_TRUE(again.wait_listening()) << again.err();
  const std::string interrupted =
      "Interrupted: the app stopped while this step was running. Resume runs it again; Skip goes on without it.";
  json view = ok(again, "flow_status", {{"runId", run}});
  EXPECT_EQ(view["status"], "waiting_error");
  EXPECT_EQ(view["current_step"], 0);
  EXPECT_EQ(view["ask"], interrupted);
  ASSERT_EQ(view["steps"].size(), 1u) << view.dump();
  EXPECT_EQ(view["steps"][0]["status"], "failed");
  EXPECT_EQ(view["steps"][0]["error"], interrupted);
  EXPECT_EQ(ok(again, "flow_quality", {{"flowPath", flow_path}})["last_run_status"], "waiting_error");

  std::ofstream(work / "release") << "";
  EXPECT_EQ(ok(again, "flow_resume", {{"runId", run}})["status"], "running");
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    view = ok(again, "flow_status", {{"runId", run}});
  } while (view["status"] == "running" && std::chrono::steady_clock::now() < end);
  // The interrupted attempt stays in the run's history as a failed row, so the run ends
  // with warnings rather than as a clean (tested) run.
  EXPECT_EQ(view["status"], "completed_with_warnings") << view.dump();
  ASSERT_EQ(view["steps"].size(), 2u) << view.dump();
  EXPECT_EQ(view["steps"][1]["status"], "ok");
  EXPECT_EQ(view["steps"][1]["output"], "released\n");
  again.signal(SIGTERM);
  EXPECT_EQ(again.exit_code(), 0) << again.err();
}

TEST(Process, UnopenableStoresAreFatal) {
  struct Case {
    const char* blocked;
    const char* text;
  } cases[] = {{"chats.db", "Failed to initialize database: "},
               {"assets.db", "Failed to initialize assets database: "}};
  for (auto& c : cases) {
    TempDir home;
    // A folder where the database file should be cannot be opened as one.
    std::filesystem::create_directories(home.path() / ".varnel" / c.blocked / "x");
    Varnel v(home.path());
    EXPECT_NE(v.exit_code(), 0) << c.blocked;
    EXPECT_TRUE(v.err().starts_with(c.text)) << v.err();
    EXPECT_FALSE(std::filesystem::exists(v.info()));
  }
}

}  // namespace
