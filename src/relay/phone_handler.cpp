#include "relay/phone_handler.hpp"

#include <filesystem>

#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "publish/files.hpp"
#include "relay/binding_state.hpp"
#include "relay/handshake.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/phone_share.hpp"
#include "relay/phone_tasks.hpp"
#include "relay/remote_folders.hpp"
#include "relay/service.hpp"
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

// What an action runs with: the frame, its name and (but for the handshake's) the
// database of the bound phone.
struct PhoneCall {
  RelayService& service;
  const store::DbState* db;
  std::string_view action;
  const json& frame;
};

void phone_read_file(const PhoneCall& c) {
  const auto f = read_frame<ReadFileFrame>(c.frame);
  const std::string& path = f.path;
  const std::string& task_id = f.task_id;
  auto refuse = [&](std::string_view why) {
    send_file_content(c.service, task_id, path, "text", std::string(why), "");
  };
  if (path.empty()) return refuse("没有文件路径");
  std::optional<std::string> folder;
  if (auto g = c.db->lock()) folder = store::find_task_workspace(g->conn(), task_id);
  // A relative one (an older build's) names no folder here: it is not read from the app's own.
  if (!folder || !fs::path(*folder).is_absolute()) return refuse("这个任务没有文件夹");
  // A NUL would end the name where the system reads it: "a.txt\0.png" is no file's name.
  if (path.find('\0') != std::string::npos) return refuse("找不到这个文件");
  std::error_code ec;
  const fs::path real_folder = fs::canonical(fs::path(*folder), ec);
  if (ec) return refuse("找不到这个文件");
  const fs::path real_file = fs::canonical(fs::path(*folder) / path, ec);
  if (ec) return refuse("找不到这个文件");
  if (!platform::real_path_within(real_file, real_folder) || is_private_to_app(real_file))
    return refuse("不在这个任务里");
  start_read_file_task(c.service, publish::path_text(real_file), task_id, path);
}

template <MosselReply Reply>
void phone_mossel(const PhoneCall& c) {
  relay_mossel_action_task(c.service, std::string(c.action), Reply, c.frame);
}

// The phone's actions; any other name is passed over. The binding handshake's are
// answered whether or not a phone is bound, the others only for a bound phone.
struct PhoneAction {
  std::string_view name;
  void (*run)(const PhoneCall&);
  bool unbound = false;
};
constexpr PhoneAction kPhoneActions[] = {
    {"bind_request", [](const PhoneCall& c) { relay_handle_bind_request(c.service, c.frame); }, true},
    {"bind_confirm", [](const PhoneCall& c) { relay_handle_bind_confirm(c.service, c.frame); }, true},
    {kReadFileAction, phone_read_file},
    {"mossel_feed", phone_mossel<mossel_feed_reply>},
    {"mossel_like", phone_mossel<mossel_like_reply>},
    {"mossel_comments", phone_mossel<mossel_comments_reply>},
    {"mossel_comment", phone_mossel<mossel_comment_reply>},
    {"mossel_share", phone_mossel<mossel_share>},
    {"create_task", [](const PhoneCall& c) { (void)relay_create_task(c.service.app(), c.frame); }},
    {"send_message", [](const PhoneCall& c) { relay_send_message(c.service.app(), c.frame); }},
    {"approve_plan", [](const PhoneCall& c) { relay_send_message(c.service.app(), c.frame); }},
    {"browse_directories", [](const PhoneCall& c) { relay_browse_directories(c.service, c.frame); }},
    {"create_directory_remote", [](const PhoneCall& c) { relay_create_directory_remote(c.service, c.frame); }},
    {"resolve_decision_remote", [](const PhoneCall& c) { relay_resolve_decision_remote(c.service, c.frame); }},
};

const PhoneAction* find_action(std::string_view name) {
  for (const auto& a : kPhoneActions)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

void relay_handle_phone_message(RelayService& s, const json& frame) {
  if (!frame.is_object()) return;
  const auto head = read_frame<FrameHead>(frame);
  if (head.type == "hello" || head.type == "peer") return;
  const PhoneAction* action = head.type == "action" ? find_action(head.action) : nullptr;
  if (action && action->unbound) return action->run(PhoneCall{s, nullptr, head.action, frame});
  const auto* db = s.app().db.get();
  if (!db || !is_phone_bound(*db)) return;
  if (head.type == "request_sync") {
    if (auto sync = relay_handle_request(s)) s.send(std::move(*sync));
  } else if (action) {
    action->run(PhoneCall{s, db, head.action, frame});
  }
}

}  // namespace varnel::relay
