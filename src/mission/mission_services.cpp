/*
 * Provides fallback bodies for the mission services, and the free helpers around them. The
 * engine-backed calls fail at once with a fixed message and learning does nothing, whereas
 * create_plugin writes a file and make_turn builds turn services. Callers get their instance from
 * services_of, so a subclass registered in the state answers through its overrides and these
 * bodies serve otherwise.
 */
#include "mission/mission_services.hpp"

#include <fmt/format.h>

#include <fstream>

#include "checkpoint/conversation_checkpoint.hpp"
#include "ipc/call.hpp"
#include "platform/paths.hpp"
#include "store/sqlite.hpp"

namespace varnel::mission {
std::shared_ptr<const MissionServices> services_of(const ipc::StateRegistry& state) {
  // Built once, on the first call, then shared; the class holds no data, so sharing it needs no
  // lock.
  static const auto none = std::make_shared<const MissionServices>();
  if (auto s = state.find_shared<MissionServices>()) return s;
  return none;
}

protocol::TurnOutcome MissionServices::run_mission_loop(turn::TurnServices&, const std::string&,
                                                        const std::optional<std::string>&, const Images&,
                                                        const platform::CancelToken&) const {
  return protocol::TurnOutcome::failure("Mission loop is not available");
}

Status MissionServices::resume_pending_steps(turn::TurnServices&, const std::string&, const std::string&,
                                             const std::string&, const platform::CancelToken&) const {
  return fail("Chat engine is not available");
}

Status MissionServices::continue_mission_followup(turn::TurnServices&, const std::string&, const std::string&,
                                                  const std::string&, const platform::CancelToken&,
                                                  const Images&) const {
  return fail("Chat engine is not available");
}

Result<std::string> MissionServices::run_chat_turn(turn::TurnServices&, const std::string&,
                                                   const std::optional<std::string>&, const Images&,
                                                   const platform::CancelToken&) const {
  return fail("Chat engine is not available");
}

void MissionServices::generate_learning_bg(const std::shared_ptr<platform::EventBus>&, const store::DbState&,
                                           const std::string&) const {}

Result<std::string> MissionServices::create_plugin(const std::string& name, const std::string& content) const {
  return write_plugin_file(name, content);
}

Status MissionServices::respond_permission(const std::string&, bool, bool, const std::optional<std::string>&) const {
  return fail("no tool call is waiting for it");
}

turn::TurnServices MissionServices::make_turn(std::shared_ptr<platform::EventBus> app, store::DbState db) const {
  return turn::new_turn_services(std::move(app), std::move(db));
}

Status create_conversation_checkpoint(store::Connection& conn, const std::string& task_id,
                                      const std::string& conversation_id, std::int64_t message_id,
                                      const std::string& workspace) {
  // Without the checkpoint:: qualifier the name would find this very function and recurse.
  return checkpoint::create_conversation_checkpoint(conn, task_id, conversation_id, message_id, workspace);
}

Result<std::string> write_plugin_file(const std::string& name, const std::string& content) {
  // The name becomes part of a path, so both kinds of separator are refused, and ".." anywhere,
  // which also rejects "a..b". A zero byte would end the path early at the system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find("..") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return fail(fmt::format("Invalid plugin name: {}", name));
  const auto home = platform::home_dir();
  // An empty home would make the path relative and put the plugin under the current working
  // directory.
  if (home.empty()) return fail("Could not find home directory");
  const auto dir = home / ".varnel" / "plugins";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  std::ofstream out(dir / (name + ".json"), std::ios::binary | std::ios::trunc);
  if (!out) return fail(fmt::format("Failed to write plugin file: {}", std::strerror(errno)));
  out << content;
  // Buffered bytes may be written only at close, so the stream is tested after it; that test also
  // catches a failed write above.
  out.close();
  if (!out) return fail("Failed to write plugin file");
  return fmt::format("Successfully created and installed plugin: {}", name);
}

// Goes through the virtual make_turn, so a subclass that builds turns differently also decides the
// model; the rest of the turn is dropped.
llm::LlmClient make_client(const MissionServices& s, std::shared_ptr<platform::EventBus> app, store::DbState db) {
  return s.make_turn(std::move(app), std::move(db)).model;
}

}  // namespace varnel::mission
