// The result stage: failure counting and hints, the failure marker, shell-output
// isolation, condensing with the per-workspace URL cache, vision injection, evidence.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/hash.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "dispatch/round.hpp"
#include "llm/client.hpp"
#include "mission/ledger.hpp"
#include "mission/task_ops.hpp"
#include "platform/paths.hpp"
#include "platform/workspace_files.hpp"
#include "protocol/chat_message.hpp"
#include "sandbox/classifiers.hpp"
#include "sandbox/text_match.hpp"
#include "sandbox/tool_summaries.hpp"
#include "web/web_args.hpp"

namespace varnel::dispatch {

using protocol::ChatMessage;

namespace fs = std::filesystem;
using sandbox::text::any_of;
using sandbox::text::ascii_lower;
using sandbox::text::split_pieces;

namespace {
std::string take(std::string_view s, std::size_t n) { return std::string(utf8::take(s, n)); }
// Joins the half-open range [from, to) with newlines between the pieces and none at the end, so
// from 5 and to 8 give pieces 5, 6 and 7. An empty range gives an empty string, and `to` must not
// pass v.size(), as the index is not checked.
std::string join(const std::vector<std::string_view>& v, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out.append(v[i]);
  }
  return out;
}
// Counts matches that do not overlap, since the search resumes after the whole needle. The needle
// must not be empty: the search position would then stand still and the loop would not end.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}
}  // namespace

// The count lives in r.failures under the tool's name. A success erases it, so n counts failures
// in a row, and the text then passes through the After hooks. A failure skips those hooks and gets
// advice appended that depends on n and on `sequential`. The status stays as it came in both
// cases.
ToolOutcome count_failure(Round& r, const DeferredCall& c, ToolOutcome result, bool sequential) {
  const std::string& name = c.name;
  const json& args = c.args;
  const protocol::ToolTraits& traits = c.traits();
  if (!result.errored()) {
    r.failures.erase(name);
    llm::HookContext hc = r.hook_context(name, traits, args);
    hc.phase = llm::HookPhase::After;
    hc.output = result.text;
    auto d = llm::run_hooks(r.hooks, llm::HookPhase::After, hc);
    if (d.kind == llm::HookDecision::Kind::ReplaceOutput) result.text = d.text;
    return result;
  }
  int n = ++r.failures[name];
  // A failed search is also counted under a key made from its query, in the same map as the tool
  // names. The erase on success above removes the tool's name alone, so the query's count remains.
  if (traits.query_guard)
    if (auto key =
            sandbox::web_search_query_key(protocol::read_arg_record<web::WebSearchArgs>(args).query.value_or("")))
      ++r.failures[*key];
  std::string& text = result.text;
  // The repair advice needs both an error name and a sign of a traceback, so a bare mention of
  // TypeError does not set it off. It is tested before the count: a sequential script that fails a
  // third time with a traceback still gets this advice and not the order to change tools.
  if (sequential &&
      any_of(text, {"SyntaxError", "IndentationError", "TypeError", "NameError", "AttributeError", "ImportError"}) &&
      any_of(text, {"Traceback", "line "}))
    text +=
        "\n\n🔧 SURGICAL REPAIR MODE:\n1. Read the traceback — find the exact file and line number\n2. Use edit_file "
        "to fix ONLY the failing line(s)\n3. Re-run the script\n❌ Do NOT regenerate the entire file\n✅ Patch the "
        "specific error, then retry";
  else if (n >= 2)
    text += "\n\n⚠️ Tool '" + name + "' failed " + std::to_string(n) + " times. " +
            (sequential ? "You MUST try a COMPLETELY DIFFERENT tool or approach. Do NOT call this tool again."
                        : "Try a DIFFERENT approach.");
  else
    text += "\n\nHINT: Check file/path exists and arguments are correct.";
  return result;
}

// Without a list of offered tools the answer is true and nothing is stored. Otherwise the first
// call stores its answer in r.evidence_grows, which is mutable so that a const Round will do. An
// offered name the table does not know is judged by the default traits.
bool evidence_can_grow(const Round& r) {
  if (!r.ctx.offered_tools) return true;
  // The offered names and the table stand for the whole round: one walk answers it.
  if (!r.evidence_grows) {
    const auto& offered = *r.ctx.offered_tools;
    r.evidence_grows = std::any_of(offered.begin(), offered.end(), [&](const std::string& t) {
      return traits_of(r.entry(t)).evidence != protocol::Evidence::None;
    });
  }
  return *r.evidence_grows;
}

