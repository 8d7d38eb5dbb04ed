#include "mission/mission_services.hpp"

#include <fmt/format.h>

#include <fstream>

#include "checkpoint/conversation_checkpoint.hpp"
#include "ipc/call.hpp"
#include "platform/paths.hpp"
#include "store/sqlite.hpp"

namespace varnel::mission {
const MissionServices& services_of(const ipc::StateRegistry& state) {
  static const MissionServices none;
  const auto* s = state.find<MissionServices>();
  return s ? *s : none;
}

Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t message_id,
                                      const std::string& workspace) {
  return checkpoint::create_conversation_checkpoint(conn, task_id, conversation_id, message_id, workspace);
}

Result<std::string> write_plugin_file(const std::string& name, const std::string& content) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail(fmt::format("Invalid plugin name: {}", name));
  const auto home = platform::home_dir();
  if (home.empty()) return fail("Could not find home directory");
  const auto dir = home / ".varnel" / "plugins";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  std::ofstream out(dir / (name + ".json"), std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("Failed to write plugin file: {}", std::strerror(errno)));
  out << content;
  out.close();
  if (!out) return fail("Failed to write plugin file");
  return fmt::format("Successfully created and installed plugin: {}", name);
}

llm::LlmClient make_client(const MissionServices& s, std::shared_ptr<platform::EventBus> app, store::DbState db) {
  if (s.make_turn) return s.make_turn(std::move(app), std::move(db)).model;
  return llm::new_llm_client(std::move(db));
}

}  // namespace varnel::mission
