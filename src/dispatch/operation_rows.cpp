// Operation-log rows of file-changing calls and the turn-diff event after an edit.
#include <filesystem>
#include <sstream>

#include "core/content_hash.hpp"
#include "core/json_lean.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "platform/event_catalogue.hpp"
#include "platform/regular_file.hpp"
#include "sandbox/mutation_groups.hpp"
#include "sandbox/operation_log.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/turn_diff.hpp"
#include "checkpoint/shadow_repo.hpp"
#include "tools/tool_paths.hpp"

namespace varnel::dispatch {
namespace fs = std::filesystem;

std::optional<std::string> read_file_text(const fs::path& p) {
  // The whole file, whatever its size: it is what an undo puts back.
  auto file = platform::open_regular_file(p);
  if (!file) return std::nullopt;
  auto text = platform::read_whole(*file);
  if (!text) return std::nullopt;
  return std::move(*text);
}

fs::path workspace_path(const Round& r, std::string_view path) {
  fs::path p{std::string(path)};
  if (p.is_relative() && !r.ctx.workspace.empty()) return fs::path(r.ctx.workspace) / p;
  return p;
}

namespace {
// Past this size a content read from the model's own text is let go while its row is
// written, then read from that text again. SQLite builds a row whole beside the values
// bound to it, and the row holds the content twice (as itself and inside the
// arguments): with the call's copy and the model's text that is four times at once.
constexpr std::size_t kLateContentBytes = std::size_t{1} << 20;

// The call's content, let go for one row write; it comes back when asked for, or at the
// end of the write whatever happened.
class LateContent {
 public:
  LateContent(const DeferredCall& c, std::string& slot) : text_(c.call->arguments), slot_(slot) {
    std::string().swap(slot_);
  }
  ~LateContent() { (void)back(); }
  LateContent(const LateContent&) = delete;
  LateContent& operator=(const LateContent&) = delete;
  std::string_view back() {
    if (!back_) {
      // The arguments are that text as parsed: its content member is the one they held.
      slot_ = string_member_lean(text_, "content").value_or(std::string());
      back_ = true;
    }
    return slot_;
  }

