// The MCP client against a scripted server: start-up and its log lines, the offered
// definitions, routing and the rendering of replies, cancel, and stopping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mcp/servers.hpp"
#include "support/processes.hpp"

namespace varnel::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary directory, which holds the logs the scripted servers write. The
// sets are locals of the test bodies, so they are destroyed, and their servers with them, before
// TearDown removes the directory.
struct McpPeer : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mcp-peer-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The peer program takes its mode and the path of its log as arguments. The log goes under dir,
  // so lines() finds it by the same short name.
  mission::McpServerConfig local(const std::string& mode, const std::string& log) {
    mission::McpServerConfig c;
    c.type = "local";
    c.command = {MCP_PEER, mode, (dir / log).string()};
    return c;
  }
  McpLimits limits() {
    // Five seconds for each handshake request leaves a slow machine room to start the peer. The
    // 300 ms stop grace fits many times over into the 3 s bound that the stopping test sets.
    McpLimits l;
    l.handshake_request = 5s;
    l.stop_grace = 300ms;
    return l;
  }
  // Polls the log until it holds at least n messages, because the server writes it from another
  // process and may lag behind. After 500 tries 10 ms apart, about five seconds, it returns what
  // is there, so the caller still has to check the count. With n = 0 the first read is returned.
  std::vector<json> lines(const std::string& log, std::size_t n = 0) {
    std::vector<json> out;
    for (int i = 0; i < 500; ++i) {
      // Every pass reads the file from its beginning, so the messages of the pass before must go
      // or they would be counted twice.
      out.clear();
      std::ifstream in(dir / log);
      for (std::string l; std::getline(in, l);) out.push_back(json::parse(l));
      if (out.size() >= n) break;
      std::this_thread::sleep_for(10ms);
    }
    return out;
  }
  // Returns only what reaches stderr while the servers start. The capture has ended when this
  // returns, which matters because gtest allows just one stderr capture at a time.
  std::string start(turn::McpServers& set, const mission::ProjectConfig& cfg, McpLimits l) {
    ::testing::internal::CaptureStderr();
    start_mcp_servers(set, cfg, l);
    return ::testing::internal::GetCapturedStderr();
  }
};