// Sets the marker and notes how many evidence entries exist at this moment, for
// disarm_failure_marker to compare with later. A further failure while the marker is up moves that
// mark to the present size, so entries added before the latest failure no longer count towards
// clearing it.
void arm_failure_marker(Round& r, const ToolOutcome& result) {
  if (!evidence_can_grow(r)) return;
  // A refusal or a failed check shows in the text wherever it stands, also inside a
  // successful command's output.
  if (result.errored() || protocol::shows_refusal_or_failed_check(result.text)) {
    r.state.failure_pending = true;
    r.state.evidence_count_at_failure = r.state.evidence.size();
  }
}

// The marker falls once the list is longer than at the failure: armed with 3 entries, it stays up
// at 3 and falls at 4. classify_output_evidence adds entries to this list, so its findings for a
// call count only if it ran before this.
void disarm_failure_marker(Round& r) {
  if (r.state.failure_pending && r.state.evidence_count_at_failure < r.state.evidence.size())
    r.state.failure_pending = false;
}

// Returns the output untouched, or a summary that points to a log file holding all of it. Apart
// from the limits on bytes and pieces, an output with "error:" in any letter case is isolated from
// 26 pieces on: 30 lines of 900 bytes with "Error:" go to a log, the same lines without it stay
// whole.
std::string isolate_shell_output(const std::string& base, std::string_view task_id, std::string_view command,
                                 std::string_view output) {
  auto pieces = split_pieces(output);
  auto lower = ascii_lower(output);
  if (output.size() <= 2500 && pieces.size() <= 80 &&
      !(lower.find("error:") != std::string::npos && pieces.size() > 25))
    return std::string(output);
  // Fed as the command's text value followed by the output length as 8 little-endian bytes.
  std::string fed(command);
  // The byte 0xff does not occur in valid UTF-8, so it marks the end of the command clearly.
  // Shifting the length out byte by byte gives the same bytes whatever the machine's byte order:
  // 2600, which is 0x0a28, adds 28, 0a and six zero bytes.
  fed += '\xff';
  for (int i = 0; i < 8; ++i) fed += static_cast<char>((static_cast<std::uint64_t>(output.size()) >> (8 * i)) & 0xff);
  // Room for sixteen hex digits and the closing null byte; %016llx pads with zeros, so the buffer
  // is filled exactly.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash::siphash13(fed)));
  const std::string log_name = ".varnel/brain/shell_logs/" + take(task_id, 8) + "_" + hex + ".log";
  fs::path file = fs::path(base) / log_name;
  // A summary points at the log: one that could not be kept is no summary, the output stays whole.
  if (!platform::write_workspace_file(base, log_name,
                                      "# Shell log\n# Task: " + std::string(task_id) +
                                          "\n# Command: " + sandbox::text::replace_all(command, "\n", " ") +
                                          "\n# Chars: " + std::to_string(output.size()) +
                                          "\n# Lines: " + std::to_string(pieces.size()) + "\n\n" + std::string(output)))
    return std::string(output);
  std::string signals;
  if (any_of(lower, {"test", "pytest", "jest"})) {
    // These count markers, not tests, hence the "~" in the summary: "3 passed, 1 failed" adds one
    // to each side. The search runs on the original text, so letter case matters here, unlike in
    // the test for "test" above.
    std::size_t pass = 0, fails = 0;
    for (auto m : {" passed", "✓", " ok", " OK"}) pass += count_of(output, m);
    for (auto m : {" failed", " failures", "✗", " FAIL", "AssertionError"}) fails += count_of(output, m);
    if (pass || fails)
      signals =
          "**Test signals**: ~" + std::to_string(pass) + " pass markers, ~" + std::to_string(fails) + " fail markers\n";
  }
  // Takes the first 12 error lines in output order, so an error early in a long log is shown even
  // when the tail below does not reach back to it.
  std::vector<std::string_view> errors;
  for (auto p : pieces)
    if (errors.size() < 12 && sandbox::is_error_line(p)) errors.push_back(p);
  std::string samples = errors.empty() ? "" : "\n### Error samples\n```\n" + join(errors, 0, errors.size()) + "\n```\n";
  // The size is tested before the subtraction because it is unsigned: 10 minus 25 would wrap to a
  // huge start index. With 90 pieces the tail starts at index 65.
  auto tail = join(pieces, pieces.size() > 25 ? pieces.size() - 25 : 0, pieces.size());
  auto shown = take(command, 100) + (utf8::count(command) > 100 ? "…" : "");
  auto summary = "## Shell summary\n**Command**: `" + shown + "`\n**Output**: " + std::to_string(pieces.size()) +
                 " lines, " + std::to_string(output.size()) + " chars\n" + signals + samples +
                 "### Tail (last 25 lines)\n```\n" + tail + "\n```";
  // lexically_relative compares the paths as text and gives an empty path when no relative form
  // exists. In that case, or when the result climbs out with "..", the full path is shown. Testing
  // for two dots lets ".varnel/..." through.
  auto rel = file.lexically_relative(base);
  std::string path_shown = !rel.empty() && !rel.string().starts_with("..") ? rel.string() : file.string();
  return summary + "\n\n[SHELL OUTPUT ISOLATED — full log: " + path_shown + " (" + std::to_string(output.size()) +
         " chars)\nUse read_file on that path with start_line/end_line to inspect sections.]";
}

