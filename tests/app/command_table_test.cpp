/*
 * Holds the command table against the commands that dispatchers register, in both directions. The
 * table is first checked by itself for names, kinds and totals; then real registrations, by folder
 * and through the whole shell, are looked up in it; last, the start-up check gets dispatchers
 * filled from the table with chosen faults. A command added, removed or given another kind
 * therefore has to change in the table, in its registration and in the totals here.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/command_table.hpp"

#include "app/run_app.hpp"
#include "chat/commands.hpp"
#include "companion/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "learning/commands.hpp"
#include "llm/commands.hpp"
#include "mission/commands.hpp"
#include "skills/commands.hpp"
#include "support/temp_home.hpp"
#include "tools/definitions.hpp"
#include "web/commands.hpp"

namespace varnel::app {
namespace {

// The three kinds add up to the number of names: 125 + 7 + 138 = 270. A new command changes the
// total and the count of its kind.
TEST(CommandTable, CountsNamesAndKinds) {
  int s = 0, d = 0, a = 0;
  std::set<std::string_view> names;
  for (const auto& e : command_table()) {
    // The insert reports false for a name already seen, so a duplicate fails here by name and not
    // just in the total below.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_GE(e.name.size(), 8u) << e.name;
    EXPECT_LE(e.name.size(), 31u) << e.name;
    EXPECT_EQ(e.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string_view::npos) << e.name;
    (e.kind == CommandKind::Sync ? s : e.kind == CommandKind::Decoded ? d : a)++;
  }
  EXPECT_EQ(names.size(), 270u);
  EXPECT_EQ(s, 125);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(a, 138);
  const std::set<std::string_view> decoded = {"delete_api_key",
                                              "save_llm_config",
                                              "update_key_token_usage",
                                              "update_task_status",
                                              "set_task_interaction_mode",
                                              "restore_conversation_checkpoint",
                                              "tm_cobuild_validate_website"};
  for (auto n : decoded) EXPECT_EQ(find_command(n)->kind, CommandKind::Decoded) << n;
  EXPECT_EQ(find_command("show_pipkin_pet")->owner, 2);
  EXPECT_EQ(find_command("get_mcp_status")->owner, 4);
  // Lookup is by the exact name: a capital, a trailing space or a missing last letter finds
  // nothing.
  for (const char* absent : {"open_url", "Get_tasks", "get_tasks ", "get_task", ""})
    EXPECT_EQ(find_command(absent), nullptr) << absent;
}

// Whatever the folders owning commands over chats.db register must be in the
// table with its kind.
TEST(CommandTable, EveryRegisteredCommandIsInTheTableWithItsKind) {
  // The second argument runs each job at once on the calling thread; the test reads names and
  // kinds and calls no command.
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](const std::function<void()>& f) { f(); });
  llm::register_commands(d);
  skills::register_commands(d);
  mission::register_commands(d);
  web::register_commands(d);
  learning::register_commands(d, tools::definitions_shared());
  chat::register_commands(d);
  companion::register_commands(d);

  // With no names the loop below would pass without checking anything.
  ASSERT_FALSE(d.names().empty());
  for (const auto& name : d.names()) {
    const CommandEntry* e = find_command(name);
    ASSERT_NE(e, nullptr) << name << " is registered but not in the command table";
    EXPECT_EQ(d.kind(name), dispatch_kind(e->kind)) << name;
  }
}

// The same over the process's own wiring, so every folder's register_commands is
// checked, and a name registered twice by two folders fails the build of the shell.
TEST(CommandTable, TheShellRegistersOnlyTableCommandsOnce) {
  // Declared before the shell, so it is destroyed after it.
  testing::TempHome home;
  auto shell = build_shell();
  ASSERT_TRUE(shell) << shell.error();
  const auto names = (*shell)->dispatcher->names();
  ASSERT_FALSE(names.empty());
  for (const auto& name : names) {
    const CommandEntry* e = find_command(name);
    ASSERT_NE(e, nullptr) << name << " is registered but not in the command table";
    EXPECT_EQ((*shell)->dispatcher->kind(name), dispatch_kind(e->kind)) << name;
  }
}

// The start-up check over a dispatcher answering exactly the table's commands that are not
// marked for later, then with one fault of each kind.
TEST(CommandTable, TheStartUpCheckNamesEveryDifference) {
  const ipc::Handler body = [](ipc::Call&) -> Result<ojson> { return ojson(nullptr); };
  // Builds a dispatcher with each table command not marked for later, under its declared kind,
  // leaving out the one named by skip. The faults are then added to an otherwise complete set.
  const auto answering = [&](std::string_view skip) {
    auto d = std::make_unique<ipc::Dispatcher>(std::make_shared<ipc::StateRegistry>(),
                                               [](const std::function<void()>& f) { f(); });
    for (const auto& e : command_table())
      if (!e.later && e.name != skip) d->add(std::string(e.name), dispatch_kind(e.kind), body);
    return d;
  };
  EXPECT_TRUE(check_registrations(*answering("")));

  // A command still marked for later, when the table has one: registering it is a fault.
  const CommandEntry* later = nullptr;
  for (const auto& e : command_table())
    if (e.later) later = &e;
  // Left out of the filling so that the next line registers it once, with the wrong kind, and not
  // a second time.
  auto d = answering("tool_web_search");
  d->sync("tool_web_search", body);     // declared async
  d->sync("zz_unknown_command", body);  // not in the table
  if (later) d->add(std::string(later->name), dispatch_kind(later->kind), body);
  auto r = check_registrations(*d);
  ASSERT_FALSE(r);
  std::string want = "The registered commands differ from the command table:\n";
  if (later) want += "  " + std::string(later->name) + " is registered but marked for later in the command table\n";
  want +=
      "  tool_web_search is registered as sync; the command table declares it async\n"
      "  zz_unknown_command is registered but not in the command table";
  // The expected text puts the later command first, which fits name order only when that name
  // sorts before tool_web_search. Otherwise just the presence of its message is checked.
  if (!later || later->name < std::string_view("tool_web_search"))
    EXPECT_EQ(r.error(), want);
  else
    EXPECT_NE(r.error().find("is registered but marked for later"), std::string::npos);

  // The opposite fault: a command the table declares and nobody registers.
  auto missing = check_registrations(*answering("create_task"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "The registered commands differ from the command table:\n"
            "  create_task is in the command table but not registered");
}

}  // namespace
}  // namespace varnel::app
