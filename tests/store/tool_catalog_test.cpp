/*
 * Runs `get_tool_catalog` and `install_tool` against real shell commands held in `tool_catalog`
 * rows. Tests start from an emptied table and 300 ms limits, insert the rows they need, call
 * through a dispatcher and compare the JSON or the error text. Two of them raise the limits to
 * catch a check midway: the check touches a marker file to show that it has started, and the test
 * then proves that the database lock or other commands still answer.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "ipc/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "chat/commands.hpp"
#include "mission/commands.hpp"
#include "skills/commands.hpp"
#include "store/tool_catalog.hpp"
#include "library_fixture.hpp"
#include "support/wait.hpp"

using namespace varnel;
using namespace varnel::store;
using namespace std::chrono_literals;

namespace {

class ToolCatalog : public varnel::testing::LibraryTest {
 public:
  ToolCatalog() {
    exec("DELETE FROM tool_catalog");
    registry->put(std::make_shared<CatalogTimeouts>(CatalogTimeouts{300ms, 300ms}));
  }
  // A `check` or `install` of nullopt is stored as SQL NULL, while an empty string stays an empty
  // string; the cases below tell the two apart. The returned row id serves as `toolId`.
  std::int64_t add(const std::string& name, std::optional<std::string> check, bool builtin = false,
                   std::optional<std::string> install = std::nullopt, const std::string& category = "c") {
    auto g = db->lock();
    auto r = g->conn().execute(
        "INSERT INTO tool_catalog (name, category, description, check_command, install_command, is_builtin, "
        "recommended_for) VALUES (?1, ?2, 'd', ?3, ?4, ?5, 'x')",
        {name, category, check ? Value(*check) : Value(Null{}), install ? Value(*install) : Value(Null{}),
         static_cast<std::int64_t>(builtin)});
    EXPECT_TRUE(r) << r.error();
    return g->conn().last_insert_rowid();
  }
  // Keeps the raw JSON value because `is_installed` has three states: true, false, and null for an
  // entry without a check.
  std::map<std::string, ojson> installed() {
    auto list = dispatcher.call("get_tool_catalog");
    EXPECT_TRUE(list) << list.error();
    std::map<std::string, ojson> out;
    for (const auto& e : *list) out[e["name"].get<std::string>()] = e["is_installed"];
    return out;
  }
  varnel::testing::TempDir scratch;
};

TEST_F(ToolCatalog, PresenceChecks) {
  std::string marker = (scratch.path() / "ran").string();
  add("builtin", "touch " + marker, true);
  add("no check", std::nullopt);
  // Being installed takes both output and exit status 0: `true` exits 0 but prints nothing, the
  // next entry prints but exits 1, and only `present` does both.
  add("silent success", "true");
  add("output then failure", "echo here; exit 1");
  add("present", "echo /usr/bin/tool");
  add("empty check", "");
  // The sleep far outlasts the 300 ms limit, so `late` is never printed in time.
  add("hangs", "sleep 30; echo late");
  auto is = installed();
  EXPECT_EQ(is["builtin"], true);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a built-in entry's check must not run";
  EXPECT_TRUE(is["no check"].is_null());
  EXPECT_EQ(is["silent success"], false);
  EXPECT_EQ(is["output then failure"], false);
  EXPECT_EQ(is["present"], true);
  EXPECT_EQ(is["empty check"], false);
  EXPECT_EQ(is["hangs"], false) << "a check that runs out of time counts as not installed";
}

TEST_F(ToolCatalog, ListingOrderShapeAndBadRows) {
  add("b-tool", std::nullopt, false, std::nullopt, "zeta");
  add("a-tool", std::nullopt, false, std::nullopt, "alpha");
  // The built-in entry is listed first although it is added last and its category sorts last; the
  // other two come out in the reverse of their insertion order.
  add("shell", std::nullopt, true, std::nullopt, "zz");
  // A NULL `is_builtin` makes the row unreadable for the listing, which leaves it out instead of
  // failing: four rows go in, three come back.
  exec(
      "INSERT INTO tool_catalog (name, category, description, is_builtin, recommended_for) "
      "VALUES ('broken', 'c', 'd', NULL, '')");
  auto list = dispatcher.call("get_tool_catalog");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0]["name"], "shell");
  EXPECT_EQ((*list)[1]["name"], "a-tool");
  EXPECT_EQ((*list)[2]["name"], "b-tool");
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison pins the order of the fields as well as their
  // names.
  for (auto it = (*list)[0].begin(); it != (*list)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "category", "description", "check_command", "install_command",
                                            "install_url", "is_builtin", "recommended_for", "is_installed"}));
}

TEST_F(ToolCatalog, StoreStaysUsableWhileACheckRuns) {
  std::filesystem::path fifo = scratch.path() / "go", started = scratch.path() / "started";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  registry->put(std::make_shared<CatalogTimeouts>(CatalogTimeouts{10s, 10s}));
  // After touching `started`, the shell blocks on opening the fifo until a writer opens it, so the
  // test decides when the check ends.
  add("waits", "touch " + started.string() + "; read line < " + fifo.string() + "; echo $line");
  // The call returns only once the check has ended, so it needs a thread of its own.
  auto listing = std::async(std::launch::async, [&] { return dispatcher.call("get_tool_catalog"); });
  EXPECT_TRUE(varnel::testing::eventually([&] { return std::filesystem::exists(started); }));
  // The check is running now; the retrying lock gives up after about a second if it is held.
  {
    auto g = lock_db(*db);
    ASSERT_TRUE(g) << g.error();
  }
  // Opening the fifo for writing releases the shell, and the line becomes the check's output,
  // hence installed.
  std::ofstream(fifo) << "found\n";
  auto list = listing.get();
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)[0]["is_installed"], true);
}

TEST_F(ToolCatalog, AHangingCheckHoldsNoOtherCommand) {
  // As the program serves commands: a serial main executor and the worker pool.
  ipc::Dispatcher d{registry, [](std::function<void()> job) { platform::worker_pool().submit(std::move(job)); }};
  // A serial executor runs one job at a time, so a listing that occupied it for the whole check
  // would hold up the commands queued behind it.
  d.set_main_executor(std::make_shared<platform::SerialExecutor>());
  varnel::skills::register_commands(d);
  varnel::mission::register_task_commands(d);
  varnel::chat::register_commands(d);
  d.sync("ping", [](ipc::Call&) -> Result<ojson> { return ojson("pong"); });
  registry->put(std::make_shared<CatalogTimeouts>(CatalogTimeouts{60s, 60s}));
  auto started = scratch.path() / "started";
  add("hangs", "touch " + started.string() + "; sleep 60");
  platform::CancelToken token;
  auto listed = std::make_shared<std::promise<Result<ojson>>>();
  auto listing = listed->get_future();
  // The callback shares ownership of the promise, so a late result still has somewhere to go if an
  // assertion ends the test early.
  ASSERT_TRUE(d.invoke(ipc::Invocation{"get_tool_catalog", json::object(), false, "main", token},
                       [listed](Result<ojson> r) { listed->set_value(std::move(r)); }));
  ASSERT_TRUE(varnel::testing::eventually([&] { return std::filesystem::exists(started); }));
  EXPECT_TRUE(d.call("get_agents"));
  EXPECT_TRUE(d.call("create_conversation", {{"id", "c"}, {"title", "t"}}));
  EXPECT_TRUE(d.call("create_task", {{"id", "t"}, {"conversationId", "c"}, {"goal", "g"}}));
  EXPECT_TRUE(d.call("get_tasks"));
  EXPECT_EQ(*d.call("ping"), "pong");
  // All of them answered while the check was still running.
  EXPECT_EQ(listing.wait_for(0s), std::future_status::timeout);
  // Ends the listing without sitting out the 60 s sleep; only its completion is awaited, not what
  // it returns.
  token.cancel();
  EXPECT_EQ(listing.wait_for(60s), std::future_status::ready);
}

TEST_F(ToolCatalog, InstallOutcomes) {
  struct Case {
    std::optional<std::string> command;
    bool ok;
    std::string text;
  };
  // Exit status decides the outcome, and a failure's text is stderr alone: `out` is missing from
  // the `exit 3` case. The byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF
  // BD. That literal is split because `bad` would otherwise be read as more hex digits.
  const Case cases[] = {
      {std::nullopt, false, "No install command available for this tool."},
      {"", false, "No install command available for this tool."},
      {"echo out; true", true, "Installation initiated."},
      {"echo out; echo 'no space left' >&2; exit 3", false, "no space left\n"},
      {"exit 1", false, ""},
      {"printf '\\377bad' >&2; exit 1", false,
       "\xEF\xBF\xBD"
       "bad"},
      {"sleep 30", false, "Installation timed out after 300 ms."},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::int64_t id = add("t" + std::to_string(n++), std::nullopt, false, c.command);
    auto r = dispatcher.call("install_tool", {{"toolId", id}});
    ASSERT_EQ(r.has_value(), c.ok) << c.command.value_or("NULL");
    EXPECT_EQ(c.ok ? r->get<std::string>() : r.error(), c.text) << c.command.value_or("NULL");
  }
  auto missing = dispatcher.call("install_tool", {{"toolId", 9999}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Query returned no rows");
}

TEST_F(ToolCatalog, WithoutShellChecksFailAndInstallReportsTheStartError) {
  add("checked", "echo yes", false, "echo install");
  // Copied into a string, since `setenv` may invalidate the pointer `getenv` returned.
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The scratch folder holds no shell, so neither command can be started.
  setenv("PATH", scratch.path().c_str(), 1);
  auto is = installed();
  auto r = dispatcher.call("install_tool", {{"toolId", count("SELECT id FROM tool_catalog")}});
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests with the changed PATH.
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(is["checked"], false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file or directory"), std::string::npos) << r.error();
}

TEST_F(ToolCatalog, PoisonedLockText) {
  // The table is empty, so `toolId` 1 would otherwise give "Query returned no rows"; the lock
  // error comes first.
  db->poison_for_test();
  for (const char* cmd : {"get_tool_catalog", "install_tool"}) {
    auto r = dispatcher.call(cmd, {{"toolId", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to lock db");
  }
}

}  // namespace
