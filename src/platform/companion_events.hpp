// The companion service's events, beside the catalogue (platform/event_catalogue.hpp)
// in its form: each name bound to its payload record.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "platform/event_catalogue.hpp"

namespace varnel::platform::events {

inline constexpr std::string_view kTmWsStatus = "tm-ws-status";
inline constexpr std::string_view kTmTaskDispatched = "tm-task-dispatched";
inline constexpr std::string_view kTmInboxUpdate = "tm-inbox-update";
// The companion websocket's insights and other frames, sent as the service wrote them.
inline constexpr std::string_view kTmIntelligence = "tm-intelligence";
inline constexpr std::string_view kTmWsMessage = "tm-ws-message";

// The companion websocket's state; which keys are present depends on the moment.
struct TmWsStatus {
  std::optional<std::string> client_id{};
  bool connected = false;
  std::optional<bool> connecting{};
  std::optional<std::string> device_id{};
  std::optional<std::string> error{};
};
VARNEL_RECORD(TmWsStatus, field("client_id", &T::client_id).omit_when_absent(), field("connected", &T::connected),
              field("connecting", &T::connecting).omit_when_absent(),
              field("device_id", &T::device_id).omit_when_absent(), field("error", &T::error).omit_when_absent())
constexpr auto event_names(const TmWsStatus*) { return bound_to(kTmWsStatus); }

// A change of the companion inbox: a revoke, a dispatched task, a task update or a
// finished reconcile, each with its own keys.
struct TmInboxUpdate {
  std::string action;
  std::optional<std::string> hint{};
  std::optional<std::string> inbox_id{};
  std::optional<std::uint32_t> pruned{};
  std::optional<ojson> result{};
  std::optional<std::string> task_id{};
  std::optional<std::string> update_type{};
};
VARNEL_RECORD(TmInboxUpdate, field("action", &T::action), field("hint", &T::hint).omit_when_absent(),
              field("inbox_id", &T::inbox_id).omit_when_absent(), field("pruned", &T::pruned).omit_when_absent(),
              field("result", &T::result).omit_when_absent(), field("task_id", &T::task_id).omit_when_absent(),
              field("update_type", &T::update_type).omit_when_absent())
constexpr auto event_names(const TmInboxUpdate*) { return bound_to(kTmInboxUpdate); }

}  // namespace varnel::platform::events

// A task the companion service dispatched (companion/inbox.hpp).
namespace varnel::companion {
struct AssignedTask;
constexpr auto event_names(const AssignedTask*) {
  return platform::events::bound_to(platform::events::kTmTaskDispatched);
}
}  // namespace varnel::companion

