// The shell's process-wide broadcast channels, created on first use and never closed:
// permission answers (respond_permission → waiting tool calls) and page-inspection
// reports (report_inspect → waiting inspections). Any thread may send or subscribe; a
// subscriber sees only what is sent after it subscribed.
#pragma once
#include <string>

#include "platform/channel.hpp"

namespace varnel::platform::shell {

inline constexpr std::size_t kShellChannelSlots = 32;

struct PermissionResponse {
  std::string request_id;
  bool approved = false;
  bool approved_for_task = false;  // approved for the rest of the task
};

struct InspectReport {
  std::string inspection_id;
  std::string report;
};

Broadcast<PermissionResponse>& permission_response_channel();
Broadcast<InspectReport>& inspect_report_channel();

}  // namespace varnel::platform::shell