// A text under 1000 bytes or an errored result leaves before any rule is looked at, so the advice
// count_failure appended to a failure is not cut off. Each rule then has its own, higher limit
// below which the text stays whole.
std::string condense_tool_output(protocol::Condense rule, const ToolOutcome& result, std::string_view workspace) {
  using protocol::Condense;
  const std::string_view text = result.text;
  auto len = text.size();
  if (text.empty() || len < 1000 || result.errored()) return std::string(text);
  auto truncated = [&](std::size_t n) {
    return take(text, n) + "...\n\n[Truncated — " + std::to_string(len) + " total chars]";
  };
  if (rule == Condense::Lines) {
    auto pieces = split_pieces(text);
    // The cut keeps 200 pieces at the start and 50 at the end, hence the 250 in the note: 1000
    // pieces give "750 lines omitted". Up to 300 pieces stay whole whatever their size in bytes,
    // so a cut drops at least 51.
    if (pieces.size() <= 300) return std::string(text);
    return join(pieces, 0, 200) + "\n\n... [" + std::to_string(pieces.size() - 250) +
           " lines omitted — use start_line/end_line to read specific sections] ...\n\n" +
           join(pieces, pieces.size() - 50, pieces.size());
  }
  if (rule == Condense::ShellEnds) {
    if (len <= 5000) return std::string(text);
    // len counts bytes and total counts characters, so a text over 5000 bytes may hold fewer than
    // 2000 characters; the test below keeps the unsigned subtraction from wrapping. For 9000 ASCII
    // characters the result is the first 2000, a note of 5000 omitted, and the last 2000.
    auto total = utf8::count(text);
    return take(text, 2000) + "\n\n... [" + std::to_string(len - 4000) + " chars omitted] ...\n\n" +
           std::string(utf8::skip(text, total > 2000 ? total - 2000 : 0));
  }
  if (rule == Condense::Listing) return len > 4000 ? truncated(4000) : std::string(text);
  if (rule == Condense::WebPage) {
    if (len <= 1500) return std::string(text);
    auto preview = take(text, 1500);
    if (!workspace.empty()) {
      char hex[17];
      // The file name is derived from the page's text and not from its address, so the same text
      // gets the same name again.
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash::siphash13_tail(text, '\xff')));
      const std::string name = ".varnel/url_cache/" + std::string(hex) + ".md";
      auto file = fs::path(std::string(workspace)) / name;
      if (platform::write_workspace_file(std::string(workspace), name, text)) {
        log::line("[VR-URLCache] 📁 Saved " + std::to_string(len) + " chars to " + file.string());
        return preview + "...\n\n[Preview: 1500 of " + std::to_string(len) +
               " chars. Full content saved to: " + file.string() +
               ". Use read_file with start_line/end_line to access specific sections.]";
      }
    }
    // Reached without a workspace or when the write failed. The preview is the same, but the note
    // names no file, because the model would be sent to read one that is not there.
    return preview + "...\n\n[Truncated — " + std::to_string(len) + " total chars]";
  }
  // A rule with no branch above ends here, with a plain cut at 5000.
  return len > 5000 ? truncated(5000) : std::string(text);
}

// A text without the image mark is condensed for the tool answer, while the progress message takes
// its 300 characters from the uncut result. An image result is split in two: the text goes into
// the tool answer and the image into a user message.
void deliver_result(Round& r, const std::string& id, const std::string& name, const ToolOutcome& outcome,
                    bool log_vision) {
  const std::string& result = outcome.text;
  static constexpr std::string_view kImage = "__IMAGE_BASE64__:";
  static constexpr std::string_view kEnd = ":__END_IMAGE__";
  auto at = result.find(kImage);
  if (at == std::string::npos) {
    r.answer(id, name,
             {outcome.status, condense_tool_output(traits_of(r.entry(name)).condense, outcome, r.ctx.workspace)});
    mission::save_task_message(r.agent, r.ctx.task_id, "system", "[" + name + "] " + take(result, 300), id,
                               mission::MessageNews::Progress);
    return;
  }
  // For "__IMAGE_BASE64__:data:image/png;base64,AAAA:__END_IMAGE__ a.png" the url is
  // "data:image/png;base64,AAAA" and the answer text "a.png". With no end mark, substr runs to the
  // end of the string, so all that follows the first mark is the url and the answer is the fixed
  // sentence.
  auto end = result.find(kEnd);
  std::string first = result.substr(0, end);
  std::string text = end == std::string::npos
                         ? "Image loaded successfully."
                         : std::string(utf8::trim(std::string_view(result).substr(end + kEnd.size())));
  auto url = first.substr(first.find(kImage) + kImage.size());
  r.answer(id, name, {outcome.status, std::move(text)});
  // Queued rather than answered at once, so that it does not come between the tool answers of the
  // same turn.
  r.user_messages.push_back(
      ChatMessage::user_parts({{protocol::ContentPart::Kind::Text,
                                "Here is the image I loaded. Describe what you see and extract any text content:"},
                               {protocol::ContentPart::Kind::ImageUrl, url}}));
  if (log_vision) log::line("[VR-Vision] 👁️ Injected image into LLM context");
}

