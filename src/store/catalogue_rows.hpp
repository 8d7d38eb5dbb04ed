// Short-lived readings of chats.db for the tool catalogue and the tools that run from its
// rows (custom HTTP tools, skill scripts). Each reads on a connection of its own or a
// pooled reader, never the writers' one; what cannot be read is left out without a
// message. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <string_view>
#include <tuple>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class Connection;

struct CustomToolSummary {
  std::string name;
  std::string description;
  std::string params_schema;  // "" when none (or unreadable)
};
VARNEL_RECORD(CustomToolSummary, field("name", &T::name), field("description", &T::description),
              field("params_schema", &T::params_schema).with<Lenient>())

struct GenerationModelRow {
  std::int64_t id = 0;
  std::string label;
  std::string provider;
  std::string model;
  std::string capability;  // "image" or "video"
  std::string base_url;
};
VARNEL_RECORD(GenerationModelRow, field("id", &T::id), field("label", &T::label), field("provider", &T::provider),
              field("model", &T::model), field("capability", &T::capability), field("base_url", &T::base_url))

struct ScriptSkillSummary {
  std::string name;
  std::string description;
};
VARNEL_RECORD(ScriptSkillSummary, field("name", &T::name), field("description", &T::description))

struct SkillScripts {
  std::int32_t has_scripts = 0;
  std::string scripts_dir;
};
VARNEL_RECORD(SkillScripts, field("has_scripts", &T::has_scripts), field("scripts_dir", &T::scripts_dir))

struct CustomToolRequest {
  std::string name;
  std::string method;
  std::string url;
  std::string headers_json;
  std::string body_template;
  std::string response_jpath;
  bool operator==(const CustomToolRequest&) const = default;
};
VARNEL_RECORD(CustomToolRequest, field("name", &T::name), field("method", &T::method), field("url", &T::url),
              field("headers_json", &T::headers_json), field("body_template", &T::body_template),
              field("response_jpath", &T::response_jpath))

// <data folder>/chats.db, opened read-write (created when missing) for one reading.
Result<Connection> open_user_db();
// `body` on <data folder>/chats.db: on a pooled reader of the store open on that file in
// this process, inside one read transaction; with none, on a connection of open_user_db.
// Not run when neither can be had.
void read_user_db(const std::function<void(Connection&)>& body);

std::vector<CustomToolSummary> list_catalogue_custom_tools(Connection& conn);
std::vector<GenerationModelRow> list_generation_models(Connection& conn);
// The first key row of a generation capability: (provider, key value, model, base URL),
// model and base URL empty when NULL. An error when there is none or it cannot be read.
Result<std::tuple<std::string, std::string, std::string, std::string>> query_generation_key(
    Connection& conn, std::string_view capability);
std::vector<ScriptSkillSummary> list_script_skills(Connection& conn);
// Rows of skills with scripts; an error when the count cannot be read.
Result<std::int64_t> count_script_skills(Connection& conn);

// The first row of the skill's name; no row, or a value of another type, is an error.
Result<SkillScripts> query_skill_scripts_by_name(Connection& conn, const std::string& name);
// The first row of the tool's name; no row, or a NULL or non-text column, is an error.
Result<CustomToolRequest> query_custom_tool_by_name(Connection& conn, const std::string& name);
// Every readable row (none with a NULL or non-text column), in row order.
std::vector<CustomToolRequest> list_custom_tool_requests(Connection& conn);

}  // namespace varnel::store
