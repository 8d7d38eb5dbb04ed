/*
 * Turns the JSON of a page inspection into the text the agent reads. format_inspect_report parses
 * it and builds one section per kind of finding, reading members through small helpers that give
 * an empty value for a missing or mistyped one. The number of errors and failed requests then
 * goes, with the rendered text, to assess_page_health, whose score ends the text and feeds the
 * `problems` flag. The two filter functions return pointers into the JSON they were given, so that
 * value must outlive the result and stay unchanged.
 */
#include "tools/page_report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "core/utf8.hpp"
#include "core/json_depth.hpp"

namespace varnel::tools {
namespace {

std::string text_of(const json& o, const char* key) {
  if (o.is_object())
    if (auto it = o.find(key); it != o.end() && it->is_string()) return it->get<std::string>();
  return {};
}

// A non-negative integer member, else 0.
std::uint64_t count_of(const json& o, const char* key) {
  if (!o.is_object()) return 0;
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // The JSON library holds a parsed 7 as unsigned but an int stored by code as signed, so both
  // forms are accepted. A float such as 3.0 is no integer and gives 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// A status that is not an integer fitting 64 signed bits reads as 0.
std::int64_t status_of(const json& e) {
  if (!e.is_object()) return 0;
  auto it = e.find("status");
  if (it == e.end() || !it->is_number_integer()) return 0;
  // is_number_integer is true for unsigned values too, so this form is handled apart. Cast
  // directly, a value above INT64_MAX would turn negative and pass as a request that did not fail;
  // as 0 it counts as failed.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)
               ? 0
               : static_cast<std::int64_t>(it->get<std::uint64_t>());
  return it->get<std::int64_t>();
}

const json& array_member(const json& o, const char* key) {
  // Callers keep the returned reference and take addresses of its elements, so the fallback has to
  // be static rather than a local. For the same reason `o` must not be a temporary.
  static const json empty = json::array();
  if (o.is_object())
    if (auto it = o.find(key); it != o.end() && it->is_array()) return *it;
  return empty;
}

}  // namespace

// The score starts at 1 and each kind of finding takes off a capped amount. A page with enough
// text, two suspicious markers and one console error ends at 1 - 0.5 - 0.2 = 0.3.
PageHealth assess_page_health(std::string_view text, std::uint32_t console_errors, std::uint32_t failed_requests) {
  PageHealth h;
  auto trimmed = utf8::trim(text);
  auto lower = utf8::to_lower(trimmed);
  std::size_t visible = 0;
  // The loop has no step of its own because decode moves `i` past the character it reads.
  // Characters are counted, not bytes: 14 visible ones still count as nearly empty, 15 do not.
  for (std::size_t i = 0; i < trimmed.size();)
    if (!utf8::is_whitespace(utf8::decode(trimmed, i))) ++visible;
  if (visible <= 14) {
    h.issues.emplace_back("Page appears blank or nearly empty");
    // Nothing has been deducted yet, so setting 0.4 equals taking 0.6 off. That alone is below the
    // 0.7 limit of the report, so a blank page is reported as a problem even without errors.
    h.score = 1.0f - 0.6f;
  }
  // The markers are searched in the lowercased text, so a new one must be written in lower case.
  // The entry with backslashes matches the visible characters \n\n, not two line breaks.
  static constexpr std::string_view kSuspicious[] = {"undefined",
                                                     "null",
                                                     "nan",
                                                     "[object object]",
                                                     "{{",
                                                     "}}",
                                                     "%7b%7b",
                                                     "lorem ipsum",
                                                     "cannot read property",
                                                     "is not defined",
                                                     "is not a function",
                                                     "uncaught",
                                                     "referenceerror",
                                                     "typeerror",
                                                     "syntaxerror",
                                                     "404 not found",
                                                     "500 internal server error",
                                                     "application error",
                                                     "\\n\\n",
                                                     "&lt;",
                                                     "&gt;"};
  std::vector<std::string> found;
  // A marker counts once however often it occurs, but one message can hit several. "Uncaught
  // TypeError: x is not a function" matches three, which would take 0.75 and is capped at 0.6.
  for (auto t : kSuspicious)
    if (lower.find(t) != std::string::npos) found.emplace_back(t);
  if (!found.empty()) {
    std::string list;
    for (std::size_t i = 0; i < found.size(); ++i) list += (i ? ", " : "") + found[i];
    h.issues.push_back("Suspicious text found: " + list);
    h.score -= std::min(static_cast<float>(found.size()) * 0.25f, 0.6f);
  }
  // One error leaves 0.8 and two leave 0.6 on an otherwise good page; from the third on the cap of
  // 0.5 applies.
  if (console_errors > 0) {
    h.issues.push_back(std::to_string(console_errors) + " console error(s) / exception(s)");
    h.score -= std::min(static_cast<float>(console_errors) * 0.2f, 0.5f);
  }
  if (failed_requests > 0) {
    h.issues.push_back(std::to_string(failed_requests) + " failed network request(s)");
    h.score -= std::min(static_cast<float>(failed_requests) * 0.15f, 0.4f);
  }
  // The deductions can add up to 0.6 + 0.6 + 0.5 + 0.4 = 2.1, which would bring the score down to
  // -1.1 without the clamp.
  h.score = std::clamp(h.score, 0.0f, 1.0f);
  return h;
}

std::vector<const json*> failed_network_entries(const json& entries) {
  std::vector<const json*> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    auto status = status_of(e);
    // Redirects are included, so a 302 is listed among the network issues and lowers the health
    // score like a 500.
    if (status == 0 || status > 299) out.push_back(&e);
  }
  return out;
}

std::vector<const json*> collect_warn_error_entries(const json& logs) {
  std::vector<const json*> out;
  if (!logs.is_array()) return out;
  for (const auto& e : logs) {
    auto level = text_of(e, "level");
    if (level == "warn" || level == "error") out.push_back(&e);
  }
  return out;
}

InspectReport format_inspect_report(std::string_view report_json) {
  auto report = parse_json(report_json, false);
  // Parsing reports bad input as a discarded value. The function then returns early with the start
  // of the raw text, no health verdict and `problems` false. Valid JSON that is not an object goes
  // on and reads as a report with every member empty.
  if (report.is_discarded())
    return {"Page inspected, but the report was unparseable:\n" + std::string(utf8::take(report_json, 500)), false};
  std::vector<std::string> lines;
  lines.push_back("[PAGE INSPECTION] " + text_of(report, "title") + " — " + text_of(report, "url"));

  const auto& errors = array_member(report, "errors");
  if (!errors.empty()) {
    lines.push_back("\nJS errors (" + std::to_string(errors.size()) + "):");
    // The heading gives the full count while the list stops after ten; the network and console
    // sections below work the same way with their own limits.
    for (std::size_t i = 0; i < errors.size() && i < 10; ++i) {
      const auto& e = errors[i];
      auto src = text_of(e, "src");
      lines.push_back("  - " + text_of(e, "msg") +
                      (src.empty() ? "" : " (" + src + ":" + std::to_string(count_of(e, "line")) + ")"));
    }
  }

  const auto& network = array_member(report, "network");
  auto issues = failed_network_entries(network);
  if (!issues.empty()) {
    lines.push_back("\nNetwork issues (" + std::to_string(issues.size()) + " of " + std::to_string(network.size()) +
                    " requests):");
    for (std::size_t i = 0; i < issues.size() && i < 12; ++i) {
      const auto& e = *issues[i];
      auto method = text_of(e, "method");
      // The filter lets through only 0 and values above 299, so a negative status does not get
      // here. A missing or mistyped one prints as 0 and takes the branch that explains a failure
      // without a response.
      auto status = count_of(e, "status");
      std::string suffix;
      if (status >= 300 && status <= 399)
        suffix = " — redirect";
      else if (status == 0) {
        // The entry's own error text is preferred; the general guess stands in only when there is
        // none.
        auto err = text_of(e, "error");
        suffix = " — " + (err.empty() ? std::string("blocked/failed (possible CORS or network error)") : err);
      }
      lines.push_back("  - " + (method.empty() ? std::string("GET") : method) + " " + text_of(e, "url") + " → " +
                      std::to_string(status) + suffix);
    }
  } else if (!network.empty()) {
    lines.push_back("\nNetwork: " + std::to_string(network.size()) + " requests, all 2xx.");
  }

  auto console = collect_warn_error_entries(array_member(report, "logs"));
  std::size_t console_errors = 0;
  // Warnings are listed but not counted here, so they do not lower the health score.
  for (const auto* e : console)
    if (text_of(*e, "level") == "error") ++console_errors;
  if (!console.empty()) {
    lines.push_back("\nConsole warnings/errors (" + std::to_string(console.size()) + "):");
    for (std::size_t i = 0; i < console.size() && i < 10; ++i)
      lines.push_back("  [" + text_of(*console[i], "level") + "] " + text_of(*console[i], "msg"));
  } else if (errors.empty() && issues.empty()) {
    lines.push_back("\nNo console errors or network failures detected.");
  }

  auto dom = text_of(report, "dom");
  if (!utf8::trim(dom).empty())
    lines.push_back("\nRendered text (truncated):\n" + std::string(utf8::take(dom, 1200)));
  else
    lines.push_back("\nRendered text: (empty — page may be blank or failed to render)");

  // JS errors and console errors are added into one count. The whole rendered text is judged, not
  // the shortened piece printed above.
  auto health = assess_page_health(dom, static_cast<std::uint32_t>(errors.size() + console_errors),
                                   static_cast<std::uint32_t>(issues.size()));
  char pct[16];
  // The rounded number is for display only; the comparisons with 0.7 use the exact score. The
  // clamp keeps it between 0 and 100, which fits the buffer.
  std::snprintf(pct, sizeof pct, "%.0f", static_cast<double>(health.score) * 100.0);
  if (health.score >= 0.7f) {
    lines.push_back(std::string("\n[VISUAL QA] health ") + pct + "% — no obvious render problems.");
  } else {
    // The list has at least one item here, since each deduction also adds an issue and only a
    // deduction brings the score below 0.7.
    std::string list;
    for (std::size_t i = 0; i < health.issues.size(); ++i) list += (i ? "\n  - " : "") + health.issues[i];
    lines.push_back(std::string("\n[VISUAL QA] health ") + pct + "% — possible issues:\n  - " + list);
  }
  InspectReport out;
  for (std::size_t i = 0; i < lines.size(); ++i) out.text += (i ? "\n" : "") + lines[i];
  // This is wider than the health verdict: a single console warning sets it although the score may
  // still be 100%.
  out.problems = !errors.empty() || !issues.empty() || !console.empty() || health.score < 0.7f;
  return out;
}

}  // namespace varnel::tools
