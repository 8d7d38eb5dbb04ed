/*
 * Replaces an existing SOP with an agent's proposed flow, keeping its path and id. The path,
 * expected version, candidate and id are all checked before any document is written, and the
 * history copy precedes the replacement, so a failed copy leaves the SOP as it was.
 * log_sop_patched is a separate step that reads the file again, so it belongs after a successful
 * update.
 */
#include "flow/sop_update.hpp"

#include <filesystem>
#include <limits>

#include "core/clock.hpp"
#include "core/utf8.hpp"
#include "flow/checks.hpp"
#include "flow/lenient.hpp"
#include "flow/sop_home.hpp"
#include "platform/files.hpp"
#include "protocol/arg_record.hpp"
#include "store/vrflow_tables.hpp"
#include "tools/control_args.hpp"

namespace varnel::flow {

namespace fs = std::filesystem;

namespace {

std::string joined_lines(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& m : v) out += (out.empty() ? "" : "\n") + m;
  return out;
}

}  // namespace

Result<std::string> update_sop_flow_tool(const json& args, const KnownTools& tools) {
  const auto a = protocol::read_arg_record<tools::UpdateSopFlowArgs>(args);
  if (!a.path || utf8::trim(*a.path).empty())
    return fail("update_sop_flow requires `path` to the existing .vrflow.json");
  std::string path(utf8::trim(*a.path));
  // Only flow files of the SOP home: any other JSON file that happens to read as a flow
  // stays out of the agent's reach.
  VR_TRY(inside, in_sop_flows_dir(path));
  if (!is_flow_file_path(path) || !inside) return fail("can only update SOPs in the SOP home folder");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return fail("SOP file not found: " + path);
  VR_TRY(stored, load_flow(path));
  // Without an expected version the check is skipped; with 4 expected and 5 stored the patch is
  // refused, so it cannot undo a change made in between.
  if (const auto& want = a.expected_version; want && *want != stored.version)
    return fail("SOP changed since this repair started (expected version " + std::to_string(*want) + ", current " +
                std::to_string(stored.version) + "). Reload it before patching.");
  VR_TRY(value, flow_from_tool_args(args));
  const auto known = tools();
  auto cand = flow_from_json_value(value, known);
  if (!cand) return fail(joined_lines(cand.error()));
  std::string proposed = is_blank(cand->id) ? stored.id : cand->id;
  // A different spelling that sanitizes to the same id is let through, but the stored spelling is
  // what gets written.
  if (proposed != stored.id && sanitize_ident(proposed) != sanitize_ident(stored.id))
    return fail("Refuse to change SOP id (existing=" + stored.id + ", proposed=" + proposed + "). Keep the same id.");
  cand->id = stored.id;
  normalize_flow(*cand);
  // Set again so that the stored id holds whatever normalize_flow did to it.
  cand->id = stored.id;
  // The proposal's own version is ignored: stored 7 becomes 8, and the largest value stays put, as
  // adding one would wrap to 0.
  cand->version = stored.version == std::numeric_limits<std::uint32_t>::max() ? stored.version : stored.version + 1;
  auto problems = validate_flow(*cand, known);
  if (!problems.empty()) return fail(joined_lines(problems));
  auto dir = sop_home_dir() / "history" / sanitize_ident(stored.id);
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  auto copy = dir / ("v" + std::to_string(stored.version) + "-" + std::to_string(clock::unix_ms()) + ".vrflow.json");
  // The copy is the parsed flow written out again, not the file's exact bytes.
  VR_CHECK(platform::write_file_atomic(copy, flow_to_pretty_json(stored)));
  VR_CHECK(platform::write_file_atomic(path, flow_to_pretty_json(*cand)));
  return path;
}

// Logs the version now on disk, which after an update is the new one; a file that does not load is
// passed over silently.
void log_sop_patched(const store::DbState& db, const std::string& path, const std::string& task_id) {
  auto f = load_flow(path);
  if (!f) return;
  store::log_flow_event(
      db, {flow_workspace_key(), f->id, std::nullopt, "build", std::nullopt, "info",
           "Agent patched SOP v" + std::to_string(f->version) + " in place", "task_id=" + task_id + "; path=" + path});
}

}  // namespace varnel::flow
