// Builders of two command-layer records: the decided decision points of a task (for the
// learning commands) and the status list of a project's MCP servers. Plain
// transformations: they keep nothing and never fail. The reader runs under the caller's
// store lock, on the cursor of the locked connection.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "store/decision_points.hpp"
#include "store/sqlite.hpp"

namespace varnel::app {

inline constexpr std::string_view kDecidedDecisionPointsSql = store::kDecidedDecisionPointsSql;

struct DecidedDecisionPoint {
  std::string question;
  std::string chosen_option;
  std::optional<std::string> rationale;
};
VARNEL_RECORD(DecidedDecisionPoint, field("question", &T::question), field("chosen_option", &T::chosen_option),
              field("rationale", &T::rationale))

// Unreadable rows are left out; a failing step ends the list with what was read.
std::vector<DecidedDecisionPoint> read_decided_decision_points(store::Cursor& rows);

// One status object per server, members in name order: command, enabled, name, status,
// type. `Map` maps a server name to a config with `type`, `command` (words), `url` and
// `enabled`; the records follow the map's own order.
template <class Map>
json mcp_status_list(const Map& servers) {
  json out = json::array();
  for (const auto& [name, cfg] : servers) {
    std::string command;
    if (cfg.type == "local") {
      for (const auto& word : cfg.command) command += (command.empty() ? "" : " ") + std::string(word);
    } else {
      command = cfg.url;
    }
    out.push_back(json{{"command", command},
                       {"enabled", static_cast<bool>(cfg.enabled)},
                       {"name", name},
                       {"status", cfg.enabled ? "configured" : "disabled"},
                       {"type", cfg.type}});
  }
  return out;
}

}  // namespace varnel::app
