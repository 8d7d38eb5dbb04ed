/*
 * Puts a file preview or a publishing action on the background task group, each closure owning the
 * moved request data and a shared_ptr that keeps the service alive until the work ends.
 */
#include "relay/workers.hpp"

#include "platform/runtime.hpp"
#include "relay/service.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/preview.hpp"

namespace varnel::relay {

void relay_read_file_task(RelayService& s, const std::string& file, const std::string& task_id, const std::string& path,
                          std::chrono::milliseconds limit) {
  // The clock starts when this body runs, so time spent waiting for the spawned task to begin does
  // not use up `limit`.
  auto got = relay_preview_file(file, platform::deadline_after(limit));
  // No result still sends an answer: the notice goes out as plain "text" content with an empty
  // note.
  if (!got) {
    send_file_content(s, task_id, path, "text", std::string(kPreviewTooSlow), "");
    return;
  }
  send_file_content(s, task_id, path, got->kind, got->content, got->note);
}

void start_read_file_task(RelayService& s, std::string file, std::string task_id, std::string path) {
  platform::background_tasks().spawn(
      s.worker_name("read-file"),
      [self = s.shared_from_this(), file = std::move(file), task_id = std::move(task_id), path = std::move(path)](
          const platform::CancelToken&) { relay_read_file_task(*self, file, task_id, path, self->limits().limit); });
}

void relay_mossel_action_task(RelayService& s, std::string action, MosselReply reply, json frame) {
  platform::background_tasks().spawn(
      s.worker_name("mossel"),
      [self = s.shared_from_this(), action = std::move(action), reply,
       frame = std::move(frame)](const platform::CancelToken&) { relay_mossel_action(*self, action, reply, frame); });
}

}  // namespace varnel::relay
