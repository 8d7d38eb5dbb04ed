/*
 * Checks how the dispatcher runs commands: cancelling an invocation ends blocking work inside its
 * body, a name can be registered once, and sync commands take turns on the main executor. For
 * cancellation, a token goes in with the invocation, the body runs on a pool thread, and the reply
 * comes back through a future that the test waits on with a time limit.
 */
#include <gtest/gtest.h>

#include <future>

#include "ipc/dispatcher.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "support/fake_llm_server.hpp"

using namespace varnel;
using namespace std::chrono_literals;

namespace {

// Turns the reply callback into a future. The callback holds `this`, so the object must stay in
// place until the reply has come, and it serves one invocation, because a promise can be set only
// once.
struct Answer {
  std::promise<Result<ojson>> promise;
  // Declared after the promise it is taken from, as members are initialised in declaration order.
  std::future<Result<ojson>> future = promise.get_future();
  ipc::Reply reply() {
    return [this](Result<ojson> r) { promise.set_value(std::move(r)); };
  }
};

class AsyncCancel : public ::testing::Test {
 protected:
  // Declared before the dispatcher, whose executor submits to it, so it is destroyed after the
  // dispatcher.
  platform::WorkerPool pool{2};
  ipc::Dispatcher d{std::make_shared<ipc::StateRegistry>(),
                    [this](std::function<void()> f) { pool.submit(std::move(f)); }};
};

// The bodies use the default token of the HTTP client and the process runner: what
// reaches them is the invocation's token installed on the pool thread.
TEST_F(AsyncCancel, CancelReachesABodyMidHttpCallAndMidProcess) {
  varnel::testing::FakeLlmServer server;
  server.always("/slow", varnel::testing::stall_headers());
  platform::HttpClient http;
  std::promise<void> body_saw_token;
  d.async("fetch_slow", [&](ipc::Call& c) -> Result<ojson> {
    if (!c.token().cancelled()) body_saw_token.set_value();
    platform::HttpRequest req;
    req.url = server.base_url() + "/slow";
    // No token is passed here, so a cancel can only arrive through the one installed for the
    // invocation.
    auto r = http.send(req);
    if (r) return ojson("answered");
    // A cancelled request is sent as a successful reply holding its kind, which lets the loop
    // below check both commands in the same way.
    return ojson{{"kind", std::string(r.error().cancelled() ? "cancelled" : "other")}, {"text", r.error().message}};
  });
  d.async("run_slow", [](ipc::Call&) -> Result<ojson> {
    // Sleeps far longer than the 20 second wait below, so the command cannot pass by simply
    // finishing.
    auto r = platform::run_process(platform::Command::program({"sleep", "60"}));
    if (!r) return fail(r.error());
    return ojson{{"kind", std::string(r->failure_kind() == FailureKind::Cancelled ? "cancelled" : "other")}};
  });

  for (const char* command : {"fetch_slow", "run_slow"}) {
    SCOPED_TRACE(command);
    platform::CancelToken token;
    Answer a;
    ASSERT_TRUE(d.invoke(ipc::Invocation{command, json::object(), false, "main", token}, a.reply()));
    if (std::string(command) == "fetch_slow") {
      // Waiting for the request to arrive makes sure that the cancel lands in the middle of the
      // call and not before it.
      ASSERT_TRUE(server.wait_for_requests(1, 20s));
    } else {
      std::this_thread::sleep_for(100ms);  // let the child start; the cancel works either way
    }
    // A wait of zero only polls: the command must still be running when it is cancelled.
    EXPECT_EQ(a.future.wait_for(0s), std::future_status::timeout);
    token.cancel();
    ASSERT_EQ(a.future.wait_for(20s), std::future_status::ready);
    auto r = a.future.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["kind"], "cancelled");
  }
  EXPECT_EQ(body_saw_token.get_future().wait_for(0s), std::future_status::ready);
  server.release_stalls();
}

TEST(Registry, NameRegisteredTwiceFails) {
  ipc::Dispatcher d{std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& f) { f(); }};
  d.sync("get_tasks", [](ipc::Call&) -> Result<ojson> { return ojson(1); });
  EXPECT_THROW(d.sync("get_tasks", [](ipc::Call&) -> Result<ojson> { return ojson(2); }), std::logic_error);
  // Sync and async commands share one set of names, so changing the kind does not free a name.
  EXPECT_THROW(d.async("get_tasks", [](ipc::Call&) -> Result<ojson> { return ojson(3); }), std::logic_error);
  EXPECT_EQ(*d.call("get_tasks"), ojson(1));  // the first stays
}

TEST(MainExecutor, SyncCommandsRunOnItOneAtATime) {
  auto main = std::make_shared<platform::SerialExecutor>();
  ipc::Dispatcher d{std::make_shared<ipc::StateRegistry>(),
                    [](std::function<void()> f) { std::thread(std::move(f)).detach(); }};
  d.set_main_executor(main);
  std::atomic<int> inside{0}, most{0};
  d.sync("on_main", [&](ipc::Call&) -> Result<ojson> {
    // If two bodies overlapped, `inside` would reach 2 and `most` would record it; the sleep below
    // gives an overlap time to happen.
    int now = ++inside;
    most = std::max(most.load(), now);
    bool here = main->on_this_thread();
    std::this_thread::sleep_for(5ms);
    --inside;
    return ojson(here);
  });
  // A sync body calling another sync command on the main thread runs it in place.
  d.sync("nested", [&](ipc::Call&) -> Result<ojson> { return d.call("on_main"); });
  std::vector<std::future<Result<ojson>>> calls;
  // Odd numbers call the command directly and even ones through `nested`, three of each, all from
  // threads other than the main one.
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] { return d.call(i % 2 ? "on_main" : "nested"); }));
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(*f.get(), ojson(true));
  }
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
