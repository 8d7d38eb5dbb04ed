/*
 * Carries out a patch's add, update and delete operations and answers with one summary line for
 * each. Both modes parse first, then resolve each path and run the same checks on it, and they
 * differ in when the disk is touched. The direct mode writes as it goes, while the transactional
 * mode first collects a list of changes holding old and new content, then walks that list forward
 * to commit and backward to undo. The task's file-read record links the steps: updates and deletes
 * require a read, and a successful write is recorded as one.
 */
#include "tools/apply_patch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "core/fnv.hpp"
#include "core/utf8.hpp"
#include "platform/files.hpp"
#include "tools/patch.hpp"
#include "tools/read_tools.hpp"
#include "tools/tool_paths.hpp"
#include "tools/args.hpp"

namespace varnel::tools {

namespace fs = std::filesystem;

namespace {

std::string added_line(const std::string& p, const std::string& c) {
  return fmt::format("✅ Added {} ({} lines)", p, count_lines(c));
}
std::string updated_line(const std::string& p, std::size_t h) { return fmt::format("✅ Updated {} ({} hunks)", p, h); }
std::string deleted_line(const std::string& p) { return fmt::format("✅ Deleted {}", p); }

// An Add must not replace a file, which is also what lets the rollback undo it by removing the
// path.
Result<std::string> check_add(const std::string& path) {
  if (path_exists(path))
    return fail(fmt::format("Add File failed: '{}' already exists. Use Update File instead.", path));
  return path;
}

// The Update checks and the new content, all in memory.
Result<std::pair<std::string, std::string>> plan_update(const TaskScope& task, const std::string& path,
                                                        const std::vector<Hunk>& hunks) {
  // Existence is tested first, so a mistyped path is reported as not found and not as unread.
  if (!path_exists(path)) return fail(fmt::format("Update File failed: '{}' not found.", path));
  if (!was_file_read(task, path))
    return fail(fmt::format("🛡️ You must read '{}' first using read_file before apply_patch Update.", path));
  // Having read the file is not enough: hunks written against content that has since changed are
  // refused before any is applied.
  if (auto changed = file_changed_since_read(task, path)) return fail(*changed);
  VR_TRY(original, read_text_file(path, "Cannot read file: "));
  std::string content = original;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    // Each hunk works on the result of the one before, so their order matters. The number in the
    // error counts from 1: a failure at i = 1 is reported as hunk #2. Since only `content`
    // changes, a failed hunk leaves the disk as it was.
    auto r = apply_hunk(content, hunks[i]);
    if (!r) return fail(fmt::format("Update '{}' hunk #{}: {}", path, i + 1, r.error()));
    content = std::move(*r);
  }
  // The first element is the text as read, needed for hashing and rollback; the second is the text
  // to write.
  return std::make_pair(std::move(original), std::move(content));
}

Status check_delete(const TaskScope& task, const std::string& path) {
  if (!path_exists(path)) return fail(fmt::format("Delete File failed: '{}' not found.", path));
  if (!was_file_read(task, path))
    return fail(fmt::format("🛡️ You must read '{}' first using read_file before deleting via apply_patch.", path));
  return {};
}

Status make_parents(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  // A bare name such as "a.txt" has no parent part, so there is nothing to create.
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  // Only the error code is tested, because create_directories also returns false when the
  // directories already exist.
  if (ec) return fail(fmt::format("Cannot create directories: {}", ec.message()));
  return {};
}

Result<std::vector<PatchOp>> parsed(const std::string& patch) {
  VR_TRY(ops, parse_patch(patch));
  // Without this, a patch holding no operations would succeed with a blank summary.
  if (ops.empty()) return fail("Patch contained no file operations.");
  return ops;
}

}  // namespace

