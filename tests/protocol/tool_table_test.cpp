/*
 * Checks a layered tool table: a table may sit on a shared parent, and lookups, listings and
 * definitions then run through both layers. The tests fill a base table first, hang one or two
 * child tables on it, and compare what the layers answer for the same name. Besides plain entries
 * they cover handlers supplied later for a parent's definition, and family entries that answer for
 * a prefix. A further concern is lifetime: a pointer returned by find must survive later
 * additions, even from other threads.
 */
#include <gtest/gtest.h>

#include <thread>

#include "protocol/tool_entry.hpp"

using namespace varnel::protocol;

namespace {

// The handler returns the entry's own name, so a test can tell from the outcome text which entry
// really ran.
ToolEntry entry(std::string name, bool read_only = false) {
  ToolEntry e;
  e.name = std::move(name);
  e.traits.read_only = read_only;
  e.handler = [n = e.name](const ToolCall&, const ToolContext&) { return ToolOutcome::success(n); };
  return e;
}

TEST(ToolTable, ChildAddsOverItsParentAndNeverShadowsIt) {
  auto base = std::make_shared<ToolTable>();
  ASSERT_TRUE(base->add(entry("read_file", true)));
  ASSERT_FALSE(base->add(entry("read_file")));

  ToolTable mission(base);
  EXPECT_FALSE(mission.add(entry("read_file")));  // a run-time entry cannot replace a built-in one
  ASSERT_TRUE(mission.add(entry("mcp_echo")));
  EXPECT_TRUE(mission.find("read_file")->traits.read_only);
  EXPECT_EQ(mission.find("mcp_echo")->handler({}, {}).text, "mcp_echo");
  EXPECT_EQ(base->find("mcp_echo"), nullptr);

  // The parent's entries come first, then the child's own; the refused read_file left no second
  // copy.
  auto all = mission.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "read_file");
  EXPECT_EQ(all[1]->name, "mcp_echo");

  // A name no layer holds gets fallback traits, Runtime and not read-only, rather than an error.
  EXPECT_EQ(traits_of(mission, "nope").kind, ToolKind::Runtime);
  EXPECT_FALSE(traits_of(mission, "nope").read_only);
}

TEST(ToolTable, ASuppliedHandlerTakesItsDefinitionsPlace) {
  auto base = std::make_shared<ToolTable>();
  for (const char* n : {"first", "defined", "ran", "last"}) {
    ToolEntry e = entry(n);
    // Only "ran" keeps its handler; the other three are bare definitions waiting for one.
    if (std::string_view(n) != "ran") e.handler = nullptr;
    ASSERT_TRUE(base->add(std::move(e)));
  }
  ToolTable process(base);
  // Same name as the parent's definition, but read_only differs, which is enough for supply to
  // refuse it.
  ToolEntry other_traits = entry("defined", true);
  struct Case {
    const char* why;
    ToolEntry e;
  } refused[] = {
      {"a name the parent lacks", entry("absent")},
      {"a parent entry that has a handler", entry("ran")},
      {"another definition", other_traits},
      {"no handler",
       [] {
         ToolEntry e = entry("defined");
         e.handler = nullptr;
         return e;
       }()},
  };
  for (auto& c : refused) EXPECT_FALSE(process.supply(c.e)) << c.why;
  // Adding before supplying gives the order check below its point: "defined" must keep index 1
  // although its handler arrives after "added".
  ASSERT_TRUE(process.add(entry("added")));
  ASSERT_TRUE(process.supply(entry("defined")));
  EXPECT_FALSE(process.supply(entry("defined")));
  EXPECT_EQ(process.find("defined")->handler({}, {}).text, "defined");
  // Supplying affects the child only; the parent's definition stays without a handler.
  EXPECT_FALSE(base->find("defined")->handler);
  std::vector<std::string> names;
  for (const auto* e : process.entries()) names.push_back(e->name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "defined", "ran", "last", "added"}));
  EXPECT_TRUE(process.entries()[1]->handler);
  // A layer over the process table sees the supplied entry in its place too.
  ToolTable mission(std::shared_ptr<const ToolTable>(&process, [](const ToolTable*) {}));
  // The pointer wraps a stack object with a deleter that does nothing, so process must outlive
  // mission; it does, being declared first.
  EXPECT_TRUE(mission.entries()[1]->handler);
  EXPECT_TRUE(mission.find("defined")->handler);
  // The definition a supplied handler runs for stays the parent's; an entry that came
  // with its own handler has none.
  EXPECT_EQ(mission.definition("defined"), base->find("defined"));
  EXPECT_EQ(process.definition("first"), base->find("first"));
  EXPECT_EQ(process.definition("added"), nullptr);
  EXPECT_EQ(mission.definition("ran"), nullptr);
  EXPECT_EQ(mission.definition("absent"), nullptr);
}

TEST(ToolTable, EntriesStayValidWhileOthersAreAdded) {
  ToolTable t;
  ASSERT_TRUE(t.add(entry("first")));
  const ToolEntry* first = t.find("first");
  std::vector<std::thread> adders;
  for (int k = 0; k < 4; ++k)
    adders.emplace_back([&t, k] {
      for (int i = 0; i < 200; ++i) t.add(entry("t" + std::to_string(k) + "_" + std::to_string(i)));
    });
  // Runs while the adders may still be inserting, so find has to work beside add and the entry's
  // address must not move.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(t.find("first"), first);
  for (auto& a : adders) a.join();
  // One first entry plus 4 x 200 distinct names gives 801; a lost insertion would show here.
  EXPECT_EQ(t.entries().size(), 801u);
  EXPECT_EQ(first->name, "first");
}

// A family entry answers the names of its prefix that no entry holds, in the table and
// below it, and is never offered as one of the entries.
TEST(ToolTable, AFamilyAnswersOnlyTheNamesNoEntryHolds) {
  auto base = std::make_shared<ToolTable>();
  ToolEntry family;
  family.name = "srv_";
  family.traits.mcp = true;
  ASSERT_TRUE(base->add_family("srv_", family));
  EXPECT_FALSE(base->add_family("srv_", family));
  ASSERT_TRUE(base->add(entry("srv_known", true)));

  ToolTable mission(base);
  ASSERT_TRUE(mission.add(entry("srv_late")));  // announced after start-up: the family does not block it
  EXPECT_EQ(mission.find("srv_late")->handler({}, {}).text, "srv_late");
  EXPECT_TRUE(mission.find("srv_known")->traits.read_only);
  EXPECT_FALSE(mission.find("srv_known")->family);

  const ToolEntry* unknown = mission.find("srv_other");
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(unknown->family);
  EXPECT_TRUE(unknown->traits.mcp);
  // The base table cannot see the child's srv_late, so its family answers there, with the same
  // entry object that srv_other got.
  EXPECT_EQ(base->find("srv_late"), unknown);
  // The prefix has to match in full and at the start: "srv" is too short, and "other_srv_x" has it
  // in the middle.
  EXPECT_EQ(mission.find("srv"), nullptr);
  EXPECT_EQ(mission.find("other_srv_x"), nullptr);

  auto all = mission.entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->name, "srv_known");
  EXPECT_EQ(all[1]->name, "srv_late");
}

}  // namespace
