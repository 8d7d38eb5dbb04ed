// User-defined HTTP tools (`custom_tools`): adding one (with the check of its parameter
// schema), listing and deleting. Store methods over DbState ("DB Lock failed"); the
// schema check runs before the lock is taken.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"

namespace varnel::store {

class Connection;

class DbState;

struct CustomToolRecord {
  std::int64_t id = 0;
  std::string name;
  std::string description;
  std::string method;
  std::string url;
  std::string headers_json;
  std::string body_template;
  std::string response_jpath;
  std::string params_schema;  // "" or compact JSON object text
};
VARNEL_RECORD(CustomToolRecord, field("id", &T::id), field("name", &T::name), field("description", &T::description),
              field("method", &T::method), field("url", &T::url), field("headers_json", &T::headers_json),
              field("body_template", &T::body_template), field("response_jpath", &T::response_jpath),
              field("params_schema", &T::params_schema))

struct NewCustomTool {
  std::string name;
  std::string description;
  std::string method;
  std::string url;
  std::string headers_json;
  std::string body_template;
  std::string response_jpath;
  std::optional<std::string> params_schema;
};

// The text to store for a schema: "" for none, else the object written compactly with
// members sorted by name; or the refusal text.
Result<std::string> normalize_params_schema(const std::optional<std::string>& schema);

Result<std::int64_t> add_custom_tool(const DbState& db, const NewCustomTool& tool);
// A store package's tool of the name, replacing an earlier one, in one transaction on
// `conn` (params_schema left to its default).
Status replace_custom_tool(Connection& conn, const NewCustomTool& tool);
Result<std::vector<CustomToolRecord>> get_custom_tools(const DbState& db);
Status delete_custom_tool(const DbState& db, std::int64_t id);

}  // namespace varnel::store
