/*
 * Stores user-defined HTTP tools, with two ways in. add_custom_tool normalises the parameter
 * schema, then inserts under the DbState lock; replace_custom_tool swaps a tool by name on the
 * caller's connection and writes no schema. Both build their row through record_of, and a column
 * list decides which of its fields reach the table.
 */
#include "store/custom_tools.hpp"

#include "core/utf8.hpp"
#include "store/db_state.hpp"
#include "store/record_row.hpp"
#include "store/transaction.hpp"
#include "core/json_depth.hpp"

namespace varnel::store {

Result<std::string> normalize_params_schema(const std::optional<std::string>& schema) {
  // A missing schema and a blank one take the same path and both give "".
  std::string_view text = utf8::trim(schema ? std::string_view(*schema) : std::string_view());
  if (text.empty()) return std::string();
  json value;
  try {
    value = parse_json(text);
  } catch (const json::parse_error& e) {
    return fail(std::string("params_schema: ") + e.what());
  }
  if (!value.is_object()) return fail("params_schema must be a JSON object");
  // The member may be absent, but if present it must be the string "object": {"properties":{}}
  // passes, {"type":"array"} and {"type":["object"]} are refused. is_string() goes first because
  // get<std::string>() throws on other kinds.
  auto type = value.find("type");
  if (type != value.end() && !(type->is_string() && type->get<std::string>() == "object"))
    return fail("params_schema.type must be \"object\"");
  // `json` keeps members sorted by name at every level, so dump() is the normal form.
  return value.dump();
}

namespace {

// What a new tool writes; the database gives the id.
const std::initializer_list<std::string_view> kDefined = {"name",         "description",   "method",        "url",
                                                          "headers_json", "body_template", "response_jpath"};
const std::initializer_list<std::string_view> kDefinedWithSchema = {
    "name", "description", "method", "url", "headers_json", "body_template", "response_jpath", "params_schema"};

// Filled by position, so the order must follow the fields of CustomToolRecord; two swapped strings
// would still compile. The id of 0 is in neither column list and is never written.
CustomToolRecord record_of(const NewCustomTool& t, std::string params_schema = {}) {
  return {0,
          t.name,
          t.description,
          t.method,
          t.url,
          t.headers_json,
          t.body_template,
          t.response_jpath,
          std::move(params_schema)};
}

}  // namespace

Result<std::int64_t> add_custom_tool(const DbState& db, const NewCustomTool& tool) {
  static const std::string sql = insert_sql<CustomToolRecord>("custom_tools", kDefinedWithSchema);
  VR_TRY(schema, normalize_params_schema(tool.params_schema));
  VR_TRY(g, db.lock(kDbLockFailed));
  VR_CHECK(g->execute(sql, row_values(record_of(tool, std::move(schema)), kDefinedWithSchema)));
  // Read while the guard is still held, since another insert on this connection would change the
  // value.
  return g->last_insert_rowid();
}

Result<std::vector<CustomToolRecord>> get_custom_tools(const DbState& db) {
  VR_TRY(g, db.lock(kDbLockFailed));
  return g->query_list(
      "SELECT id, name, description, method, url, headers_json, body_template, response_jpath, "
      "COALESCE(params_schema, '') FROM custom_tools ORDER BY id ASC",
      {}, row_as<CustomToolRecord>);
}

Status delete_custom_tool(const DbState& db, std::int64_t id) {
  VR_TRY(g, db.lock(kDbLockFailed));
  // An id that matches no row still returns success.
  VR_CHECK(g->execute("DELETE FROM custom_tools WHERE id = ?1", {id}));
  return {};
}

Status replace_custom_tool(Connection& conn, const NewCustomTool& tool) {
  // A refused insert keeps the earlier tool of the name.
  return in_transaction(conn, [&](Connection& c) -> Status {
    (void)c.execute("DELETE FROM custom_tools WHERE name = ?1", {tool.name});
    // kDefined has no params_schema, so the schema of the replaced tool is not carried over.
    static const std::string sql = insert_sql<CustomToolRecord>("custom_tools", kDefined);
    VR_CHECK(c.execute(sql, row_values(record_of(tool), kDefined)));
    return {};
  });
}

}  // namespace varnel::store
