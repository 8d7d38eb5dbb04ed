#include "store/catalogue_rows.hpp"

#include "platform/paths.hpp"
#include "store/database.hpp"
#include "store/sqlite.hpp"

namespace varnel::store {

namespace {

// Every row through `map` until the end or the first failing step; a row the mapper
// refuses is left out. A statement that cannot be prepared gives nothing.
template <class T, class F>
std::vector<T> read_rows(Connection& conn, std::string_view sql, F map) {
  auto rows = conn.query_list(sql, {}, [&](const Row& r) -> Result<T> { return map(r); });
  return rows ? std::move(*rows) : std::vector<T>{};
}

}  // namespace

Result<Connection> open_user_db() { return Connection::open((platform::data_dir() / kDatabaseFile).string()); }

std::vector<CustomToolSummary> list_catalogue_custom_tools(Connection& conn) {
  return read_rows<CustomToolSummary>(
      conn, "SELECT name, description, COALESCE(params_schema, '') FROM custom_tools",
      [](const Row& r) -> Result<CustomToolSummary> {
        VR_TRY(name, r.text(0));
        VR_TRY(desc, r.text(1));
        auto schema = r.text(2);
        return CustomToolSummary{std::move(name), std::move(desc), schema ? std::move(*schema) : std::string()};
      });
}

std::vector<GenerationModelRow> list_generation_models(Connection& conn) {
  return read_rows<GenerationModelRow>(
      conn,
      "SELECT id, label, provider, COALESCE(model,''), COALESCE(capability,'chat'), COALESCE(base_url,'') FROM "
      "api_keys WHERE capability IN ('image', 'video')",
      [](const Row& r) -> Result<GenerationModelRow> {
        VR_TRY(id, r.i64(0));
        VR_TRY(label, r.text(1));
        VR_TRY(provider, r.text(2));
        VR_TRY(model, r.text(3));
        VR_TRY(cap, r.text(4));
        VR_TRY(base, r.text(5));
        return GenerationModelRow{id, std::move(label), std::move(provider), std::move(model), std::move(cap),
                                  std::move(base)};
      });
}

std::vector<ScriptSkillSummary> list_script_skills(Connection& conn) {
  return read_rows<ScriptSkillSummary>(conn, "SELECT name, description FROM skills WHERE COALESCE(has_scripts, 0) = 1",
                                       [](const Row& r) -> Result<ScriptSkillSummary> {
                                         VR_TRY(name, r.text(0));
                                         VR_TRY(desc, r.text(1));
                                         return ScriptSkillSummary{std::move(name), std::move(desc)};
                                       });
}

Result<std::int64_t> count_script_skills(Connection& conn) {
  return conn.query_one("SELECT COUNT(*) FROM skills WHERE COALESCE(has_scripts, 0) = 1", {},
                        [](const Row& r) { return r.i64(0); });
}

Result<SkillScripts> query_skill_scripts_by_name(Connection& conn, const std::string& name) {
  return conn.query_one("SELECT COALESCE(has_scripts, 0), COALESCE(scripts_dir, '') FROM skills WHERE name = ?1",
                        {name}, [](const Row& r) -> Result<SkillScripts> {
                          VR_TRY(has, r.i32(0));
                          VR_TRY(dir, r.text(1));
                          return SkillScripts{has, std::move(dir)};
                        });
}

Result<CustomToolRequest> query_custom_tool_by_name(Connection& conn, const std::string& name) {
  return conn.query_one(
      "SELECT method, url, headers_json, body_template, response_jpath FROM custom_tools WHERE name = ?1", {name},
      [](const Row& r) -> Result<CustomToolRequest> {
        CustomToolRequest t;
        std::string* fields[] = {&t.method, &t.url, &t.headers_json, &t.body_template, &t.response_jpath};
        for (int i = 0; i < 5; ++i) {
          VR_TRY(v, r.text(i));
          *fields[i] = std::move(v);
        }
        return t;
      });
}

}  // namespace varnel::store
