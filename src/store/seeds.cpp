/*
 * Writes the default rows at start-up, when the tables must already exist. Agents and tools go
 * only into a table that counts zero rows, while skills are added one by one where the name is
 * absent. These groups log a failure and let start-up continue; the model configuration hands its
 * error to the caller. Skill files are written after the skill transaction has ended, so they are
 * not part of its rollback.
 */
#include "store/seeds.hpp"

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"
#include "store/sqlite.hpp"
#include "store/transaction.hpp"

namespace varnel::store {
namespace {

// A count that cannot be read counts as zero, so the seed runs.
std::int64_t count_or_zero(Connection& conn, std::string_view sql, const Params& params = {}) {
  auto n = conn.query_one(sql, params, row_as<std::int64_t>);
  return n ? *n : 0;
}

// Yields one more item than there are commas: 'a, b' gives 'a' and 'b', 'a,' gives 'a' and an
// empty string, and an empty input gives a single empty string.
std::vector<std::string> split_triggers(std::string_view tags) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = tags.find(',', start);
    out.emplace_back(utf8::trim(tags.substr(start, comma == std::string_view::npos ? tags.npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Seeds write only into empty tables, so a group cut short by a crash would never be
// completed by a later start: each group commits whole or not at all.
template <class F>
void seed_group(Connection& conn, std::string_view what, F body) {
  auto st = in_transaction(conn, body);
  if (!st) log::error("[Varnel] Seeding {} failed: {}", what, st.error());
}

// Fills an empty table with `rows`, each bound by `values`, as one group; a table that
// holds anything is left as it is.
template <class Rows, class Values>
void seed_empty_table(Connection& conn, std::string_view what, std::string_view count_sql, std::string_view insert_sql,
                      const Rows& rows, Values values) {
  seed_group(conn, what, [&](Connection& c) -> Status {
    // Counting inside the transaction keeps the test and the inserts in one unit.
    if (count_or_zero(c, count_sql) != 0) return {};
    for (const auto& row : rows) VR_CHECK(c.execute(insert_sql, values(row)));
    return {};
  });
}

}  // namespace

Status seed_llm_config(Connection& conn) {
  // The fixed id 1 makes a repeat run collide and be ignored, so settings already stored in that
  // row survive.
  VR_CHECK(
      conn.execute("INSERT OR IGNORE INTO llm_config (id, provider, api_key, model_id, provider_url) "
                   "VALUES (1, 'ollama', '', 'llama3', 'http://localhost:11434/v1')"));
  return {};
}

// The closing update runs on every call, outside the group, and covers agents that were not seeded
// here: a limit of 20 or NULL becomes 50, while 80 stays. Its result is dropped, so a failure
// there goes unreported.
void seed_default_agents(Connection& conn) {
  seed_empty_table(conn, "agents", "SELECT COUNT(*) FROM agents",
                   "INSERT INTO agents (name, role_description, tools_allow, tools_deny, max_turns, soul) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                   seed_agents(), [](const auto& a) -> Params {
                     return {std::string(a.name),
                             std::string(a.role_description),
                             text_or_null(a.tools_allow),
                             text_or_null(a.tools_deny),
                             a.max_turns,
                             std::string(a.soul)};
                   });
  (void)conn.execute("UPDATE agents SET max_turns = 50 WHERE max_turns IS NULL OR max_turns < 50");
}

void seed_tool_catalog(Connection& conn) {
  seed_empty_table(
      conn, "tool catalog", "SELECT COUNT(*) FROM tool_catalog",
      "INSERT INTO tool_catalog (name, category, description, check_command, install_command, install_url, "
      "is_builtin, recommended_for) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      seed_tools(), [](const auto& t) -> Params {
        return {std::string(t.name),
                std::string(t.category),
                std::string(t.description),
                text_or_null(t.check_command),
                text_or_null(t.install_command),
                text_or_null(t.install_url),
                t.is_builtin,
                std::string(t.recommended_for)};
      });
}

void seed_builtin_skills(Connection& conn, const CustomSkillWriter& write_skill_file) {
  // Rows with source 'builtin' do not count here, so later starts still get past this line.
  if (count_or_zero(conn, "SELECT COUNT(*) FROM skills WHERE source IN ('github', 'custom')") != 0) return;
  seed_group(conn, "built-in skills", [](Connection& c) -> Status {
    for (const auto& s : builtin_skills()) {
      // The match ignores the source, so a skill the user added under the same name is kept.
      if (count_or_zero(c, "SELECT COUNT(*) FROM skills WHERE name = ?1", {std::string(s.name)}) != 0) continue;
      VR_CHECK(
          c.execute("INSERT OR IGNORE INTO skills (name, description, content, tags, source, github_url, has_scripts) "
                    "VALUES (?1, ?2, ?3, ?4, 'builtin', '', 0)",
                    {std::string(s.name), std::string(s.description), std::string(s.content), std::string(s.tags)}));
    }
    return {};
  });
  // Reached even if the group failed or had nothing to insert; the writer gets the full list each
  // time.
  if (write_skill_file) {
    std::vector<SkillFile> files;
    for (const auto& s : builtin_skills())
      files.push_back({std::string(s.name), std::string(s.title), std::string(s.description), split_triggers(s.tags),
                       std::string(s.content)});
    (void)write_skill_file(files);
  }
  // The number is the size of the built-in table, not the rows just inserted.
  log::info("[Varnel] 📚 Pre-installed {} essential skills", builtin_skills().size());
}

}  // namespace varnel::store
