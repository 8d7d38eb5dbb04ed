// The seatbelt report: a shell command classified by the kinds of access it would need,
// a profile name chosen from them, and the note appended to the command's result. A
// report only: the command always runs as given and no sandbox is applied, so a
// decision is never wrapped and has no skip reason. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::sandbox {

enum class SandboxCapability : std::uint8_t {
  readonly_fs,
  offline_build,
  cache_write,
  localhost_server,
  remote_network,
  package_install,
  signing_keychain,
  apple_events,
  mcp_server,
};

// One profile per capability, in the same order.
enum class SeatbeltProfile : std::uint8_t {
  readonly,
  offline_build,
  cache_write,
  localhost_server,
  remote_network,
  package_install,
  signing_keychain,
  apple_events,
  mcp_server,
};

std::string_view capability_name(SandboxCapability c);
std::string_view profile_name(SeatbeltProfile p);
bool profile_enforceable(SeatbeltProfile p);  // the first six

struct SeatbeltDecision {
  std::vector<SandboxCapability> capabilities;  // in enum order, never empty
  std::vector<std::string> reasons;             // "{capability} ← {reason}", in the order found
  SeatbeltProfile profile = SeatbeltProfile::readonly;
  bool active = true;
  bool wrapped = false;
  std::string plain_command;
  std::string wrapped_command;  // the command unchanged: nothing wraps it here
  std::optional<std::string> skip_reason;
};

SeatbeltDecision classify_shell_capabilities(std::string_view command);
// The result whole, two line feeds, then the report block.
std::string seatbelt_report(std::string_view result, const SeatbeltDecision& d);
// Whether a shell output shows that a seatbelt refused the command.
bool is_seatbelt_denial(std::string_view output);
std::string seatbelt_retry_notice(const SeatbeltDecision& d);
// "[VR-Seatbelt] task=… profile=… enforce=… skip=…"
std::string seatbelt_log_line(std::string_view task_id, const SeatbeltDecision& d);

}  // namespace varnel::sandbox
