// Web-search guards, the read cache, time-limited calls racing the mission's token,
// and the bookkeeping after file tools.
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/json_lean.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "lsp/server_set.hpp"
#include "mission/artifact_graph.hpp"
#include "platform/channel.hpp"
#include "platform/judged_file.hpp"
#include "sandbox/risk_guards.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/tool_summaries.hpp"
#include "tools/shell_gate.hpp"
#include "tools/read_tools.hpp"
#include "tools/tool_paths.hpp"
#include "tools/tool_road.hpp"
#include "web/web_args.hpp"

namespace varnel::dispatch {
namespace fs = std::filesystem;

Gate web_search_guards(Round& r, const std::string& id, const std::string& name, const json& args) {
  if (!traits_of(r.entry(name)).query_guard) return Gate::Run;
  if (auto key =
          sandbox::web_search_query_key(protocol::read_arg_record<web::WebSearchArgs>(args).query.value_or(""))) {
    bool repeated = !r.batch_queries.insert(*key).second;
    auto it = r.failures.find(*key);
    if (repeated || (it != r.failures.end() && it->second >= 1)) {
      r.answer(
          id, name,
          ToolOutcome::blocked(
              "BLOCKED: this exact web_search query already failed or was already requested in this batch. Change the "
              "query materially, use browse_url/read_url with a known URL, or ask the user for a source."));
      return Gate::Answered;
    }
  }
  auto it = r.failures.find(name);
  int n = it == r.failures.end() ? 0 : it->second;
  if (n >= 5) {
    log::line("[VR-CircuitBreaker] 🔌 web_search permanently disabled (" + std::to_string(n) + " failures)");
    r.answer(
        id, name,
        ToolOutcome::blocked(
            "HARD BLOCKED: web_search permanently disabled this session (5+ consecutive failures). Do not keep "
            "searching. Use a known official URL with read_url/browse_url, use curl through run_shell if the fetch "
            "tools fail, or ask the user for the source/API key."));
    r.system("🔌 web_search permanently disabled");
    return Gate::Answered;
  }
  if (n >= 3) {
    log::line("[VR-CircuitBreaker] ⚡ web_search temporarily blocked (" + std::to_string(n) + " failures)");
    r.answer(
        id, name,
        ToolOutcome::blocked(
            "BLOCKED: web_search disabled (3+ consecutive failures). Do NOT retry web_search. Switch to known official "
            "URLs, read_url/browse_url, curl, or ask the user for a source/API key."));
    return Gate::Answered;
  }
  return Gate::Run;
}

namespace {

bool given_integer(const json& args, const char* key) {
  if (!args.is_object() || !args.contains(key)) return false;
  const auto& v = args[key];
  return v.is_number_integer() && (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT64_MAX);
}

ReadCacheEntry cache_entry(std::string_view text, std::uint32_t iteration, const FileIdentity& from) {
  ReadCacheEntry e;
  // The line-feed pieces are counted, and only the first ten kept: a long text's would
  // take a view per line.
  std::string preview;
  std::size_t pieces = 0;
  for (std::size_t pos = 0;; ++pieces) {
    const auto at = text.find('\n', pos);
    if (pieces < 10) {
      if (pieces) preview += '\n';
      preview.append(text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos));
    }
    if (at == std::string_view::npos) {
      ++pieces;
      break;
    }
    pos = at + 1;
  }
  // Lines as a text's line iterator counts them: a final line feed ends the last line.
  std::size_t lines = pieces;
  if (!text.empty() && text.back() == '\n') --lines;
  if (text.empty()) lines = 0;
  e.preview = std::move(preview);
  e.content_hash = hash::siphash13_tail(text, '\xff');
  e.line_count = lines;
  e.byte_count = text.size();
  e.read_from = from;
  e.iteration = iteration;
  return e;
}

void add_artifact(Round& r, const std::string& path, const std::string& action, const json& args) {
  r.state.artifacts.push_back(mission::classify_artifact_path(path, action, r.ctx.iteration, r.state.artifacts, &args));
}

}  // namespace

std::optional<ReadBack> read_back(const fs::path& p) {
  auto file = platform::open_judged_file(p);
  if (!file) return std::nullopt;
  auto read = platform::read_capped(*file, tools::kReadFileCap);
  if (!read || read->over) return std::nullopt;
  return ReadBack{std::move(read->bytes), file->identity};
}

