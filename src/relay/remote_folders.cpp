/*
 * Answers three requests from the phone: browse a folder, create a folder, and settle a decision
 * point. Each handler reads its frame into a typed struct and replies through the service's send.
 * Both folder handlers answer with the same kind of listing, so the phone can redraw its browser
 * from either reply. The decision handler works on the database under its lock, then emits the
 * stored record and sends a fresh snapshot once the lock is released.
 */
#include "relay/remote_folders.hpp"

#include <algorithm>
#include <filesystem>

#include "ipc/call.hpp"
#include "platform/events.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/path_policy.hpp"
#include "platform/paths.hpp"
#include "publish/files.hpp"
#include "relay/phone_frames.hpp"
#include "relay/phone_replies.hpp"
#include "relay/service.hpp"
#include "relay/snapshot.hpp"
#include "store/db_state.hpp"
#include "store/decision_points.hpp"

namespace varnel::relay {

namespace fs = std::filesystem;

namespace {

// Falls back from the home folder to the working directory. If neither is known, the empty text
// leads to a listing with no entries and no parent.
std::string default_browse_folder() {
  auto home = platform::home_dir();
  if (!home.empty()) return home.string();
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

DirectoryListFrame folder_listing(const std::string& folder) {
  return DirectoryListFrame{
      .current_path = folder, .directories = list_subfolders(folder), .parent_path = parent_of(folder)};
}

// The new folder must stay inside the parent the phone chose: an absolute name, a
// climbing component or a link inside the parent would otherwise write anywhere.
bool creates_inside_parent(const std::string& parent_text, const std::string& name_text) {
  // A NUL would end the name where the system reads it: "made\0evil" names no folder.
  if (parent_text.find('\0') != std::string::npos || name_text.find('\0') != std::string::npos) return false;
  const fs::path parent(parent_text), name(name_text);
  if (name.empty() || name.is_absolute() || name.has_root_name()) return false;
  // Only a whole component counts as climbing: "a..b" is allowed, "a/../b" is not. A nested name
  // such as "a/b" passes too.
  for (const auto& part : name)
    if (part == "..") return false;
  return platform::real_path_within(platform::real_path(parent / name), platform::real_path(parent));
}

}  // namespace

// Repeated and trailing slashes are ignored: "/a//b/" is trimmed to "/a//b", cut to "/a/" and
// trimmed again to "/a". For "/a" nothing is left before the slash, so the root is returned.
std::optional<std::string> parent_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view head = p.substr(0, slash);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return std::string("/");
  return std::string(head);
}

json list_subfolders(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> kept;
  std::error_code ec;
  // A folder named with a NUL is no folder: the text past it would be dropped unread.
  if (!folder.empty() && folder.find('\0') == std::string::npos && fs::is_directory(folder, ec)) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      // Has its own error code, because the loop stops when ec is set: an entry that cannot be
      // examined is skipped without ending the listing.
      std::error_code type_ec;
      // is_directory follows links, so a link to a folder is listed as well.
      if (!fs::is_directory(it->path(), type_ec)) continue;
      std::string name = publish::path_text(it->path().filename());
      if (name.starts_with('.') || name == "target" || name == "node_modules") continue;
      kept.emplace_back(name, publish::path_text(fs::path(folder) / it->path().filename()));
    }
  }
  // The directory yields entries in no set order. Comparing bytes puts "Zoo" before "apple".
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json out = json::array();
  for (auto& [name, path] : kept) out.push_back(frame_json(FolderEntry{std::move(name), std::move(path)}));
  return out;
}

void relay_browse_directories(const RelayService& s, const json& frame) {
  std::string folder = read_frame<BrowseFrame>(frame).path;
  if (folder.empty()) folder = default_browse_folder();
  s.send(frame_json(folder_listing(folder)));
}

void relay_create_directory_remote(const RelayService& s, const json& frame) {
  const auto f = read_frame<CreateDirectoryFrame>(frame);
  const std::string& parent = f.parent_path;
  const std::string& name = f.name;
  // An incomplete frame gets no reply at all, whereas a refused name below is answered with
  // created_success false.
  if (parent.empty() || name.empty()) return;
  bool created = false;
  if (creates_inside_parent(parent, name)) {
    std::error_code ec;
    fs::create_directories(fs::path(parent) / name, ec);
    // Judged by what exists afterwards: create_directories reports no error for a folder that is
    // already there, so asking for it again counts as success.
    created = !ec && fs::is_directory(fs::path(parent) / name, ec);
  }
  // Listed after the attempt, so a new folder can appear in the reply.
  auto out = folder_listing(parent);
  out.created_success = created;
  s.send(frame_json(out));
}

void relay_resolve_decision_remote(const RelayService& s, const json& frame) {
  const auto& app = s.app();
  const auto f = read_frame<DecisionFrame>(frame);
  const std::string& id = f.decision_id;
  const std::string& option = f.chosen_option;
  if (id.empty() || option.empty()) return;
  const std::string chosen_by = f.chosen_by.value_or("mobile_user");
  const std::optional<std::string>& rationale = f.rationale;
  std::optional<store::DecisionPointRecord> record;
  if (const auto* db = app.db.get()) {
    if (auto g = db->lock()) {
      (void)store::decide_decision_point(g->conn(), id, option, chosen_by, rationale);
      // Read back from the database, so the event carries the stored state rather than the phone's
      // request.
      if (auto r = store::find_decision_point(g->conn(), id)) record = std::move(*r);
    }
  }
  if (record)
    if (app.events) app.events->emit(*record);
  // The snapshot takes the database lock itself, so it is built only after the guard above is
  // gone.
  if (auto sync = relay_handle_request(s)) s.send(std::move(*sync));
}

}  // namespace varnel::relay