ToolResult write_patch_files(const TaskScope& task, const std::string& patch, const std::optional<std::string>& ws) {
  VR_TRY(ops, parsed(patch));
  std::vector<std::string> lines;
  // Each operation is finished before the next is checked. If the third fails, the first two stay
  // on disk and the caller gets only the error, without their summary lines.
  for (const auto& op : ops) {
    if (auto* a = std::get_if<PatchAdd>(&op)) {
      VR_TRY(path, resolve_tool_path(a->path, ws, true));
      VR_CHECK(check_add(path));
      VR_CHECK(make_parents(path));
      if (auto w = platform::write_file_atomic(path, a->contents); !w)
        return fail(fmt::format("Cannot write file: {}", w.error()));
      // Recorded after the write, so that the record concerns the new content and a later
      // operation on this file meets the read requirement.
      mark_file_read(task, path);
      lines.push_back(added_line(path, a->contents));
    } else if (auto* u = std::get_if<PatchUpdate>(&op)) {
      VR_TRY(path, resolve_tool_path(u->path, ws, true));
      VR_TRY(planned, plan_update(task, path, u->hunks));
      if (auto w = platform::write_file_atomic(path, planned.second); !w)
        return fail(fmt::format("Cannot write file: {}", w.error()));
      mark_file_read(task, path);
      lines.push_back(updated_line(path, u->hunks.size()));
    } else {
      const auto& d = std::get<PatchDelete>(op);
      VR_TRY(path, resolve_tool_path(d.path, ws, true));
      VR_CHECK(check_delete(task, path));
      std::error_code ec;
      // remove reports no error for a file that is already gone, so one that vanished after the
      // check still counts as deleted.
      fs::remove(path, ec);
      if (ec) return fail(fmt::format("Cannot delete '{}': {}", path, ec.message()));
      lines.push_back(deleted_line(path));
    }
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

Result<PatchOutcome> apply_patch_tool(const TaskScope& task, const std::string& patch,
                                      const std::optional<std::string>& ws) {
  VR_TRY(ops, parsed(patch));
  PatchOutcome out;
  std::vector<std::string> lines;
  // Stands for the side on which no file exists: before an Add and after a Delete.
  const std::string empty_hash = fnv1a_hex16("");
  // Planning pass: any failure here returns before the disk is touched. Checks see the disk as it
  // is now, so an Update of a file that an earlier Add in the same patch would create is refused
  // as not found.
  for (const auto& op : ops) {
    FileMutation m;
    if (auto* a = std::get_if<PatchAdd>(&op)) {
      VR_TRY(path, resolve_tool_path(a->path, ws, true));
      VR_CHECK(check_add(path));
      // The missing original content marks an Add, just as the missing new content marks a Delete
      // below. The commit and rollback rely on this when they dereference one or the other.
      m = {path, empty_hash, fnv1a_hex16(a->contents), std::nullopt, a->contents, false, MutationAction::Add};
      lines.push_back(added_line(path, a->contents));
    } else if (auto* u = std::get_if<PatchUpdate>(&op)) {
      VR_TRY(path, resolve_tool_path(u->path, ws, true));
      VR_TRY(planned, plan_update(task, path, u->hunks));
      m = {path, fnv1a_hex16(planned.first), fnv1a_hex16(planned.second), planned.first, planned.second,
           true, MutationAction::Update};
      lines.push_back(updated_line(path, u->hunks.size()));
    } else {
      VR_TRY(path, resolve_tool_path(std::get<PatchDelete>(op).path, ws, true));
      VR_CHECK(check_delete(task, path));
      // The whole text is kept in memory because the rollback has nothing else to restore the file
      // from.
      VR_TRY(original, read_text_file(path, "Cannot read file before delete: "));
      m = {path, fnv1a_hex16(original), empty_hash, original, std::nullopt, true, MutationAction::Delete};
      lines.push_back(deleted_line(path));
    }
    out.changes.push_back(std::move(m));
  }

  std::size_t applied = 0;
  // Despite its name, this tests true while all is well: it holds the latest step's status, and
  // `!failed` means an error.
  Status failed;
  for (const auto& m : out.changes) {
    if (m.action == MutationAction::Delete) {
      std::error_code ec;
      fs::remove(m.path, ec);
      if (ec) failed = fail(fmt::format("Cannot delete '{}': {}", m.path, ec.message()));
    } else {
      if (m.action == MutationAction::Add) failed = make_parents(m.path);
      // Skips the write when the parent directories could not be made, leaving that error as the
      // one reported.
      if (failed) {
        // The temporary file is unique per call and removed by the writer on failure.
        if (auto w = platform::write_file_atomic(m.path, *m.new_content); !w)
          failed =
              fail(m.action == MutationAction::Add ? fmt::format("Cannot finalize new file '{}': {}", m.path, w.error())
                                                   : fmt::format("Cannot finalize update '{}': {}", m.path, w.error()));
        else
          mark_file_read(task, m.path);
      }
    }
    // Leaves before counting, so `applied` is both the number of finished changes and the index of
    // the one that failed.
    if (!failed) break;
    ++applied;
  }
  if (!failed) {
    // Undoes finished changes newest first. With applied = 2, k takes the values 1 and 0; with 0
    // the loop does not run, and testing before decrementing keeps the unsigned index from being
    // used after it wraps.
    for (std::size_t k = applied; k-- > 0;) {
      const auto& m = out.changes[k];
      std::error_code ec;
      if (m.action == MutationAction::Add)
        fs::remove(m.path, ec);
      else
        (void)platform::write_file_atomic(m.path, *m.original_content);
    }
    return fail(fmt::format("Transactional apply_patch failed and was rolled back: {}", failed.error()));
  }
  out.summary = fmt::format("{}", fmt::join(lines, "\n"));
  return out;
}

namespace {

// The patch under its own key, or under "input" as some models send it.
struct ApplyPatchArgs {
  std::optional<std::string> patch, input;
};
VARNEL_RECORD(ApplyPatchArgs, field("patch", &T::patch), field("input", &T::input))

}  // namespace

BuiltinTool apply_patch_entry() {
  return {"apply_patch", [](const ToolEnv& env, const ToolArgs& c) -> protocol::ToolOutcome {
            auto a = c.record<ApplyPatchArgs>();
            // "input" is used only when "patch" is absent; if both are sent, "patch" wins. With
            // neither, the error names "patch".
            auto patch = a.patch ? std::move(a.patch) : std::move(a.input);
            if (!patch) return protocol::ToolOutcome::error(missing_arg(protocol::arg_key<&ApplyPatchArgs::patch>));
            ToolServices& sv = *env.services;
            // The transactional mode needs both a workspace and receipts enabled for it; otherwise
            // the direct mode runs and no changes are stashed.
            if (c.ws && sv.patch_receipts_enabled(*c.ws)) {
              VR_TOOL_TRY(r, apply_patch_tool(c.task, *patch, c.ws));
              // Changes are stashed only under a non-empty task. The summary is passed without a
              // move because the return below still needs it.
              if (c.task && !c.task->empty()) sv.stash_patch_outcome(*c.task, std::move(r.changes), r.summary);
              return protocol::ToolOutcome::success(std::move(r.summary));
            }
            return outcome(write_patch_files(c.task, *patch, c.ws));
          }};
}

}  // namespace varnel::tools