std::optional<FileIdentity> read_back_holds(const fs::path& p, std::string_view text) {
  auto file = platform::open_judged_file(p);
  if (!file || file->identity.size != text.size()) return std::nullopt;
  char piece[1 << 16];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(file->fd.get(), piece, sizeof piece, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (text.substr(at, got) != std::string_view(piece, got)) return std::nullopt;
    at += got;
  }
  if (at != text.size()) return std::nullopt;
  return file->identity;
}

Gate read_cache_lookup(Round& r, const std::string& id, const std::string& name, const json& args) {
  if (!traits_of(r.entry(name)).marks_read) return Gate::Run;
  std::string path(text_of(call_texts(args).path));
  if (path.empty() || given_integer(args, "start_line") || given_integer(args, "end_line")) return Gate::Run;
  auto it = r.state.read_cache.find(path);
  if (it == r.state.read_cache.end()) return Gate::Run;
  // The file the name leads to now, judged as the read itself would: the same file,
  // unchanged, or no hit (a private one is the tool's to refuse).
  auto now = platform::open_judged_file(workspace_path(r, path));
  if (!now || now->identity != it->second.read_from) return Gate::Run;
  const auto& e = it->second;
  log::line("[VR-Memory] 🧠 CACHE HIT for " + path);
  r.answer(id, name,
           ToolOutcome::success(
               "[CACHE HIT — file unchanged since iteration " + std::to_string(e.iteration) + "]\nFile: " + path +
               " (" + std::to_string(e.line_count) + " lines, " + std::to_string(e.byte_count) +
               " bytes)\nPreview (first 10 lines):\n" + e.preview +
               "\n\n[Full content was already read. Use start_line/end_line if you need a specific section.]"));
  return Gate::Answered;
}

std::chrono::milliseconds time_limit_for(const DispatchTimeouts& t, const protocol::ToolTraits& traits) {
  switch (traits.time_class) {
    case protocol::TimeClass::Shell:
      return t.shell_call;
    case protocol::TimeClass::Video:
      return t.video_call;
    case protocol::TimeClass::Image:
      return t.image_call;
    case protocol::TimeClass::LanguageServer:
      return t.lsp_call;
    case protocol::TimeClass::ReadOnly:
    case protocol::TimeClass::Other:
      break;
  }
  return t.other_call;
}

namespace {

ToolOutcome timed_out(const std::string& name, std::chrono::milliseconds limit, bool readonly) {
  auto secs = std::to_string(limit.count() / 1000);
  return ToolOutcome::timed_out(readonly ? "Error: Tool '" + name + "' timed out after " + secs + " seconds."
                                         : "Error: Tool '" + name + "' timed out after " + secs +
                                               " seconds. Try a different approach.");
}

tools::CallRoute route_of(const Round& r) { return tools::CallRoute{*r.tools_owner, r.agent.lsp.get()}; }

// The shell approval of the round's sequential call, asked on `token`; none when the
// round has no host to ask or no call of its own.
protocol::ShellApproval approval_for(const std::shared_ptr<TaskHost>& host,
                                     const std::shared_ptr<const protocol::ToolTable>& table,
                                     const std::string& task_id, const std::string& call_id,
                                     std::chrono::milliseconds wait, const platform::CancelToken& token) {
  if (!host || call_id.empty()) return {};
  return [=, &token](const std::string& command) {
    return ask_shell_approval(*host, *table, task_id, call_id, command, wait, token);
  };
}

// A call whose handler keeps its limits runs on the round's own thread: it has ended by
// the deadline, or soon after the mission's cancel, with nothing left to abandon. The
// outcome is what the call's thread would have given.
std::optional<ToolOutcome> run_in_place(Round& r, const std::string& id, const std::string& name, json args,
                                        std::chrono::milliseconds limit, bool readonly) {
  const auto token = r.cancel.child();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const protocol::ShellApproval approve =
      approval_for(r.host_owner, r.table, r.ctx.task_id, r.call_id, r.timeouts.permission_wait, token);
  protocol::ToolContext ctx{r.ctx.workspace, r.ctx.task_id, &token, approve ? &approve : nullptr};
  ctx.deadline = deadline;
  std::optional<ToolOutcome> out;
  try {
    out = tools::invoke_call(route_of(r), r.entry(name), protocol::ToolCall{id, name, {}, std::move(args)}, ctx);
  } catch (const std::exception& e) {
    // As on the call's thread: the failure is logged, no answer comes, and the round
    // waits out the limit.
    log::error("[VR-Runtime] task tool:{} failed: {}", name, e.what());
    (void)platform::sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                              r.cancel);
  }
  if (r.cancel.cancelled()) return std::nullopt;
  if (!out || std::chrono::steady_clock::now() >= deadline) return timed_out(name, limit, readonly);
  return out;
}

}  // namespace