// Chooses the checks by the Evidence kind of the tool's table entry, not by its name; a kind
// without a branch here records nothing. Page output can yield up to three entries, the other
// kinds at most one.
void classify_output_evidence(Round& r, const std::string& tool, const std::string& call_id,
                              const ToolOutcome& result) {
  const std::string& text = result.text;
  auto lower = ascii_lower(text);
  auto lines = sandbox::text::split_lines(text);
  // Matches on a lower-cased copy but returns the line as it was written, so the words passed in
  // must be lower case.
  auto first_line_with = [&](std::initializer_list<std::string_view> words) -> std::optional<std::string> {
    for (auto l : lines)
      if (any_of(ascii_lower(l), words)) return std::string(l);
    return std::nullopt;
  };
  auto rec = [&](std::string_view signal, std::string_view summary, float conf) {
    mission::record_evidence(r.state.evidence, tool, call_id, signal, summary, conf, r.ctx.iteration);
  };
  using protocol::Evidence;
  const Evidence kind = traits_of(r.entry(tool)).evidence;
  if (kind == Evidence::Database) {
    // The words that raise the issue and those that pick the line differ: "no running" is missing
    // from the second list, so "No running containers" is recorded under the fallback text. In the
    // network branch the same holds for "failed".
    if (any_of(lower, {"could not connect", "connection refused", "not reachable", "❌", "no running"}))
      rec("db:issue", first_line_with({"connect", "refused", "❌", "reachable"}).value_or("Database connectivity issue"),
          0.75f);
  } else if (kind == Evidence::Network) {
    if (any_of(lower, {"refused", "unreachable", "timed out", "failed", "❌"}))
      rec("net:issue", first_line_with({"refused", "unreachable", "timed out", "❌"}).value_or("Network routing issue"),
          0.75f);
  } else if (kind == Evidence::Page) {
    // Calls one step function twice on the same iterator and pairs the two results, trimmed;
    // `started` is shared so that the second call goes on from where the first stopped. A report
    // without the marker gives nullopt, and a line that is not there becomes an empty string.
    auto section = [&](auto step, std::string_view marker) -> std::optional<std::pair<std::string, std::string>> {
      if (text.find(marker) == std::string::npos) return std::nullopt;
      sandbox::ReportLines it(text);
      bool started = false;
      auto head = step(it, started);
      auto next = step(it, started);
      return std::pair{std::string(utf8::trim(head.value_or(""))), std::string(utf8::trim(next.value_or("")))};
    };
    if (auto s = section(sandbox::find_js_errors_section, "JS errors ("))
      rec("console:error", s->first + " " + s->second, 0.9f);
    if (auto s = section(sandbox::find_network_issues_section, "Network issues ("))
      rec("network:fail", "Page network failures — " + s->second, 0.9f);
    if (auto s = section(sandbox::find_console_errors_section, "Console warnings/errors ("))
      rec("console:warn", "Console warnings — " + s->second, 0.6f);
  } else if (kind == Evidence::Api) {
    static constexpr std::string_view kStatus = "HTTP Status: ";
    if (text.starts_with(kStatus)) {
      std::string_view rest = std::string_view(text).substr(kStatus.size());
      std::size_t i = 0;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
      // Ten digits fit in 64 bits, so stoull cannot overflow here; no digits at all, or a longer
      // run, records nothing.
      if (i > 0 && i <= 10) {
        auto code = std::stoull(std::string(rest.substr(0, i)));
        // Codes from 300 up are recorded, redirects included. "HTTP Status: 404 Not Found" gives
        // the signal "api:404" and the summary "API responded HTTP 404 Not Found"; a 200 records
        // nothing.
        if (code > 299 && code <= 0xFFFFFFFFull) {
          auto line = rest.substr(0, rest.find('\n'));
          rec("api:" + std::to_string(code), "API responded HTTP " + std::string(utf8::trim(line)), 0.95f);
        }
      }
    } else if (result.failed() || text.starts_with("HTTP request failed")) {
      // Without a status line there is no code to report, so the first line of the text serves as
      // the summary.
      rec("api:unreachable", lines.empty() ? "" : std::string(lines.front()), 0.9f);
    }
  }
}

}  // namespace varnel::dispatch
