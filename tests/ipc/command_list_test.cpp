/*
 * Registers commands from tables and checks that each runs on the lane its table names, reads its
 * arguments through a record and converts its result to a reply. A row wraps either a lambda or a
 * plain function over a managed object, which is looked up by type in the state registry. The
 * lanes run jobs in place and note their names, so the calls can be made in sequence and the list
 * of lanes compared at the end. The rows of a case table share one Notes object, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/command_list.hpp"
#include "lanes.hpp"

using namespace varnel;

namespace command_list_cases {
namespace {

using varnel::ipc::testing::Lanes;

// A managed object standing in for the store's.
struct Notes {
  std::vector<std::string> lines;
};

struct AddParams {
  std::string text;
  std::optional<std::int64_t> times;
};
VARNEL_RECORD(AddParams, field("text", &T::text), field("times", &T::times))

Result<std::int64_t> add_note(Notes& n, const std::string& text, const std::optional<std::int64_t>& times) {
  if (text.empty()) return fail("empty note");
  // Without `times` the text is added once; zero or a negative count adds nothing and is not an
  // error.
  for (std::int64_t i = 0; i < times.value_or(1); ++i) n.lines.push_back(text);
  // Returns the total held, not the number just added: two "a" and then one "b" give 2 and then 3.
  return static_cast<std::int64_t>(n.lines.size());
}
Status clear_notes(Notes& n) {
  n.lines.clear();
  return {};
}

void more_commands(ipc::Dispatcher& d) {
  ipc::add_commands(d, ipc::Runs::Main, {{"ping", [](ipc::Call&) -> Result<ojson> { return ojson("pong"); }}});
}

}  // namespace

// A table's rows answer as the same bodies registered one by one: its lane, the record's
// argument texts, a store-like call over the record's fields and its reply, void as null.
TEST(CommandList, RowsRunOnTheirTablesLaneWithTheirRecordsAndReplies) {
  // Declared before the dispatcher because the executors point back at this object and write to
  // its list.
  Lanes lanes;
  auto state = std::make_shared<ipc::StateRegistry>();
  auto notes = std::make_shared<Notes>();
  state->put(notes);
  ipc::Dispatcher d(state, lanes.lane("workers"));
  // This executor is not one of the recording lanes, so commands run on it leave no entry in
  // `taken`.
  d.set_main_executor(std::make_shared<platform::SerialExecutor>());
  d.set_blocking_executor(lanes.lane("blocking"));
  // with_state passes the managed Notes first and then the record's fields in their declared
  // order, so AddParams must list them as add_note takes them. clear_notes needs no arguments and
  // names no record.
  ipc::add_commands(d, ipc::Runs::Blocking,
                    {{"add_note", ipc::with_state<Notes, AddParams>(add_note)},
                     {"clear_notes", ipc::with_state<Notes>(clear_notes)}});
  ipc::add_commands(
      d, ipc::Runs::Task,
      {{"echo", ipc::with_params<ipc::common::One<"noteId">>(
                    [](ipc::Call&, const ipc::common::One<"noteId">& p) -> Result<std::string> { return p.value; })}});
  ipc::add_commands(
      d, ipc::Runs::OffMain,
      {{"count", [](ipc::Call& c) { return ipc::reply(Result<std::size_t>(c.state<Notes>().lines.size())); }}});
  ipc::add_each(d, {more_commands});

  struct Case {
    std::string command;
    json args;
    Result<ojson> reply;
  };
  // Each expected number depends on the rows before it: 2, then 3, three refusals that add
  // nothing, a count of 3, a clear, and a count of 0.
  const Case cases[] = {
      {"add_note", {{"text", "a"}, {"times", 2}}, ojson(2)},
      {"add_note", {{"text", "b"}}, ojson(3)},
      {"add_note",
       {{"times", 1}},
       fail("invalid args `text` for command `add_note`: command add_note missing required key text")},
      {"add_note",
       {{"text", 7}},
       fail("invalid args `text` for command `add_note`: invalid type: integer `7`, expected a string")},
      {"add_note", {{"text", ""}}, fail("empty note")},
      {"count", json::object(), ojson(3)},
      {"clear_notes", json::object(), ojson(nullptr)},
      {"count", json::object(), ojson(0)},
      {"echo", {{"noteId", "n1"}}, ojson("n1")},
      {"echo", json::object(),
       fail("invalid args `noteId` for command `echo`: command echo missing required key noteId")},
      {"ping", json::object(), ojson("pong")},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command, c.args), c.reply) << c.command << " " << c.args.dump();
  // Eleven calls leave ten entries, because `ping` runs on the main executor. The refused calls
  // are listed too, so arguments are read on the lane and not before the job is handed over.
  EXPECT_EQ(lanes.taken, (std::vector<std::string>{"blocking", "blocking", "blocking", "blocking", "blocking",
                                                   "workers", "blocking", "workers", "workers", "workers"}));
  // A Task table registers async commands, while a Main table registers sync ones.
  EXPECT_EQ(d.kind("echo"), ipc::Kind::Async);
  EXPECT_EQ(d.kind("ping"), ipc::Kind::Sync);
  // Registration by table keeps the rule that a name can be taken only once.
  EXPECT_THROW(ipc::add_commands(d, ipc::Runs::Main, {{"ping", [](ipc::Call&) { return ipc::reply(Status{}); }}}),
               std::logic_error);
}

// A two-value record reads its keys in its order under the same texts as a record of its
// own, and hands its values on in that order, by position or unpacked by name.
TEST(CommandList, TwoValueRecordsReadTheirKeysInOrder) {
  Lanes lanes;
  auto state = std::make_shared<ipc::StateRegistry>();
  state->put(std::make_shared<Notes>());
  ipc::Dispatcher d(state, lanes.lane("workers"));
  using NoteTimes = ipc::common::Two<"text", std::string, "times", std::optional<std::int64_t>>;
  using Pair = ipc::common::Two<"noteId", std::string, "rank", std::int64_t>;
  ipc::add_commands(
      d, ipc::Runs::Task,
      {{"add_note", ipc::with_state<Notes, NoteTimes>(add_note)}, {"pair", [](ipc::Call& c) -> Result<ojson> {
                                                                     // The values unpack in the order of the keys in the
                                                                     // type, so swapping the two keys would swap these
                                                                     // names as well.
                                                                     auto [note_id, rank] = c.params<Pair>();
                                                                     return ojson(note_id + "#" + std::to_string(rank));
                                                                   }}});
  struct Case {
    std::string command;
    json args;
    Result<ojson> reply;
  };
  // The counts run on from row to row: 3, 4 and 5, where a null `times` means one, like an absent
  // one. For `pair`, a bad rank with no noteId is blamed on noteId, the first key.
  const Case cases[] = {
      {"add_note", {{"text", "a"}, {"times", 3}}, ojson(3)},
      {"add_note", {{"text", "b"}}, ojson(4)},
      {"add_note", {{"text", "c"}, {"times", nullptr}}, ojson(5)},
      {"add_note",
       {{"text", "d"}, {"times", "x"}},
       fail("invalid args `times` for command `add_note`: invalid type: string \"x\", expected i64")},
      {"pair", {{"noteId", "n1"}, {"rank", 2}}, ojson("n1#2")},
      {"pair",
       {{"rank", "x"}},
       fail("invalid args `noteId` for command `pair`: command pair missing required key noteId")},
      {"pair",
       {{"noteId", "n1"}},
       fail("invalid args `rank` for command `pair`: command pair missing required key rank")},
  };
  for (const auto& c : cases) EXPECT_EQ(d.call(c.command, c.args), c.reply) << c.command << " " << c.args.dump();
}

}  // namespace command_list_cases
