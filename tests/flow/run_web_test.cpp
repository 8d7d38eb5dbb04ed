/*
 * Runs whole flows whose steps call the real web tools, to see how web failures show up in the
 * stored run, step and event rows. A test scripts answers on the loopback server, builds steps
 * with step(), and run() stores a fresh run row, drives the flow and returns its final status.
 * What the tools did is then read from two sides: the database tables and the requests the server
 * recorded.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/fake_web.hpp"
#include "flow/env.hpp"
#include "flow/run_steps.hpp"
#include "flow/sop_home.hpp"
#include "flow/step_outcome.hpp"
#include "flow_fixture.hpp"
#include "store/vrflow_tables.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_services.hpp"
#include "web_entry_call.hpp"

namespace varnel::testing {
namespace {

using namespace varnel::flow;

// Steps run the real web tools against one loopback server standing in for the page
// and every search provider.
class FlowWebSteps : public FlowTest {
 public:
  // The fake server is a member, so it is already built when its address is read here. The two
  // variables are removed for the whole process before the tools are created, so that settings of
  // the machine running the test cannot affect the searches.
  FlowWebSteps() {
    web::WebSettings settings;
    settings.tavily_base = fake.base();
    settings.searxng_instances = {fake.base() + "/sx1"};
    settings.duckduckgo_lite_base = fake.base();
    settings.duckduckgo_web_base = fake.base();
    settings.google_base = fake.base();
    settings.reader_proxy_base = fake.base() + "/reader/";
    unsetenv("TAVILY_API_KEY");
    unsetenv("SEARXNG_URL");
    tools = std::make_shared<tools::ToolRegistry>(std::make_shared<web::WebToolServices>(settings));
    web_calls = std::make_shared<web::WebCalls>(settings);
  }
  std::string run(std::vector<FlowStep> steps) {
    VrFlow f;
    f.id = "web";
    f.name = "Web";
    f.steps = std::move(steps);
    // The same run id is used each time, so the rows of an earlier run() in the same test have to
    // go first.
    exec("DELETE FROM flow_runs; DELETE FROM flow_run_steps; DELETE FROM flow_event_log;");
    EXPECT_TRUE(store::insert_flow_run(*db, {"flw_w", f.id, "p", flow_workspace_key(), "running", {}, "h"}));
    // Local copies of the shared pointers, captured by value, keep both objects alive for as long
    // as the callback exists.
    auto reg = tools;
    auto web = web_calls;
    FlowRunServices s{*db,
                      bus,
                      std::make_shared<FileKeyProtector>(user_secret_protector()),
                      [reg, web](const std::string& tool, const json& args, const std::string& ws,
                                 const std::string& run) -> Result<std::string> {
                        // The web folder's tools by their entries, as a step's table holds them.
                        if (auto r = web::call_web_entry(tool, args, ws, web)) return std::move(*r);
                        // Reached when the web entries give no result for this tool name.
                        return reg->call_tool_for(tool, args, ws, run);
                      },
                      nullptr,
                      tool_table};
    RunnerStart r{f, "flw_w", flow_workspace_key(), FlowRunContext{{}, {}, {}, 0}, 0};
    auto res = run_flow_steps(s, r, token);
    // A failed run comes back as text as well, so a comparison with a status shows the error
    // itself.
    return res ? *res : "ERR " + res.error();
  }
  static FlowStep step(const std::string& id, std::string tool, json args) {
    FlowStep s;
    s.id = id;
    s.tool = std::move(tool);
    s.args = std::move(args);
    // A failed step does not stop the run: this is why the failures below end in
    // completed_with_warnings and a second step still gets its turn.
    s.on_error = "continue";
    s.output.key = id;
    return s;
  }
  FakeWeb fake;
  std::shared_ptr<tools::ToolRegistry> tools;
  std::shared_ptr<web::WebCalls> web_calls;
  platform::CancelToken token;
};

TEST_F(FlowWebSteps, UnauthorizedPageWaitsForTheEnvironment) {
  fake.on("GET", "/private", Answer{401, "text/plain", "sign in"});
  // The needed key has a value, so the step is not held back beforehand and the wait can only come
  // from the 401.
  ASSERT_TRUE(flow_env_set(*db, user_secret_protector(), "web", "TOKEN", "tok-1234", std::nullopt, true));
  auto read = step("a", "read_url", {{"url", fake.base() + "/private"}});
  read.needs = {"TOKEN"};
  EXPECT_EQ(run({read}), "waiting_env");
  // One request means the refused page was not tried again.
  EXPECT_EQ(fake.seen("/private").size(), 1u);
  EXPECT_EQ(text("SELECT message FROM flow_event_log WHERE level='warn'"), "auth failed \u2192 waiting_env");
  EXPECT_EQ(text("SELECT status FROM flow_run_steps WHERE step_id='a'"), "waiting_env");
  // The step has no ask of its own, so the default text is used.
  EXPECT_EQ(text("SELECT error FROM flow_runs"), std::string(kAuthDefaultAsk) + std::string(kAuthWaitSuffix));

  // Without a declared need the same answer is an ordinary failure.
  EXPECT_EQ(run({step("a", "read_url", {{"url", fake.base() + "/private"}})}), "completed_with_warnings");
}

TEST_F(FlowWebSteps, SecondSearchMeetsTheOpenCircuit) {
  // One provider fails and another answers without results, which leaves the first search with
  // nothing to return.
  fake.on("POST", "/lite/", Answer{503, "text/html", ""});
  fake.on("GET", "/search", Answer{200, "text/html", "<html>nothing</html>"});
  EXPECT_EQ(run({step("a", "web_search", {{"query", "first"}}), step("b", "web_search", {{"query", "second"}})}),
            "completed_with_warnings");
  EXPECT_TRUE(text("SELECT error FROM flow_run_steps WHERE step_id='a'").starts_with("SEARCH_UNAVAILABLE: "));
  EXPECT_EQ(text("SELECT error FROM flow_run_steps WHERE step_id='b'"), std::string(kSearchCircuitText));
  const auto seen = fake.seen();
  // Without this check the loop below would also pass if no request had reached the server at all.
  EXPECT_FALSE(seen.empty());
  for (const auto& r : seen)
    EXPECT_EQ((r.target + r.body).find("second"), std::string::npos) << "the second search made a call: " << r.target;
}

}  // namespace
}  // namespace varnel::testing
