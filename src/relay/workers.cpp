#include "relay/workers.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "ipc/call.hpp"
#include "platform/runtime.hpp"
#include "relay/outbound.hpp"
#include "relay/phone_mossel.hpp"
#include "relay/preview.hpp"

namespace varnel::relay {

namespace {
std::atomic<std::uint64_t> g_worker_seq{0};
std::string worker_name(std::string_view kind) { return fmt::format("relay-{}-{}", kind, ++g_worker_seq); }
}  // namespace

PhoneWorkerTimeouts worker_timeouts_of(const RelayApp& app) {
  if (app.state)
    if (const auto* t = app.state->find<PhoneWorkerTimeouts>()) return *t;
  return {};
}

void relay_read_file_task(const std::string& file, const std::string& task_id, const std::string& path,
                          std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::optional<FilePreview> result;
  };
  auto slot = std::make_shared<Slot>();
  auto preview = platform::spawn_task(worker_name("preview"), platform::background_tasks().token().child(),
                                      [slot, file](const platform::CancelToken&) {
                                        auto p = relay_preview_file(file);
                                        std::lock_guard lk(slot->mu);
                                        slot->result = std::move(p);
                                      });
  const bool ended = preview.join_for(limit, platform::CancelToken::never());
  std::optional<FilePreview> got;
  {
    std::lock_guard lk(slot->mu);
    got = std::move(slot->result);
  }
  if (!ended) {
    // The converter runs under the task's token: cancelling it ends its process group.
    preview.cancel();
    platform::background_tasks().adopt(std::move(preview));
  }
  if (!got) {
    send_file_content(task_id, path, "text", std::string(kPreviewTooSlow), "");
    return;
  }
  send_file_content(task_id, path, got->kind, got->content, got->note);
}

void start_read_file_task(const RelayApp& app, std::string file, std::string task_id, std::string path) {
  const auto limit = worker_timeouts_of(app).preview;
  platform::background_tasks().spawn(
      worker_name("read-file"),
      [file = std::move(file), task_id = std::move(task_id), path = std::move(path), limit](const platform::CancelToken&) {
        relay_read_file_task(file, task_id, path, limit);
      });
}

void relay_mossel_action_task(const RelayApp& app, std::string action, json frame) {
  platform::background_tasks().spawn(worker_name("mossel"),
                                     [app, action = std::move(action), frame = std::move(frame)](const platform::CancelToken&) {
                                       relay_mossel_action(app, action, frame);
                                     });
}

}  // namespace varnel::relay