std::unique_ptr<RunningCall> start_call(Round& r, const std::string& id, const std::string& name, json args) {
  auto c = std::make_unique<RunningCall>();
  c->name = name;
  c->token = r.cancel.child();
  auto done = c->done;
  auto backend = r.tools_owner;
  // The table keeps the entry alive for a call that outlives the round.
  auto table = r.table;
  const protocol::ToolEntry* entry = r.entry(name);
  std::string workspace = r.ctx.workspace, task_id = r.ctx.task_id, call_id = r.call_id;
  auto host = r.host_owner;
  auto approval_wait = r.timeouts.permission_wait;
  auto lsp = r.agent.lsp;
  // The call may outlive the round, so it owns its arguments, shared by the copies of
  // the task's body and handed on to the handler's call (an argument may be megabytes
  // long).
  auto owned = std::make_shared<json>(std::move(args));
  c->handle = platform::spawn_pooled_task("tool:" + name, c->token, [=](const platform::CancelToken& t) {
    ToolOutcome res;
    const protocol::ShellApproval approve = approval_for(host, table, task_id, call_id, approval_wait, t);
    // Nothing reads the arguments after the call: it takes them.
    protocol::ToolCall call{id, name, {}, std::move(*owned)};
    res = tools::invoke_call(tools::CallRoute{*backend, lsp.get()}, entry, std::move(call),
                             protocol::ToolContext{workspace, task_id, &t, approve ? &approve : nullptr});
    *owned = json();  // a finished call that is joined later holds no arguments
    done.send(std::move(res));
  });
  return c;
}

void abandon_calls(Round& r, const std::vector<RunningCall*>& calls) {
  for (auto* c : calls) c->token.cancel();
  // The calls stop their processes on the cancel; the round waits for that (bounded), so
  // no process of a call outlives it. A call still busy after the grace runs on alone,
  // joined at shutdown with the background tasks.
  const auto until = std::chrono::steady_clock::now() + r.timeouts.cancel_grace;
  for (auto* c : calls) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    (void)c->handle.join_for(std::max(left, std::chrono::milliseconds(0)), platform::CancelToken::never());
    platform::background_tasks().adopt(std::move(c->handle));
  }
}

std::optional<ToolOutcome> finish_call(Round& r, RunningCall& c, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::milliseconds limit, bool readonly) {
  auto now = std::chrono::steady_clock::now();
  auto left = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                             : std::chrono::milliseconds(0);
  auto got = c.done.wait(left, r.cancel);
  // An answer that lands at the deadline still counts; one that lands as the mission is
  // cancelled does not (the wait may hand over both at once): the round ends cancelled.
  if (r.cancel.cancelled())
    got.reset();
  else if (!got)
    got = c.done.try_get();
  if (!got) {
    abandon_calls(r, {&c});
    if (r.cancel.cancelled()) return std::nullopt;
    return timed_out(c.name, limit, readonly);
  }
  platform::background_tasks().adopt(std::move(c.handle));  // it has answered and is ending
  return got;
}

std::optional<ToolOutcome> run_limited(Round& r, const std::string& id, const std::string& name, json args,
                                       std::chrono::milliseconds limit, bool readonly) {
  if (tools::keeps_limits(route_of(r), r.entry(name), name))
    return run_in_place(r, id, name, std::move(args), limit, readonly);
  auto c = start_call(r, id, name, std::move(args));
  return finish_call(r, *c, std::chrono::steady_clock::now() + limit, limit, readonly);
}

namespace {
// Past this size a content of the model's own text is lent to the call rather than copied.
constexpr std::size_t kLentContentBytes = std::size_t{1} << 20;
}  // namespace

LentArguments::LentArguments(DeferredCall& c) : c_(c) {
  if (!c.args_from_call) return;
  std::string* content = protocol::read_arg_record<HeldContent>(c.args).content;
  if (content && content->size() >= kLentContentBytes) slot_ = content;
}