// Of the four entries one connects: a remote type and an unknown type are reported and passed
// over, and a disabled entry is not mentioned at all.
TEST_F(McpPeer, StartUpHandshakeAndLogLines) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  cfg.mcp["far"] = {.type = "remote", .url = "https://example.invalid"};
  // The type is matched with its case, so "Local" is unknown, and the log line quotes it as it was
  // written.
  cfg.mcp["odd"] = {.type = "Local", .command = {"x"}};
  cfg.mcp["off"] = local("answer", "off.log");
  cfg.mcp["off"].enabled = false;
  turn::McpServers set;
  auto out = start(set, cfg, limits());
  // The whole output is compared, so an extra line or another order fails. The lines come as far,
  // odd, peer although peer was configured first.
  EXPECT_EQ(out,
            "[MCP] Remote servers not yet supported: 'far'\n"
            "[MCP] Unknown server type 'Local' for 'odd'\n"
            "[MCP:peer] Initialized: Some({\"name\":\"peer\",\"version\":\"0\"})\n"
            "[MCP:peer] Discovered 5 tools\n"
            "[MCP] Connected to 'peer': 5 tools\n"
            "[MCP] 1 servers connected, 5 total tools available\n");
  EXPECT_FALSE(fs::exists(dir / "off.log"));
  // A second start on a filled set does nothing.
  EXPECT_EQ(start(set, cfg, limits()), "");
  // Four messages are due: initialize, the initialized notification, tools/list and the answer to
  // the server's own request. The last ones may still be on their way when start() returns, hence
  // the wait.
  auto sent = lines("peer.log", 4);
  ASSERT_EQ(sent.size(), 4u);
  // dump() writes object keys in sorted order, so the text can be compared whatever order the keys
  // had on the wire.
  EXPECT_EQ(
      sent[0].dump(),
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"roots":{"listChanged":true}},"clientInfo":{"name":"Varnel","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
  // A notification carries no id, since JSON-RPC sends no reply to it; the client's next request
  // therefore takes id 2.
  EXPECT_EQ(sent[1].dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // The server's own request, id 0, is answered.
  std::set<std::string> rest = {sent[2].dump(), sent[3].dump()};
  // The answer to the server and the tools/list request may go out in either order, so the last
  // two messages are compared as a set. Ids of the two sides are separate: this 0 is the server's
  // number, while the client counts from 1.
  EXPECT_TRUE(rest.contains(R"({"id":0,"jsonrpc":"2.0","result":{"roots":[]}})")) << sent[2] << sent[3];
  EXPECT_TRUE(rest.contains(R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})"));
}

TEST_F(McpPeer, OfferedDefinitions) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  turn::McpServers set;
  start(set, cfg, limits());
  auto schemas = mcp_tool_schemas(set);
  ASSERT_EQ(schemas.size(), 5u);
  // The offered name is "mcp_", the server's name, "_" and the tool's name. The description gets
  // the server's tag in front.
  EXPECT_EQ(
      schemas[0].dump(),
      R"({"function":{"description":"[MCP:peer] Echoes","name":"mcp_peer_echo","parameters":{"properties":{"m":{"type":"string"}},"type":"object"}},"type":"function"})");
  // Here the description is only the tag with its trailing space, and the parameters are an object
  // schema without properties, so both fields are present for this tool too.
  EXPECT_EQ(
      schemas[1].dump(),
      R"({"function":{"description":"[MCP:peer] ","name":"mcp_peer_fail","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  json tools = json::array();
  ::testing::internal::CaptureStderr();
  // The array starts empty and ends with one definition for each of the five tools, the same
  // number the log line gives.
  offer_mcp_tools(set, tools);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[MCP] Injecting 5 MCP tools into agent tool list\n");
  EXPECT_EQ(tools.size(), 5u);
  // A set without servers is valid input and gives an empty list.
  auto entries = tool_entries(std::make_shared<turn::McpServers>());
  EXPECT_TRUE(entries.empty());
}

// Runs calls through routing and rendering together. A name goes to peer if it starts with
// "mcp_peer_", and what follows is sent as the tool's name, even when it is empty. The last two
// rows match no server and end as errors of the client itself.
TEST_F(McpPeer, CallsAndTheirResults) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  turn::McpServers set;
  start(set, cfg, limits());
  auto tok = platform::CancelToken();
  struct Case {
    std::string name;
    json args;
    protocol::ToolStatus status;
    std::string text;
  } cases[] = {
      {"mcp_peer_echo", {{"m", "hi"}}, protocol::ToolStatus::Ok, R"({"m": "hi"})"},
      {"mcp_peer_echo", json::array({1, 2}), protocol::ToolStatus::Ok, "[1, 2]"},
      {"mcp_peer_fail", json::object(), protocol::ToolStatus::Error, "it broke"},
      {"mcp_peer_mixed", json::object(), protocol::ToolStatus::Ok, "a\nb"},
      {"mcp_peer_unannounced", json::object(), protocol::ToolStatus::Ok, "tool unannounced"},
      {"mcp_peer_", json::object(), protocol::ToolStatus::Ok, "tool "},
      {"mcp_nobody_x", json::object(), protocol::ToolStatus::Error, "No MCP server found for tool: mcp_nobody_x"},
      {"mcp_", json::object(), protocol::ToolStatus::Error, "No MCP server found for tool: mcp_"},
  };
  // The calls run one after another on the same connection, so the ids checked at the end depend
  // on the number and order of the rows.
  for (const auto& c : cases) {
    auto o = call_mcp_tool_locked(set, c.name, c.args, tok);
    EXPECT_EQ(o.status, c.status) << c.name;
    EXPECT_EQ(o.text, c.text) << c.name;
  }
  auto rpc = call_mcp_tool_locked(set, "mcp_peer_rpc", json::object(), tok);
  EXPECT_EQ(rpc.status, protocol::ToolStatus::Error);
  // An error at the JSON-RPC level is handed on as the whole reply object, unlike mcp_peer_fail,
  // where only the tool's own text is returned. The comparison stops before the id because that
  // depends on how many calls came earlier.
  EXPECT_TRUE(rpc.text.starts_with(R"({"error":{"code":-32602,"message":"bad"},"id":)")) << rpc.text;
  // Ids go on from 3 after the handshake.
  std::vector<int> ids;
  // The log also holds the handshake and the client's answer to request 0, which has no method.
  // contains() must come first, as reading a missing key of a const json with [] is undefined.
  for (const auto& m : lines("peer.log", 10))
    if (m.contains("method") && m["method"] == "tools/call") ids.push_back(m["id"]);
  // Six rows of the table reach peer and the rpc call is the seventh, which gives 3 to 9. The two
  // rows without a server use up no id.
  EXPECT_EQ(ids, (std::vector<int>{3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(McpPeer, AMessageNestedPastTheBoundIsDroppedAndTheServerStaysUsable) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  turn::McpServers set;
  start(set, cfg, limits());
  auto tok = platform::CancelToken();
  // The call ends Ok with a text of the peer, so the dropped message neither fails the call that
  // is waiting nor closes the connection.
  auto deep = call_mcp_tool_locked(set, "mcp_peer_deep", json::object(), tok);
  EXPECT_EQ(deep.status, protocol::ToolStatus::Ok);
  EXPECT_EQ(deep.text, "still here");
  // A second call shows that reading goes on at the right place after the dropped message.
  auto echo = call_mcp_tool_locked(set, "mcp_peer_echo", {{"m", "after"}}, tok);
  EXPECT_EQ(echo.text, R"({"m": "after"})");
}

TEST_F(McpPeer, RoutingLeavesOtherNamesToTheBuiltinTools) {
  turn::McpServers set;
  std::vector<std::string> builtin;
  // Stands in for the built-in tools and records each name it is given, so the test can tell that
  // routing really came here.
  auto fn = [&](const std::string& name, const json&) {
    builtin.push_back(name);
    return protocol::ToolOutcome::success("builtin");
  };
  // The prefix must be exactly "mcp_" in lower case. "mc" is shorter than the prefix and must not
  // be read past its end or taken for a match.
  for (const char* name : {"MCP_x", "Mcp_x", "mc", "read_file"})
    EXPECT_EQ(route_tool_call(name, json::object(), set, platform::CancelToken(), fn).text, "builtin");
  EXPECT_EQ(builtin.size(), 4u);
  // A name with the prefix never falls back to the built-in tools, even if the set is empty; it
  // ends as an error.
  EXPECT_EQ(route_tool_call("mcp_a_b", json::object(), set, platform::CancelToken(), fn).text,
            "No MCP server found for tool: mcp_a_b");
}

// Both server names fit "mcp_git_hub_zz": git with the tool hub_zz, or git_hub with the tool zz.
// The longer server name wins, whichever server was configured or connected first.
TEST_F(McpPeer, TheServerOfANameIsChosenTheSameWayEveryTime) {
  mission::ProjectConfig cfg;
  cfg.mcp["git"] = local("answer", "git.log");
  cfg.mcp["git_hub"] = local("answer", "hub.log");
  turn::McpServers set;
  start(set, cfg, limits());
  struct Case {
    const char* name;
    const char* server;
    const char* tool;
  } cases[] = {{"mcp_git_hub_echo", "git_hub", "echo"},
               {"mcp_git_echo", "git", "echo"},
               {"mcp_git_hub_zz", "git_hub", "zz"},
               {"mcp_git_log", "git", "log"}};
  for (const auto& c : cases) {
    auto choice = choose_server(set, c.name);
    // Has to be an ASSERT, since the lines below dereference the choice.
    ASSERT_TRUE(choice) << c.name;
    EXPECT_EQ(choice->server->name(), c.server) << c.name;
    EXPECT_EQ(choice->tool, c.tool) << c.name;
  }
}

TEST_F(McpPeer, ACancelledCallLetsGoAtOnceAndItsLateReplyIsDropped) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  turn::McpServers set;
  start(set, cfg, limits());
  platform::CancelToken tok;
  // The call blocks this thread, so the cancel has to come from another one. The token is captured
  // by reference and must outlive that thread.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    tok.cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  // The tool sleeps for a second and the cancel comes after about 100 ms. The 300 ms bound lies
  // between the two, so a call that waited for the reply would fail it.
  auto o = call_mcp_tool_locked(set, "mcp_peer_sleep", {{"seconds", 1}}, tok);
  auto took = std::chrono::steady_clock::now() - t0;
  // Joined before anything else can end the test, because destroying a thread that is still
  // joinable terminates the program.
  canceller.join();
  EXPECT_EQ(o.status, protocol::ToolStatus::Cancelled);
  EXPECT_LT(took, 300ms);
  // The set is free again; the next call gets its own reply, not the late one.
  auto next = call_mcp_tool_locked(set, "mcp_peer_echo", {{"m", 1}}, platform::CancelToken());
  EXPECT_EQ(next.text, R"({"m": 1})");
}

TEST_F(McpPeer, FailedConnectionsAreLoggedAndLeaveNothingRunning) {
  (void)platform::run_process(platform::Command::program({"true"}));  // the process keeper stays
  // The baseline has to be taken after the run above. A keeper process that first appeared later
  // would make the last comparison fail although no server was left.
  const auto before = platform::process_descendants(::getpid()).size();
  mission::ProjectConfig cfg;
  // Three ways to fail: a server that starts but never answers, a program that does not exist, and
  // an entry without a command. All three messages are expected, so one failure must not keep the
  // next entry from being tried.
  cfg.mcp["a_hang"] = local("hang", "hang.log");
  cfg.mcp["b_missing"] = {.type = "local", .command = {"no-such-mcp-server-xyz"}};
  cfg.mcp["c_empty"] = {.type = "local"};
  auto l = limits();
  // The hanging server is waited for in full, so this limit sets how long the test takes. The
  // message quotes it in milliseconds.
  l.handshake_request = 300ms;
  turn::McpServers set;
  auto out = start(set, cfg, l);
  EXPECT_TRUE(set.servers.empty());
  EXPECT_NE(out.find("[MCP] Failed to connect to 'a_hang': No reply to initialize within 300 ms\n"), std::string::npos)
      << out;
  // Compared only up to the colon; the reason that follows is not pinned down.
  EXPECT_NE(out.find("[MCP] Failed to connect to 'b_missing': Failed to spawn MCP server 'b_missing' "
                     "(no-such-mcp-server-xyz): "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[MCP] Failed to connect to 'c_empty': Empty command for MCP server\n"), std::string::npos);
  // Counted at once and without polling, so the hanging server must already be gone when start-up
  // returns.
  EXPECT_EQ(platform::process_descendants(::getpid()).size(), before);
}

TEST_F(McpPeer, ReleasingTheSetStopsAServerThatIgnoresItsInput) {
  mission::ProjectConfig cfg;
  cfg.mcp["s"] = local("stubborn", "s.log");
  // Held by pointer so that the test can destroy the set at a chosen moment and time it.
  auto set = std::make_unique<turn::McpServers>();
  start(*set, cfg, limits());
  // Read before the reset, since the set cannot be asked afterwards.
  auto pids = server_pids(*set);
  ASSERT_EQ(pids.size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  set.reset();
  // The destructor does the stopping and has to come back within this bound, the 300 ms grace
  // included.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(varnel::testing::process_gone(pids[0]));
}

}  // namespace
}  // namespace varnel::mcp

namespace varnel::mcp {
namespace {

TEST_F(McpPeer, RunTimeEntriesCallTheirServer) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  auto set = std::make_shared<turn::McpServers>();
  start(*set, cfg, limits());
  auto entries = tool_entries(set);
  ASSERT_EQ(entries.size(), 5u);
  // A reference into the vector: it must not be used after the loop below has moved the entries
  // out.
  const auto& echo = entries[0];
  EXPECT_EQ(echo.name, "mcp_peer_echo");
  EXPECT_EQ(echo.schema["function"]["name"], "mcp_peer_echo");
  EXPECT_EQ(echo.traits.kind, protocol::ToolKind::Runtime);
  // A server's tool is given neither trait, whatever the server is.
  EXPECT_FALSE(echo.traits.ask_mode);
  EXPECT_FALSE(echo.traits.read_only);
  // The call carries its arguments twice, as raw text and as parsed json, and the two are kept
  // equal here.
  protocol::ToolCall call{"c1", "mcp_peer_echo", R"({"m":2})", json{{"m", 2}}};
  platform::CancelToken tok;
  auto o = echo.handler(call, {.workspace = "", .task_id = "", .cancel = &tok});
  EXPECT_EQ(o.text, R"({"m": 2})");
  protocol::ToolTable table;
  // add() reports whether the entry was taken; five different names in a fresh table must all be
  // accepted.
  for (auto& e : entries) EXPECT_TRUE(table.add(std::move(e)));
  EXPECT_NE(table.find("mcp_peer_fail"), nullptr);
}

}  // namespace
}  // namespace varnel::mcp

namespace varnel::mcp {
namespace {

TEST_F(McpPeer, TheServerSeesOnlyTheStdioDefaultsAndItsOwnEnvironment) {
  ::setenv("PROBE_ENV_SECRET", "s3cret", 1);
  ::setenv("OPENAI_API_KEY", "sk-app", 1);
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  // One variable of the server's own and a LANG value, both of which must arrive exactly as
  // configured.
  cfg.mcp["peer"].environment = {{"SERVER_TOKEN", "mine"}, {"LANG", "C.UTF-8"}};
  turn::McpServers set;
  // The two variables above have to be set before this line, because a process receives its
  // environment when it is launched.
  start(set, cfg, limits());
  auto o = call_mcp_tool_locked(set, "mcp_peer_env", json::object(), platform::CancelToken());
  ::unsetenv("PROBE_ENV_SECRET");
  ::unsetenv("OPENAI_API_KEY");
  // What the interpreter's own launcher adds on its way (a shim, a shell) may be there too.
  auto env = json::parse(o.text);
  // value() with a default turns a missing key into a failed comparison instead of an exception.
  EXPECT_EQ(env.value("SERVER_TOKEN", ""), "mine");
  EXPECT_EQ(env.value("LANG", ""), "C.UTF-8");
  // HOME and PATH are not in the configuration, so they can only come from the defaults.
  EXPECT_TRUE(env.contains("HOME"));
  EXPECT_TRUE(env.contains("PATH"));
  // The first two names were set in this process before the start, so their absence shows that the
  // environment is not simply inherited.
  for (const char* k : {"PROBE_ENV_SECRET", "OPENAI_API_KEY", "GTEST_COLOR", "XDG_CONFIG_HOME"})
    EXPECT_FALSE(env.contains(k)) << k;
}

TEST_F(McpPeer, ToolsWhoseOfferedNamesAreInvalidOrTakenAreSkipped) {
  mission::ProjectConfig cfg;
  // Appends the tool list as one more argument after the log path, which makes the peer announce
  // these tools instead of its usual five.
  auto with_tools = [&](const std::string& log, const json& tools) {
    auto c = local("answer", log);
    c.command.push_back(tools.dump());
    return c;
  };
  // "a" + "b_c" and "a_b" + "c" both offer mcp_a_b_c: the first in the set's order keeps it.
  cfg.mcp["a"] = with_tools(
      "a.log",
      json::array({{{"name", "b_c"}}, {{"name", "line\nfeed"}}, {{"name", std::string(60, 'x')}}, {{"name", "ok-1"}}}));
  cfg.mcp["a_b"] = with_tools("ab.log", json::array({{{"name", "c"}}, {{"name", "d"}}}));
  cfg.mcp["p"] = with_tools("p.log", json::array({{{"name", "plug"}}}));
  turn::McpServers set;
  ::testing::internal::CaptureStderr();
  // The last argument tells start-up which names are taken outside the set. Here that is only
  // mcp_p_plug, so p connects but keeps no tool.
  start_mcp_servers(set, cfg, limits(), platform::CancelToken(), {},
                    [](const std::string& n) { return n == "mcp_p_plug"; });
  auto out = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& s : mcp_tool_schemas(set)) names.push_back(s["function"]["name"]);
  // Server a keeps b_c and ok-1 of its four tools, and a_b keeps only d. The sixty x's fail on
  // length: "mcp_a_" adds six, which makes 66.
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_a_b_c", "mcp_a_ok-1", "mcp_a_b_d"}));
  const std::string too_long =
      "[MCP:a] Skipped tool \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\": its name "
      "\"mcp_a_xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\" is not 1-64 characters of "
      "[A-Za-z0-9_-]";
  // In the raw strings \n is a backslash and an n, the escaped form in which the log quotes names.
  // The real line feed added in the loop pins down the end of each line.
  for (const char* line :
       {R"([MCP:a] Skipped tool "line\nfeed": its name "mcp_a_line\nfeed" is not 1-64 characters of [A-Za-z0-9_-])",
        too_long.c_str(), R"([MCP:a_b] Skipped tool "c": its name "mcp_a_b_c" is already taken)",
        R"([MCP:p] Skipped tool "plug": its name "mcp_p_plug" is already taken)", "[MCP] Connected to 'a': 2 tools",
        "[MCP] Connected to 'a_b': 1 tools", "[MCP] Connected to 'p': 0 tools"})
    EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << out;
  // Every skip is one line: no line feed of a name reaches the log.
  EXPECT_EQ(out.find("line\nfeed"), std::string::npos);
  // The kept name reaches the server that offers it.
  auto o = call_mcp_tool_locked(set, "mcp_a_b_c", json::object(), platform::CancelToken());
  // By the longer server name this call would go to a_b as its tool c. The text shows that a
  // received b_c, so a name that was kept goes to its owner before server names are compared.
  EXPECT_EQ(o.text, "tool b_c");
  // "mcp_" and sixty letters make 64, the longest name allowed; one more letter is refused.
  EXPECT_TRUE(valid_tool_name("mcp_" + std::string(60, 'y')));
  EXPECT_FALSE(valid_tool_name("mcp_" + std::string(61, 'y')));
  EXPECT_FALSE(valid_tool_name(""));
  EXPECT_FALSE(valid_tool_name("mcp_a.b"));
}

TEST_F(McpPeer, ANameUnderAServersPrefixThatItNeverAnnouncedGoesToThatServer) {
  mission::ProjectConfig cfg;
  cfg.mcp["peer"] = local("answer", "peer.log");
  auto set = std::make_shared<turn::McpServers>();
  start(*set, cfg, limits());
  protocol::ToolTable table;
  for (auto& e : tool_entries(set)) table.add(std::move(e));
  // The family entry answers for names that start with the prefix but have no entry of their own,
  // so find() can return a handler for a tool that was not announced.
  table.add_family(std::string(kToolPrefix), run_family_entry(set));
  platform::CancelToken tok;
  // Through a table entry the failures begin with "Error: ", which call_mcp_tool_locked does not
  // add. The tool's name passes on unchanged, hyphens included.
  struct Case {
    const char* name;
    protocol::ToolStatus status;
    const char* text;
  } cases[] = {{"mcp_peer_no-such-tool", protocol::ToolStatus::Ok, "tool no-such-tool"},
               {"mcp_peer_rpc", protocol::ToolStatus::Error, "Error: {\"error\""},
               {"mcp_nobody_x", protocol::ToolStatus::Error, "Error: No MCP server found for tool: mcp_nobody_x"}};
  for (const auto& c : cases) {
    const auto* e = table.find(c.name);
    ASSERT_TRUE(e && e->handler) << c.name;
    auto o = e->handler(protocol::ToolCall{"1", c.name, {}, json::object()}, protocol::ToolContext{"", "", &tok});
    EXPECT_EQ(o.status, c.status) << c.name;
    // Only the beginning is compared, because the rpc reply goes on with details such as its id.
    EXPECT_TRUE(o.text.starts_with(c.text)) << c.name << ": " << o.text;
  }
}

}  // namespace
}  // namespace varnel::mcp