 private:
  std::string_view text_;
  std::string& slot_;
  bool back_ = false;
};

// Writes the row through `write`, with the call's content let go when the row can do
// without it until its statement ran: the content is long, the call's own (no hook's),
// and the model's text is long enough to stand in for it. Arguments built for the row
// (the model's text was not their compact form) are let go too, when that text is JSON
// as it stands (the content is read back from it) and long enough to stand in for them;
// they are built again from the arguments once the content is back.
template <class Write>
bool write_late(DeferredCall& c, PendingRow& p, OperationRow& row, Write write) {
  std::string* slot = nullptr;
  if (c.args_from_call && p.written.size() >= kLateContentBytes && p.written.size() <= p.call_args.size() &&
      row.new_content && row.new_content->data() == p.written.data() &&
      (!p.built_args || (p.built_args->size() <= p.call_args.size() && row.args_json.data() == p.built_args->data() &&
                         accept_json_lean(p.call_args))))
    slot = protocol::read_arg_record<HeldContent>(c.args).content;
  if (!slot) return write(row);
  const std::size_t size = p.written.size();
  bool ok = false;
  {
    LateContent late(c, *slot);
    row.new_content = p.call_args.substr(0, size);
    row.late_new_content = [&late] { return late.back(); };
    std::optional<std::size_t> built_size;
    if (p.built_args) {
      built_size = p.built_args->size();
      std::string().swap(*p.built_args);
      row.args_json = p.call_args.substr(0, *built_size);
    }
    auto rebuild = [&]() -> std::string_view {
      (void)late.back();
      if (p.built_args->empty()) {
        *p.built_args = compact_sized(c.args);
      }
      return *p.built_args;
    };
    if (built_size) row.late_args_json = rebuild;
    ok = write(row);
    if (built_size) {
      (void)rebuild();
      row.args_json = *p.built_args;
    }
  }
  p.written = *slot;
  return ok;
}

// Shadow snapshots are best effort: a failed one never changes the call.
void snapshot(const Round& r, const std::vector<std::string>& paths, const std::string& label) {
  if (r.ctx.workspace.empty() || paths.empty()) return;
  (void)checkpoint::take_snapshot(checkpoint::ensure_shadow_repo(r.ctx.workspace), paths, label);
}
}  // namespace

std::optional<PendingRow> record_before_edit(Round& r, DeferredCall& c, const mission::ProjectConfig& cfg) {
  if (c.traits().patch_paths && cfg.features.mutation_receipts_v2) {
    sandbox::discard_patch_outcome(r.ctx.task_id);
    return std::nullopt;
  }
  if (!c.traits().mutates_files) return std::nullopt;
  const CallTexts a = c.texts();
  std::string path(text_of(a.path));
  if (path.empty()) return std::nullopt;
  // Only a call the tool will let through leaves a row or a snapshot, and under the
  // path the tool really opens: a refused one must leave nothing to restore later.
  std::optional<std::string> ws;
  if (!r.ctx.workspace.empty()) ws = r.ctx.workspace;
  auto resolved = tools::resolve_tool_path(path, ws, true);
  if (!resolved) return std::nullopt;
  const fs::path full = fs::path(*resolved).lexically_normal();
  auto before = read_file_text(full);
  // The model's own text when it already is the compact form: a long argument is not
  // held a second time for the row.
  const bool existed = before.has_value();
  PendingRow pending{
      0, full.string(), std::move(before).value_or(""), existed, text_of(a.content), c.call->arguments, std::nullopt};
  if (!compacts_to(c.args, pending.call_args)) {
    pending.built_args = compact_sized(c.args);  // kept through the call: not at its growth's double
  }
  OperationRow row;
  row.task_id = r.ctx.task_id;
  row.tool_name = c.name;
  row.file_path = pending.path;
  row.original_content = std::string_view(pending.before);
  row.new_content = pending.written;
  row.args_json = pending.args_json();
  const bool recorded = write_late(
      c, pending, row, [&](const OperationRow& w) { return static_cast<bool>(r.host.insert_operation_row(w)); });
  if (existed) snapshot(r, {full.string()}, fmt::format("pre-{} {}", c.name, full.filename().string()));
  if (!recorded) return std::nullopt;
  pending.id = r.host.last_operation_row();
  if (pending.built_args && pending.built_args->size() >= kLateContentBytes) {
    std::string().swap(*pending.built_args);
    pending.args_let_go = true;
  }
  return pending;
}

bool file_holds(const fs::path& p, std::string_view text) {
  auto file = platform::open_regular_file(p);
  if (!file || file->size != text.size()) return false;
  char piece[1 << 16];
  std::size_t at = 0;
  for (;;) {
    auto n = platform::read_fully(file->fd.get(), piece, sizeof piece);
    if (!n) return false;
    if (*n == 0) break;
    if (text.substr(at, *n) != std::string_view(piece, *n)) return false;
    at += *n;
  }
  return at == text.size();
}

void complete_before_edit(Round& r, DeferredCall& c, PendingRow& row, const ToolOutcome& result) {
  if (result.errored()) return;
  if (row.args_let_go) {
    *row.built_args = compact_sized(c.args);
    row.args_let_go = false;
  }
  // A file that now holds what the call wrote is not read into memory a second time.
  std::optional<std::string> read;
  std::string_view now = row.written;
  if (!file_holds(row.path, row.written)) {
    read = read_file_text(row.path);
    now = read ? std::string_view(*read) : std::string_view();
  }
  OperationRow done;
  done.original_content = std::string_view(row.before);
  done.new_content = now;
  done.args_json = row.args_json();
  done.before_hash = row.existed ? content_hash(row.before) : std::string(kEmptyContentHash);
  done.after_hash = content_hash(now);
  done.existed_before = row.existed;
  (void)write_late(c, row, done,
                   [&](const OperationRow& w) { return static_cast<bool>(r.host.complete_operation_row(row.id, w)); });
}

void insert_patch_rows(TaskHost& host, const std::string& task_id, std::string_view tool, const json& args,
                       const sandbox::MutationGroup& group, std::optional<std::int64_t> user_message) {
  auto args_json = compact(args);
  for (const auto& e : group.entries) {
    OperationRow row;
    row.task_id = task_id;
    row.tool_name = tool;
    row.file_path = e.path;
    row.original_content = e.original_content ? std::string_view(*e.original_content) : std::string_view();
    row.new_content = e.new_content ? std::string_view(*e.new_content) : std::string_view();
    row.args_json = args_json;
    row.full = true;
    row.group_id = group.id;
    row.action = e.action;
    row.before_hash = e.before_hash;
    row.after_hash = e.after_hash;
    row.existed_before = e.existed_before;
    row.user_message_id = user_message;
    (void)host.insert_operation_row(row);
  }
}

void record_patch_outcome(Round& r, const DeferredCall& c, const ToolOutcome& result,
                          const mission::ProjectConfig& cfg) {
  if (!c.traits().patch_paths || result.errored() || r.ctx.workspace.empty() || !cfg.features.mutation_receipts_v2)
    return;
  auto group = sandbox::take_patch_outcome(r.ctx.task_id);
  if (!group) return;
  if (cfg.features.turn_diff_v2) sandbox::record_mutation_receipt(r.ctx.task_id, r.ctx.iteration, *group);
  insert_patch_rows(r.host, r.ctx.task_id, c.name, c.args, *group, std::nullopt);
  std::vector<std::string> changed;
  for (const auto& e : group->entries) changed.push_back(workspace_path(r, e.path).string());
  snapshot(r, changed, "post-" + c.name + " " + group->id);
}

void record_media_output(Round& r, const DeferredCall& c, const ToolOutcome& result) {
  const auto& traits = c.traits();
  std::string_view key = traits.media_output && !traits.path_args.empty() ? std::string_view(traits.path_args.front())
                                                                          : std::string_view();
  if (key.empty() || result.errored()) return;
  std::string path(protocol::defined_arg_view(c.args, key));
  if (path.empty()) return;
  if (!fs::path(path).is_absolute() && !r.ctx.workspace.empty()) {
    std::string ws = r.ctx.workspace;
    while (!ws.empty() && ws.back() == '/') ws.pop_back();
    auto rel = path.find_first_not_of('/');
    path = ws + "/" + (rel == std::string::npos ? std::string() : path.substr(rel));
  }
  const std::string args_json = compact(c.args);
  OperationRow row;
  row.task_id = r.ctx.task_id;
  row.tool_name = c.name;
  row.file_path = std::move(path);
  row.original_content = "";
  row.new_content = "";
  row.args_json = args_json;
  (void)r.host.insert_operation_row(row);
}

void emit_turn_diff(Round& r, const DeferredCall& c, const ToolOutcome& outcome) {
  if (!c.traits().mutates_files || outcome.errored()) return;
  const std::string& result = outcome.text;
  const CallTexts a = c.texts();
  r.host.emit(platform::events::TurnDiff{
      .task_id = r.ctx.task_id,
      .run_id = r.agent.run_id,
      .path = std::string(text_of(a.path)),
      .tool = c.name,
      .summary = std::string(utf8::take(a.content ? std::string_view(*a.content) : std::string_view(result), 800))});
}

}  // namespace varnel::dispatch