json LentArguments::take() {
  if (!slot_) return c_.args;
  std::string content;
  content.swap(*slot_);
  taken_ = true;
  json args = c_.args;
  *protocol::read_arg_record<HeldContent>(args).content = std::move(content);
  return args;
}

LentArguments::~LentArguments() {
  // The arguments are the model's text as parsed: its content member is the one they held.
  if (taken_) *slot_ = string_member_lean(c_.call->arguments, "content").value_or(std::string());
}

void record_mission_tool_log(Round& r, const DeferredCall& c, const ToolOutcome& output) {
  // A control tool's answer (the task tree's refusals among them) is no tool use to log.
  if (output.failed() || c.traits().kind == protocol::ToolKind::Control) return;
  // Only the part of the arguments the row keeps is built.
  auto [text, size] = compact_prefix(c.args, 100001);
  if (text.empty()) text = "{}";
  if (size > 100000) text = text.substr(0, utf8::floor_boundary(text, 90000)) + "\u2026\"}";
  r.host.insert_mission_tool_log(r.ctx.task_id, c.name, text);
}

void record_file_tool_effects(Round& r, const DeferredCall& c, const ToolOutcome& outcome) {
  const json& args = c.args;
  const CallTexts texts = c.texts();
  // The cache keeps what a read returned; a read that did not succeed returned no lines.
  const std::string& result = outcome.text;
  auto refresh = [&](const std::string& path) -> bool {
    auto full = workspace_path(r, path);
    // A file that holds what the call wrote is not read into memory again.
    if (const std::string* written = texts.content)
      if (auto from = read_back_holds(full, *written)) {
        r.state.read_cache[path] = cache_entry(*written, r.ctx.iteration, *from);
        return true;
      }
    auto back = read_back(full);
    if (!back) return false;
    r.state.read_cache[path] = cache_entry(back->text, r.ctx.iteration, back->from);
    return true;
  };
  const auto& traits = traits_of(c.entry);
  if (traits.marks_read) {
    std::string path(text_of(texts.path));
    if (path.empty() || outcome.failed()) return;
    // Keyed on what the read itself opened, never on where the name leads by now.
    if (!outcome.read_from) {
      r.state.read_cache.erase(path);
      return;
    }
    auto e = cache_entry(result, r.ctx.iteration, *outcome.read_from);
    auto lines = e.line_count;
    r.state.read_cache[path] = std::move(e);
    bool seen = false;
    for (const auto& a : r.state.artifacts)
      if (a.action == "read" && a.path == path) seen = true;
    if (!seen) add_artifact(r, path, "read", args);
    log::line("[VR-Memory] 📥 Cached " + path + " (" + std::to_string(lines) + " lines)");
  } else if (outcome.errored()) {
    // A refused write may name a file the tools must not open: nothing of it is cached.
    return;
  } else if (traits.creates_files) {
    std::string path(text_of(texts.path));
    if (path.empty()) return;
    refresh(path);
    add_artifact(r, path, "created", args);
    auto p = fs::path(path);
    auto ext = sandbox::text::ascii_lower(p.extension().string());
    auto stem = p.stem().string();
    static constexpr std::pair<std::string_view, std::string_view> kRun[] = {
        {".py", "python3 "}, {".sh", "bash "}, {".js", "node "}, {".ts", "run "}};
    for (auto [e, cmd] : kRun) {
      if (ext != e) continue;
      bool named = stem.starts_with("generate") || stem.starts_with("gen_") || stem.starts_with("build_") ||
                   stem.starts_with("create_");
      if (!named && result.find("__main__") == std::string::npos && result.find("#!/") == std::string::npos) break;
      auto run = std::string(cmd) + path;
      r.state.pending_scripts.push_back(
          {fmt::format("📌 Wrote script '{}' — MUST run it: run_shell(\"{}\")", path, run), r.ctx.iteration});
      log::line(fmt::format("[VR-Pending] 📌 Detected pending script: {} → {}", path, run));
    }
  } else if (traits.mutates_files) {
    for (const auto& t : touched_paths(r.ctx.workspace, traits, args)) {
      refresh(t);
      add_artifact(r, t, "modified", args);
    }
  }
}

}  // namespace varnel::dispatch
