/*
 * Pins the exact wire form of the events sent to the front end. Each case emits one typed event on
 * a fresh bus through the helper, which records what a subscriber hears as the name, a space and
 * the JSON text. Comparing text rather than parsed JSON makes key order, missing keys and null
 * values part of the check. An extra or missing event fails as well, because the whole recorded
 * list is compared.
 */
#include "platform/event_catalogue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/events.hpp"

namespace varnel::platform::events {
namespace {

using Seen = std::vector<std::string>;

// What the front end receives for one emit: each event's name and payload, in order.
Seen sent(const std::function<void(EventBus&)>& emit) {
  // A bus for each call keeps the events of one case out of the next one's list.
  EventBus bus;
  Seen seen;
  // The handle has to stay alive during the emit, since dropping it ends the subscription.
  auto h = bus.subscribe([&](const std::string& n, const ojson& p) { seen.push_back(n + " " + p.dump()); });
  // Delivery happens inside the emit on this thread, so the list is complete when the function
  // returns it.
  emit(bus);
  return seen;
}

// One emit gives two events, "mission-status" first and then "task-update", with the same payload.
// The run id that is not given is written as null rather than left out.
TEST(EventCatalogue, MissionStatusGoesOutUnderBothNamesWithOnePayload) {
  const char* payload = R"({"task_id":"t","status":"running","message":"Turn started.","run_id":null})";
  EXPECT_EQ(sent([](EventBus& b) {
              b.emit(MissionStatus{"t", "running", "Turn started.", std::nullopt});
            }),
            (Seen{std::string("mission-status ") + payload, std::string("task-update ") + payload}));
}

// Each sender's key set and order, as the front end has always received them.
TEST(EventCatalogue, EachSenderKeepsItsKeys) {
  // For a task update, a run_id that is not set drops the key, while one set to this empty value
  // writes null. The first two rows differ in just that way.
  const std::optional<std::string> no_run, run = "r";
  struct Case {
    std::function<void(EventBus&)> emit;
    // The expected event name, one space, then the payload as compact JSON with its keys in
    // sending order.
    const char* wire;
  } cases[] = {
      {[](EventBus& b) { b.emit(TaskUpdate{.task_id = "t", .status = "clarifying"}); },
       R"(task-update {"task_id":"t","status":"clarifying"})"},
      {[&](EventBus& b) { b.emit(TaskUpdate{.task_id = "t", .status = "message", .run_id = no_run}); },
       R"(task-update {"task_id":"t","status":"message","run_id":null})"},
      {[&](EventBus& b) {
         // step_id and result are given as optionals of their own, so that "present but empty" can
         // be told from "not set". Here step_id holds 4 and result is empty, which gives
         // "step_id":4 and "result":null.
         b.emit(TaskUpdate{.task_id = "t",
                           .step_id = std::optional<std::int64_t>(4),
                           .status = "completed",
                           .message = "m",
                           .result = std::optional<std::string>(),
                           .run_id = run});
       },
       R"(task-update {"task_id":"t","step_id":4,"status":"completed","message":"m","result":null,"run_id":"r"})"},
      {[&](EventBus& b) {
         // The same fields as in the row before, now with step_id and run_id empty too: the keys
         // stay and their values become null.
         b.emit(TaskUpdate{.task_id = "t",
                           .step_id = std::optional<std::int64_t>(),
                           .status = "running",
                           .message = "m",
                           .result = std::optional<std::string>(),
                           .run_id = no_run});
       },
       R"(task-update {"task_id":"t","step_id":null,"status":"running","message":"m","result":null,"run_id":null})"},
      {[](EventBus& b) { b.emit(CheckpointRestored{.task_id = "t"}); },
       R"(task-update {"checkpoint_restored":true,"status":"message","task_id":"t"})"},
      {[](EventBus& b) {
         // A missing owner drops the owner_agent key, unlike the missing run id of a mission
         // status, which is sent as null.
         b.emit(DelegationSubtaskUpdate{"t", "s", "running", std::nullopt});
       },
       R"(delegation-subtask-update {"task_id":"t","subtask_id":"s","status":"running"})"},
      {[](EventBus& b) {
         b.emit(DelegationSubtaskUpdate{"t", "s", "failed", "coder"});
       },
       R"(delegation-subtask-update {"task_id":"t","subtask_id":"s","status":"failed","owner_agent":"coder"})"},
      {[](EventBus& b) { b.emit(TurnDiff{.task_id = "t", .iteration = 2, .summary = "d"}); },
       R"(turn-diff {"task_id":"t","iteration":2,"summary":"d"})"},
      {[&](EventBus& b) {
         // Path and tool appear because they are set, and iteration is gone because it is not; the
         // row before has it the other way round.
         b.emit(TurnDiff{.task_id = "t", .run_id = no_run, .path = "a.txt", .tool = "write_file", .summary = "d"});
       },
       R"(turn-diff {"task_id":"t","run_id":null,"path":"a.txt","tool":"write_file","summary":"d"})"},
      {[](EventBus& b) { b.emit(AgentToken{.task_id = "t", .run_id = "r", .token = "hi"}); },
       R"(agent-token {"task_id":"t","run_id":"r","token":"hi","done":false})"},
      {[](EventBus& b) { b.emit(AgentToken{.task_id = "t", .done = true, .token_count = 3}); },
       R"(agent-token {"task_id":"t","run_id":null,"done":true,"token_count":3})"},
      {[](EventBus& b) {
         // Without a value the force_reload key is left out, not sent as false.
         b.emit(FlowDraft{"t", "f.flow", std::nullopt});
       },
       R"(flow-draft {"task_id":"t","path":"f.flow"})"},
      {[](EventBus& b) {
         b.emit(FlowDraft{"t", "f.flow", true});
       },
       R"(flow-draft {"task_id":"t","path":"f.flow","force_reload":true})"},
      {[](EventBus& b) {
         // An absent card type drops its key, and the keys after it move up; the next row shows
         // its place between category and title.
         b.emit(LearningReference{"t", "extended_reading", std::nullopt, "T", "S", "u"});
       },
       R"(learning-reference {"task_id":"t","category":"extended_reading","title":"T","summary":"S","url":"u"})"},
      {[](EventBus& b) {
         b.emit(LearningReference{"t", "c", "card", "T", "S", "u"});
       },
       R"(learning-reference {"task_id":"t","category":"c","card_type":"card","title":"T","summary":"S","url":"u"})"},
      {[](EventBus& b) {
         // Here the missing rationale stays in the payload as null.
         b.emit(ChoiceResolved{"t", "n", "A", "user", std::nullopt});
       },
       R"(decision-resolved {"task_id":"t","id":"n","chosen_option":"A","chosen_by":"user","rationale":null})"},
      {[](EventBus& b) {
         // The total of 15 is given by the sender next to 10 and 5. The cost of 0.5 is exact in
         // binary, so its text form is stable.
         b.emit(TokenUsage{"t", 2, 10, 5, 15, 0.5});
       },
       R"(token-usage {"task_id":"t","turn":2,"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cost_usd":0.5})"},
      {[](EventBus& b) {
         b.emit(ContextUsage{"t", 40, 400, 1000});
       },
       R"(context-usage {"task_id":"t","usage_percent":40,"total_chars":400,"window_chars":1000})"},
      {[](EventBus& b) {
         b.emit(ToolPermissionRequest{"q", "t", "run_shell", "c", "{}", false, true});
       },
       R"(tool-permission-request {"request_id":"q","task_id":"t","tool_name":"run_shell","call_id":"c","args_preview":"{}","session_approval_v2":false,"can_remember":true})"},
  };
  // The expected list has a single entry, so a sender that went out under two names would fail
  // here.
  for (const auto& c : cases) EXPECT_EQ(sent(c.emit), Seen{c.wire});
}

}  // namespace
}  // namespace varnel::platform::events
