/*
 * Turns stored rows into callable HTTP tools. CustomHttpEntries::current reads the rows and gives
 * each a handler; when called, the handler fills the row's URL, header and body templates from the
 * arguments, sends one request and formats the reply. Tables are shared as pointers to const and
 * replaced rather than edited, so a caller still holding an older one can go on using it.
 */
#include "web/custom_http.hpp"

#include <fmt/format.h>

#include "store/catalogue_rows.hpp"
#include "store/sqlite.hpp"
#include "tools/templates.hpp"
#include "web/web_client.hpp"
#include "web/web_text.hpp"
#include "core/json_depth.hpp"

namespace varnel::web {

namespace {

constexpr std::size_t kBodyCut = 4000;

// The text a value stands for inside a JSON string (strings), or its JSON text.
std::string json_inserted(const json& v) {
  if (!v.is_string()) return v.dump(-1, ' ', false, json::error_handler_t::replace);
  // The dump supplies the escaping and its outer quotes are then cut off, so a"b is inserted as
  // a\"b. A template that wants a JSON string must write the quotes around the placeholder itself.
  std::string quoted = v.dump(-1, ' ', false, json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

std::string fill_url_template(const std::string& tpl, const json& args) {
  return tools::fill_template_encoded(tpl, args,
                                      [](const json& v) { return encode_query(tools::template_value_text(v)); });
}

std::string fill_json_template(const std::string& tpl, const json& args) {
  return tools::fill_template_encoded(tpl, args, json_inserted);
}

Result<std::string> run_custom_http_request(const store::CustomToolRequest& row, const json& args,
                                            const WebSettings& s) {
  const std::string url = fill_url_template(row.url, args);
  const std::string headers_text = fill_json_template(row.headers_json, args);
  const std::string body = fill_json_template(row.body_template, args);

  std::string upper = row.method;
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // A method outside this list is sent as GET, though the reply's first line still shows it as
  // stored.
  std::string verb = upper == "PUT" || upper == "POST" || upper == "PATCH" || upper == "DELETE" ? upper : "GET";

  platform::HttpHeaders headers;
  json h = parse_json(headers_text, false);
  // Header text that is not a JSON object adds no headers, and members that are not strings are
  // skipped: {"A":"1","B":2} sends only A.
  if (h.is_object())
    for (auto it = h.begin(); it != h.end(); ++it)
      if (it->is_string()) headers.push_back({it.key(), it->get<std::string>()});
  std::string payload;
  if (!body.empty() && upper != "GET") {
    headers.push_back({"Content-Type", "application/json"});
    payload = body;
  }

  WebClient client(s.custom_tool_timeout, s.page_redirects, s.max_body_bytes);
  auto resp = client.send(verb, url, std::move(headers), std::move(payload));
  if (!resp) return fail("HTTP request failed: " + resp.error());
  auto text = resp->text();
  if (!text) return fail("Read response failed: " + text.error());
  std::string shown = text->size() > kBodyCut
                          ? fmt::format("{}\n...truncated ({} bytes total)", first_chars(*text, kBodyCut), text->size())
                          : *text;
  return fmt::format("HTTP {} {} → {}\n{}", row.method, url, status_with_phrase(resp->status()), shown);
}

Result<std::shared_ptr<const protocol::ToolTable>> CustomHttpEntries::current() {
  // The optional tells a read that never ran, which is an error, from one that found no rows,
  // which gives an empty table.
  std::optional<std::vector<store::CustomToolRequest>> read;
  store::read_user_db([&](store::Connection& c) { read = store::list_custom_tool_requests(c); });
  // Not read: neither a reader of this process's store nor a connection could be had,
  // which SQLite says so.
  if (!read) return fail("DB open failed: unable to open database file");
  auto rows = std::move(*read);
  // Taken after the database read, so a slow read does not hold up other callers; it guards rows_
  // and table_.
  std::lock_guard lock(mu_);
  // The test of table_ matters on the first call: with no rows stored, rows would equal the still
  // empty rows_ and a null table would be returned.
  if (table_ && rows == rows_) return table_;
  auto table = std::make_shared<protocol::ToolTable>();
  for (const auto& row : rows) {
    protocol::ToolEntry e;
    e.name = row.name;
    e.traits.kind = protocol::ToolKind::Runtime;
    // Row and settings are captured by copy because the handler can outlive both this loop and the
    // object.
    e.handler = [row, s = settings_](const protocol::ToolCall& call, const protocol::ToolContext&) {
      auto r = run_custom_http_request(row, call.args, s);
      return r ? protocol::ToolOutcome::success(std::move(*r)) : protocol::ToolOutcome::error(std::move(r.error()));
    };
    table->add(std::move(e));
  }
  rows_ = std::move(rows);
  table_ = std::move(table);
  return table_;
}

}  // namespace varnel::web
