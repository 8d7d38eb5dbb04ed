#include "relay/phone_handler.hpp"

#include <filesystem>

#include "ipc/call.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "publish/files.hpp"
#include "relay/binding_state.hpp"
#include "relay/handshake.hpp"
#include "relay/outbound.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/phone_tasks.hpp"
#include "relay/remote_folders.hpp"
#include "relay/snapshot.hpp"
#include "relay/workers.hpp"
#include "store/db_state.hpp"
#include "store/task_lookups.hpp"

namespace varnel::relay {

namespace fs = std::filesystem;

namespace {

// The phone's action of this name is no tool of the mission's (scripts/check-spine knows).
constexpr std::string_view kReadFileAction = "read_file";

// The phone may pick any folder for a task, HOME included: the app's own data folder
// and the files the path policy keeps private are never handed out from it.
bool is_private_to_app(const fs::path& real) {
  if (platform::real_path_within(real, platform::real_path(platform::data_dir()))) return true;
  return platform::is_app_private_path(real);
}

void phone_read_file(const RelayApp& app, const store::DbState& db, const std::string& task_id, const json& frame) {
  const std::string path = frame_text(frame, "path");
  auto refuse = [&](std::string_view why) { send_file_content(task_id, path, "text", std::string(why), ""); };
  if (path.empty()) return refuse("没有文件路径");
  std::optional<std::string> folder;
  if (auto g = db.lock()) folder = store::find_task_workspace(g->conn(), task_id);
  if (!folder) return refuse("这个任务没有文件夹");
  // A NUL would end the name where the system reads it: "a.txt\0.png" is no file's name.
  if (path.find('\0') != std::string::npos) return refuse("找不到这个文件");
  std::error_code ec;
  const fs::path real_folder = fs::canonical(fs::path(*folder), ec);
  if (ec) return refuse("找不到这个文件");
  const fs::path real_file = fs::canonical(fs::path(*folder) / path, ec);
  if (ec) return refuse("找不到这个文件");
  if (!platform::real_path_within(real_file, real_folder) || is_private_to_app(real_file))
    return refuse("不在这个任务里");
  start_read_file_task(app, publish::path_text(real_file), task_id, path);
}

void handle_phone_action(const RelayApp& app, const store::DbState& db, const json& frame) {
  const std::string action = frame_text(frame, "action");
  const std::string task_id = frame_text(frame, "task_id");
  if (action == kReadFileAction) {
    phone_read_file(app, db, task_id, frame);
  } else if (is_mossel_action(action)) {
    relay_mossel_action_task(app, action, frame);
  } else if (action == "create_task") {
    (void)relay_create_task(app, frame);
  } else if (action == "send_message" || action == "approve_plan") {
    relay_send_message(app, frame);
  } else if (action == "browse_directories") {
    relay_browse_directories(frame);
  } else if (action == "create_directory_remote") {
    relay_create_directory_remote(frame);
  } else if (action == "resolve_decision_remote") {
    relay_resolve_decision_remote(app, frame);
  }
}

}  // namespace

void relay_handle_phone_message(const RelayApp& app, const json& frame) {
  if (!frame.is_object()) return;
  const std::string type = frame_text(frame, "type");
  if (type == "hello" || type == "peer") return;
  if (type == "action") {
    const std::string action = frame_text(frame, "action");
    if (action == "bind_request") return relay_handle_bind_request(app, frame);
    if (action == "bind_confirm") return relay_handle_bind_confirm(app, frame);
  }
  const auto* db = app.state ? app.state->find<store::DbState>() : nullptr;
  if (!db || !is_phone_bound(*db)) return;
  if (type == "request_sync") {
    if (auto sync = relay_handle_request(app)) relay_send(std::move(*sync));
  } else if (type == "action") {
    handle_phone_action(app, *db, frame);
  }
}

}  // namespace varnel::relay
