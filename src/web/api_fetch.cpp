/*
 * Sends one request to an API and turns the reply into a single text of status, headers and body.
 * The tool function picks the verb and encodes the request body, then hands the reply's text to
 * shape_body, which chooses a form by two questions: is it JSON, and is it over 8192 bytes. A
 * failed send or a failed read of the body gives an error, while the status code is only reported
 * and never tested here.
 */
#include "web/api_fetch.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "tools/tool_registry.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"
#include "core/json_depth.hpp"

namespace varnel::web {

namespace {

constexpr std::size_t kSmallBody = 8192;
constexpr const char* kLargeNote =
    "{}...\n\n[Truncated. Response exceeds 8KB limit. Use specific parameters/filters to narrow down output.]";

bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// Bytes are read as unsigned and written in hex without padding, so a newline becomes \xa and a
// two-byte UTF-8 letter such as C3 A9 becomes \xc3\xa9.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"')
      out += "\\\"";
    else if ((c >= 0x20 && c <= 0x7E) || c == '\t')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:x}", c);
  }
  return out + "\"";
}

bool looks_like_json(const platform::HttpHead& head, std::string_view body) {
  auto ct = head.header("content-type");
  // The header can only say yes. When it is missing or names another type, the body's first
  // character decides, so JSON sent as text/plain is still recognised.
  if (ct && visible_ascii(*ct) && ct->find("application/json") != std::string::npos) return true;
  auto t = utf8::trim_start(body);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

std::string shape_body(const std::string& body, bool is_json) {
  if (body.size() <= kSmallBody) {
    if (is_json) {
      json v = parse_json(body, false);
      // Text that merely began with a bracket ends here and is returned as it came.
      if (v.is_discarded()) return body;
      summarize_json_arrays(v);
      return v.dump(2, ' ', false, json::error_handler_t::replace);
    }
    std::string text = html_to_text(body);
    // Both the limit and the reported total count bytes of the extracted text, not of the page.
    if (text.size() <= 1000) return text;
    return fmt::format("{}...\n\n[HTML text content truncated to 1000 characters. Total length: {}]",
                       first_chars(text, 1000), text.size());
  }
  if (is_json) {
    json v = parse_json(body, false);
    if (!v.is_discarded()) {
      json outline = {{"__API_RESPONSE_STATUS__", "Truncated due to 8KB size limit"},
                      {"hierarchy", tools::json_type_name(v)},
                      {"prompt", "Response too large. Use specific filters or fetch sub-keys to retrieve inner data."}};
      return outline.dump(2, ' ', false, json::error_handler_t::replace);
    }
    return fmt::format(kLargeNote, first_chars(body, 2000));
  }
  return fmt::format(kLargeNote, first_chars(html_to_text(body), 2000));
}

}  // namespace

void summarize_json_arrays(json& v) {
  if (v.is_array()) {
    if (v.size() > 2) {
      // The count has to be taken before the erase: [1,2,3,4,5] becomes 1, 2 and a note of +3. The
      // note is itself a third item, so a second run over the same value would cut again and
      // replace it with a note of +1.
      std::size_t removed = v.size() - 2;
      v.erase(v.begin() + 2, v.end());
      for (auto& item : v) summarize_json_arrays(item);
      v.push_back(fmt::format("[+{} more items truncated for token efficiency]", removed));
      return;
    }
    for (auto& item : v) summarize_json_arrays(item);
  } else if (v.is_object()) {
    for (auto& [_, member] : v.items()) summarize_json_arrays(member);
  }
}

std::string headers_debug_map(const platform::HttpHeaders& headers) {
  std::string out = "{";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(ascii_lower(headers[i].name)) + ": " + debug_quoted(headers[i].value);
  }
  return out + "}";
}

Result<std::string> fetch_api_response_tool(const std::string& url, const std::optional<std::string>& method,
                                            const std::optional<std::string>& body, const WebSettings& s) {
  std::string m = ascii_lower(method.value_or("GET"));
  // A verb outside these three, such as PATCH, is sent as GET.
  std::string verb = m == "post" ? "POST" : m == "put" ? "PUT" : m == "delete" ? "DELETE" : "GET";
  platform::HttpHeaders headers;
  std::string payload;
  if (body && !body->empty()) {
    json parsed = parse_json(*body, false);
    if (parsed.is_discarded()) {
      payload = *body;
    } else {
      // A body that parses is sent compact and labelled as JSON; one that does not goes out
      // unchanged, with no Content-Type added here.
      payload = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
      headers.push_back({"Content-Type", "application/json"});
    }
  }
  WebClient client(s.api_timeout, s.page_redirects, s.max_body_bytes);
  auto resp = client.send(verb, url, std::move(headers), std::move(payload));
  if (!resp) return fail("HTTP request failed: " + resp.error());
  auto text = resp->text();
  if (!text) return fail("Failed to read response body: " + text.error());
  std::string shaped = shape_body(*text, looks_like_json(resp->head(), *text));
  return fmt::format("HTTP Status: {}\n\nResponse Headers:\n{}\n\nResponse Body:\n{}",
                     status_with_phrase(resp->status()), headers_debug_map(resp->head().headers), shaped);
}

}  // namespace varnel::web
