/*
 * Each channel is a function-local static, so concurrent first calls still construct it once,
 * sized by kShellChannelSlots.
 */
#include "platform/shell/channels.hpp"

namespace varnel::platform::shell {

Broadcast<PermissionResponse>& permission_response_channel() {
  static Broadcast<PermissionResponse> channel(kShellChannelSlots);
  return channel;
}

Broadcast<InspectReport>& inspect_report_channel() {
  static Broadcast<InspectReport> channel(kShellChannelSlots);
  return channel;
}

}  // namespace varnel::platform::shell
