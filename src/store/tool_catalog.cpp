/*
 * Lists the tool catalogue with a presence answer for each entry, and runs the stored install
 * command of one entry. Both public functions copy what they need from the table inside an inner
 * block, so the lock guard is gone before any shell command starts. Presence is worked out afresh
 * on each listing.
 */
#include "store/tool_catalog.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "platform/process.hpp"
#include "store/db_state.hpp"
#include "store/record_json.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

namespace {

// `sh` from the search path with "-c" and the stored text, empty standard input, both
// outputs captured; the whole process group goes when the limit passes.
Result<platform::RunResult> run_shell(const std::string& text, std::chrono::milliseconds limit) {
  platform::RunOptions opts;
  opts.time_limit = limit;
  return platform::run_process(platform::Command::program({"sh", "-c", text}), opts);
}

// Three answers: true for a built-in without running anything, no value when there is no check
// command, otherwise the outcome of the check.
std::optional<bool> presence(const ToolCatalogRecord& t, const CatalogTimeouts& limits) {
  if (t.is_builtin) return true;
  if (!t.check_command) return std::nullopt;
  auto run = run_shell(*t.check_command, limits.check);
  // Exit success alone is not enough: a check that exits 0 but prints nothing counts as not
  // installed.
  return run && run->success() && !run->stdout_text.empty();
}

}  // namespace

Result<std::vector<ToolCatalogRecord>> get_tool_catalog(const DbState& db, const CatalogTimeouts& limits) {
  std::vector<ToolCatalogRecord> entries;
  {
    VR_TRY(g, db.lock(kLockFailed));
    static const std::string sql =
        "SELECT " + column_list<ToolCatalogRecord>() + " FROM tool_catalog ORDER BY is_builtin DESC, category ASC";
    VR_TRY(rows, g->query_list(sql, {}, row_as<ToolCatalogRecord>));
    entries = std::move(rows);
  }
  // Checks run one after another, with the store free for everybody else meanwhile.
  for (auto& e : entries) e.is_installed = presence(e, limits);
  return entries;
}

Result<std::string> install_tool(const DbState& db, std::int64_t tool_id, const CatalogTimeouts& limits) {
  std::optional<std::string> command;
  {
    VR_TRY(g, db.lock(kLockFailed));
    // A NULL command arrives as an empty optional; an unknown id is an error from the query and
    // returns here.
    VR_TRY(cmd, g->query_one("SELECT install_command FROM tool_catalog WHERE id = ?1", {tool_id},
                             row_as<std::optional<std::string>>));
    command = std::move(cmd);
  }
  if (!command || command->empty()) return fail(std::string(kNoInstallCommand));
  VR_TRY(run, run_shell(*command, limits.install));
  if (run.timed_out) {
    // Whole seconds read better: 900000 ms is reported as 900 seconds, 1500 as 1500 ms.
    auto ms = limits.install.count();
    return fail(ms % 1000 == 0 ? fmt::format("Installation timed out after {} seconds.", ms / 1000)
                               : fmt::format("Installation timed out after {} ms.", ms));
  }
  if (!run.success()) return fail(utf8::lossy(run.stderr_text));
  return std::string(kInstallInitiated);
}

}  // namespace varnel::store
