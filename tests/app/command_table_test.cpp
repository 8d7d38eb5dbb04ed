#include <gtest/gtest.h>

#include <set>

#include "app/command_table.hpp"

#include "app/run_app.hpp"
#include "ipc/dispatcher.hpp"
#include "store/commands.hpp"
#include "support/temp_home.hpp"

namespace varnel::app {
namespace {

TEST(CommandTable, CountsNamesAndKinds) {
  int s = 0, d = 0, a = 0;
  std::set<std::string_view> names;
  for (const auto& e : command_table()) {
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
  const std::set<std::string_view> decoded = {"delete_api_key", "save_llm_config", "update_key_token_usage",
                                              "update_task_status", "set_task_interaction_mode",
                                              "restore_conversation_checkpoint", "tm_cobuild_validate_website"};
  for (auto n : decoded) EXPECT_EQ(find_command(n)->kind, CommandKind::Decoded) << n;
  EXPECT_EQ(find_command("show_pipkin_pet")->owner, 2);
  EXPECT_EQ(find_command("get_mcp_status")->owner, 4);
  for (const char* absent : {"open_url", "Get_tasks", "get_tasks ", "get_task", ""})
    EXPECT_EQ(find_command(absent), nullptr) << absent;
}

// Whatever the subsystems register must be in the table with its kind; the full
// equality comes once every subsystem registers its commands.
TEST(CommandTable, EveryRegisteredCommandIsInTheTableWithItsKind) {
  ipc::Dispatcher d(std::make_shared<ipc::StateRegistry>(), [](std::function<void()> f) { f(); });
  store::register_commands(d);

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

}  // namespace
}  // namespace varnel::app
