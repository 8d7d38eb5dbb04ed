// Message content readers: the vision capability, one-line summaries, and small
// per-element readers that other subsystems apply to lists. Pure functions of their arguments; any thread.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "protocol/tool_entry.hpp"

namespace varnel::llm {

// What a key without vision is sent in place of an image.
inline constexpr std::string_view kImageOmitted = "[Image omitted: current model key is not marked vision-capable.]";

bool is_vision_capability(std::string_view capability);

std::optional<std::string> summarize_chat_message(const json& message);
std::vector<std::string> summary_part_texts(const json& content);
std::vector<std::string> tool_call_names(const json& tool_calls);
std::vector<std::string_view> collect_text_parts(const json& content);

struct McpToolEntry {
  std::string name;
  std::string description;
  json input_schema;
};
std::optional<McpToolEntry> read_mcp_tool_entry(const json& entry);
std::optional<std::string> mcp_text_part(const json& element);
// (path, lines) for a UTF-8 text file with at least one line.
std::optional<std::pair<std::string, std::size_t>> file_line_count(const std::string& path);
// (hash, subject, date) of a "%H|%s|%ai" log line.
std::optional<std::tuple<std::string, std::string, std::string>> parse_snapshot_log_line(std::string_view line);
// The turn's table `tools` tells the mission's own controls, which no deny list removes.
bool keep_tool_unless_denied(const json& tool, const std::vector<std::string>* deny, const protocol::ToolTable& tools);
bool keep_tool_if_allowed(const json& tool, const std::vector<std::string>& allow,
                          const std::vector<std::string>* deny);

// The rows whose status is exactly "pending", in order.
template <class Row>
std::vector<const Row*> pending_task_nodes(const std::vector<Row>& rows) {
  std::vector<const Row*> out;
  for (const auto& r : rows)
    if (r.status == "pending") out.push_back(&r);
  return out;
}

}  // namespace varnel::llm
