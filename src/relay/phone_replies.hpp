// The frames the desktop sends the phone, as records: each kind lists its keys once and
// frame_json renders it. The wire form is the sorted JSON object the phone has always read
// (`json` sorts its keys); a member left out when absent is marked omit_when_absent, and a
// member the desktop passes through from elsewhere (a snapshot's rows, a Mossel reply) is
// held as JSON.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/fields.hpp"
#include "core/json.hpp"

namespace varnel::relay {

// The desktop's first frame on every connection.
struct HelloFrame {
  std::string type = "hello", role = "desktop";
};
VARNEL_RECORD(HelloFrame, field("type", &T::type), field("role", &T::role))

struct BindOkFrame {
  std::string type = "bind_ok";
};
VARNEL_RECORD(BindOkFrame, field("type", &T::type))

struct BindRejectedFrame {
  std::string type = "bind_rejected", reason;
};
VARNEL_RECORD(BindRejectedFrame, field("type", &T::type), field("reason", &T::reason))

struct FileContentFrame {
  std::string type = "file_content", task_id, path, kind, content, note;
};
VARNEL_RECORD(FileContentFrame, field("type", &T::type), field("task_id", &T::task_id), field("path", &T::path),
              field("kind", &T::kind), field("content", &T::content), field("note", &T::note))

// A streamed chat event, its payload as the bus carried it.
struct ChatStreamFrame {
  std::string type = "chat-stream";
  json data;
};
VARNEL_RECORD(ChatStreamFrame, field("type", &T::type), field("data", &T::data))

// One entry of a task's file listing in the snapshot.
struct TaskFileEntry {
  std::string path;
  std::uint64_t size = 0;
  bool is_dir = false;
};
VARNEL_RECORD(TaskFileEntry, field("path", &T::path), field("size", &T::size), field("is_dir", &T::is_dir))

// Whether the hosted models are open to the phone (the desktop is signed in).
struct HostedModels {
  bool text = false, pro = false;
};
VARNEL_RECORD(HostedModels, field("text", &T::text), field("pro", &T::pro))

struct SyncData {
  json tasks, journal, decision_points, models;
  HostedModels hosted;
};
VARNEL_RECORD(SyncData, field("tasks", &T::tasks), field("journal", &T::journal),
              field("decision_points", &T::decision_points), field("models", &T::models), field("hosted", &T::hosted))

struct SyncFrame {
  std::string type = "sync";
  SyncData data;
};
VARNEL_RECORD(SyncFrame, field("type", &T::type), field("data", &T::data))

struct FolderEntry {
  std::string name, path;
};
VARNEL_RECORD(FolderEntry, field("name", &T::name), field("path", &T::path))

// A folder's subfolders; parent_path is null at the root, created_success only answers
// create_directory_remote.
struct DirectoryListFrame {
  std::string type = "directory_list", current_path;
  json directories;
  std::optional<std::string> parent_path{};
  std::optional<bool> created_success{};
};
VARNEL_RECORD(DirectoryListFrame, field("type", &T::type), field("current_path", &T::current_path),
              field("directories", &T::directories), field("parent_path", &T::parent_path),
              field("created_success", &T::created_success).omit_when_absent())

// A Mossel action's failure, of the action's own type; post_id when the frame named one.
struct MosselErrorFrame {
  std::string type;
  std::optional<std::string> post_id{};
  std::string error;
};
VARNEL_RECORD(MosselErrorFrame, field("type", &T::type), field("post_id", &T::post_id).omit_when_absent(),
              field("error", &T::error))

struct MosselFeedFrame {
  std::string type = "mossel_feed";
  json posts, next_cursor;
};
VARNEL_RECORD(MosselFeedFrame, field("type", &T::type), field("posts", &T::posts),
              field("next_cursor", &T::next_cursor))

struct MosselLikeFrame {
  std::string type = "mossel_like", post_id;
  json liked, like_count;
};
VARNEL_RECORD(MosselLikeFrame, field("type", &T::type), field("post_id", &T::post_id), field("liked", &T::liked),
              field("like_count", &T::like_count))

struct MosselCommentsFrame {
  std::string type = "mossel_comments", post_id;
  json comments, count;
};
VARNEL_RECORD(MosselCommentsFrame, field("type", &T::type), field("post_id", &T::post_id),
              field("comments", &T::comments), field("count", &T::count))

struct MosselCommentFrame {
  std::string type = "mossel_comment", post_id;
  json comment;
};
VARNEL_RECORD(MosselCommentFrame, field("type", &T::type), field("post_id", &T::post_id), field("comment", &T::comment))

struct MosselShareFrame {
  std::string type = "mossel_share";
  bool ok = true;
};
VARNEL_RECORD(MosselShareFrame, field("type", &T::type), field("ok", &T::ok))

// The frame as the link sends it.
template <fields::Described T>
json frame_json(const T& frame) {
  return json(frame);
}

}  // namespace varnel::relay
