/*
 * Checks both ends of a tool call: argument texts are moved out of the wire JSON into typed calls
 * and later moved back, and a tool's raw result becomes a status with its text. A take and its
 * restore work as a pair on one JSON array and one typed list, whose entries stand in the same
 * order. The outcome table is independent of that pair.
 */
#include <gtest/gtest.h>

#include "dispatch/tool_backend.hpp"
#include "protocol/tool_call.hpp"

namespace varnel::dispatch {
namespace {

using protocol::restore_wire_arguments;
using protocol::take_wire_calls;
using protocol::ToolStatus;

TEST(WireCalls, ArgumentTextsMoveOutAndBackWithoutACopy) {
  json calls = json::array({
      json{{"id", "a"},
           {"type", "function"},
           {"function", {{"name", "write_file"}, {"arguments", std::string(20 << 20, 'x')}}}},
      json{{"id", "b"}, {"function", {{"name", "task_complete"}}}},
      json{{"id", 7}, {"function", {{"name", 3}, {"arguments", json::object()}}}, {"extra", true}},
      json("not a call"),
  });
  const json shape = [&] {
    json s = calls;
    s[0]["function"]["arguments"] = "";
    return s;
  }();
  // Twenty MiB is far beyond small-string storage, so a move keeps this heap address while a copy
  // would show another. It must be read before the take empties the text.
  const char* buffer = calls[0]["function"]["arguments"].get_ref<const std::string&>().data();

  auto typed = take_wire_calls(calls);
  ASSERT_EQ(typed.size(), 4u);
  EXPECT_EQ(typed[0].id, "a");
  EXPECT_EQ(typed[0].name, "write_file");
  EXPECT_EQ(typed[0].arguments.size(), std::size_t{20 << 20});
  EXPECT_EQ(typed[0].arguments.data(), buffer);  // the same bytes, not a copy
  EXPECT_EQ(calls, shape);                       // nothing but the moved text changed
  // What is not a text reads as empty; missing arguments as "{}".
  EXPECT_EQ(typed[1].arguments, "{}");
  EXPECT_EQ(typed[2].id, "");
  EXPECT_EQ(typed[2].name, "");
  EXPECT_EQ(typed[2].arguments, "{}");
  EXPECT_EQ(typed[3].name, "");

  restore_wire_arguments(calls, typed);
  EXPECT_EQ(calls[0]["function"]["arguments"].get_ref<const std::string&>().data(), buffer);
  // Only a text that was taken goes back: call 2's object stayed where it was, and the "{}" read
  // for call 1 adds no key.
  EXPECT_EQ(calls[2]["function"]["arguments"], json::object());
  EXPECT_FALSE(calls[1]["function"].contains("arguments"));
  json not_a_list = json::object();
  EXPECT_TRUE(take_wire_calls(not_a_list).empty());
}

TEST(ToolOutcomes, AToolsTextIsClassifiedOnceAtTheEdge) {
  // The prefix counts with its colon, so "Errors: 0" stays Ok. A failed Result gains "Error: ",
  // while a text that already starts with it gets no second one.
  struct Case {
    Result<std::string> in;
    ToolStatus status;
    std::string text;
  } cases[] = {
      {std::string("listed 3 files"), ToolStatus::Ok, "listed 3 files"},
      {fail("no such file"), ToolStatus::Error, "Error: no such file"},
      {std::string("Error: the tool's own failure"), ToolStatus::Error, "Error: the tool's own failure"},
      {std::string("BLOCKED: refused by the tool"), ToolStatus::Blocked, "BLOCKED: refused by the tool"},
      {std::string("Errors: 0"), ToolStatus::Ok, "Errors: 0"},
      {std::string("REJECTED: kept as text"), ToolStatus::Ok, "REJECTED: kept as text"},
  };
  for (auto& c : cases) {
    auto out = outcome_of(std::move(c.in));
    EXPECT_EQ(out.status, c.status) << c.text;
    EXPECT_EQ(out.text, c.text);
  }
}

}  // namespace
}  // namespace varnel::dispatch
