// The phone's slow requests, run beside the relay link: a file preview bounded in time,
// and the publishing actions. Both answer through the service's queue.
#pragma once
#include <chrono>
#include <string>

#include "core/json.hpp"
#include "relay/phone_mossel.hpp"

namespace varnel::relay {

class RelayService;

inline constexpr std::string_view kPreviewTooSlow = "这页编译太慢，先停了";

// Makes the preview of `file` by a deadline `limit` from now and sends its file_content:
// one task, whose reads and converters stop at the deadline (a converter's process group
// is ended), so nothing of a preview that was too slow runs on.
void relay_read_file_task(RelayService& s, const std::string& file, const std::string& task_id, const std::string& path,
                          std::chrono::milliseconds limit);
// Both start the work on the background group and return at once; the preview is bounded
// by the service's `limit`.
void start_read_file_task(RelayService& s, std::string file, std::string task_id, std::string path);
void relay_mossel_action_task(RelayService& s, std::string action, MosselReply reply, json frame);

}  // namespace varnel::relay
