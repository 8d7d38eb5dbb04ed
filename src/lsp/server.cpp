#include "lsp/server.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace varnel::lsp {

using namespace std::chrono_literals;

LspServer::LspServer(platform::Child child, std::string language, std::vector<std::string> extensions,
                     std::chrono::milliseconds stop_grace)
    : language_(std::move(language)),
      extensions_(std::move(extensions)),
      stop_grace_(stop_grace),
      peer_(std::move(child), content_length_framing(),
            {[this](const json& msg) { return answer_server_request(msg); },
             [this](const json& msg, std::uint64_t seq) { note_notification(msg, seq); }},
            stop_grace) {}

LspServer::~LspServer() { stop(); }

namespace {

std::chrono::milliseconds left_until(LspServer::Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - LspServer::Clock::now()));
}

bool offered(const json& capabilities, const char* key) {
  if (!capabilities.is_object() || !capabilities.contains(key)) return false;
  const json& v = capabilities[key];
  return v.is_object() || (v.is_boolean() && v.get<bool>());
}

json document_id(const std::string& path) { return json{{"uri", file_uri(path)}}; }

}  // namespace

Result<json> LspServer::request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                                const platform::CancelToken& token) {
  using Kind = platform::RpcReply::Kind;
  auto r = peer_.request(method, params, limit, token, kReplyMessageLimit, limit);
  switch (r.kind) {
    case Kind::reply:
      return std::move(r.message);
    case Kind::send_failed:
      note_sent({platform::RpcSent::Kind::failed, r.error});
      return fail(std::move(r.error));
    case Kind::no_input:
    case Kind::ended:
      return fail(std::move(r.error));
    case Kind::cancelled:
      return fail("Cancelled");
    case Kind::timed_out:
      return fail("LSP response timeout");
    case Kind::unanswered:
      break;
  }
  return fail("Response not found after 20 messages");
}

Status LspServer::notify(std::string_view method, const json& params, std::chrono::milliseconds write_limit) {
  auto sent = peer_.notify(method, params, write_limit);
  note_sent(sent);
  if (!sent) return fail(std::move(sent.error));
  return {};
}

void LspServer::note_sent(const platform::RpcSent& sent) {
  if (sent.kind != platform::RpcSent::Kind::failed) return;
  auto lk = peer_.lock();
  if (!broken_) broken_ = sent.error;
}

std::optional<std::string> LspServer::broken() const {
  auto lk = peer_.lock();
  return broken_;
}

void LspServer::take_capabilities(const json& capabilities) {
  pull_ = offered(capabilities, "diagnosticProvider");
  // A document's outline costs a server little and, unlike a hover on some servers, does
  // not restart a diagnostic pass under way.
  if (offered(capabilities, "documentSymbolProvider"))
    barrier_ = "textDocument/documentSymbol";
  else if (offered(capabilities, "hoverProvider"))
    barrier_ = "textDocument/hover";
}

std::optional<std::string> LspServer::ended_reason() {
  const bool ended = peer_.ended(peer_.lock());
  // The output ends as the process does; a moment more gives its exit status.
  auto& child = peer_.child();
  auto st = ended ? child.wait_for(200ms) : child.try_wait();
  if (!ended && !st) return std::nullopt;
  if (st && st->code) return fmt::format("it exited with code {}", *st->code);
  if (st && st->signal) return fmt::format("it was ended by signal {}", *st->signal);
  auto lk = peer_.lock();
  return "its output ended (" + peer_.end_error(lk) + ")";
}

bool LspServer::is_open(const std::string& path) const {
  auto lk = peer_.lock();
  return versions_.contains(path);
}

void LspServer::ensure_open(const std::string& path, const std::string& text, std::chrono::milliseconds write_limit) {
  {
    auto lk = peer_.lock();
    if (versions_.contains(path)) return;
    versions_[path] = 1;
    awaiting_[path] = {Clock::now(), 1, Clock::now() + write_limit};
  }
  (void)notify(
      "textDocument/didOpen",
      json{{"textDocument", {{"uri", file_uri(path)}, {"languageId", language_}, {"version", 1}, {"text", text}}}},
      write_limit);
}

std::vector<LspReport> LspServer::sync(const std::vector<LspDocument>& docs, Clock::time_point deadline,
                                       std::chrono::milliseconds silent_limit) {
  const auto begun = Clock::now();
  struct Check {
    std::string path;
    int version = 0;
    std::uint64_t start = 0;  // messages read before its text went out
    Clock::time_point sent;
    std::optional<std::vector<LspDiagnostic>> pulled;
  };
  std::vector<Check> checks;
  std::vector<LspReport> out(docs.size());
  for (const auto& d : docs) {
    Check c;
    c.path = d.path;
    {
      auto lk = peer_.lock();
      auto it = versions_.find(d.path);
      c.version = it == versions_.end() ? 1 : it->second + 1;
      versions_[d.path] = c.version;
      c.start = peer_.messages_read(lk);
      c.sent = Clock::now();
      awaiting_[d.path] = {c.sent, c.version, deadline};
    }
    // A server reports diagnostics once per open document and version: opening it again
    // would be ignored, and nothing new would be published for the edit.
    Status st =
        c.version == 1
            ? notify("textDocument/didOpen",
                     json{{"textDocument",
                           {{"uri", file_uri(d.path)}, {"languageId", language_}, {"version", 1}, {"text", d.text}}}},
                     left_until(deadline))
            : notify("textDocument/didChange",
                     json{{"contentChanges", json::array({{{"text", d.text}}})},
                          {"textDocument", {{"uri", file_uri(d.path)}, {"version", c.version}}}},
                     left_until(deadline));
    // A text that did not reach the server whole gets no report, nor does any after it.
    if (!st) return out;
    checks.push_back(std::move(c));
  }
  // A reply to a request sent after the texts says the server has read them all.
  bool read_all = false;
  auto ask = [&](const std::string& method, const json& params) -> std::optional<json> {
    auto r = peer_.request(method, params, left_until(deadline), platform::CancelToken::never(), std::nullopt,
                           left_until(deadline));
    if (r.kind == platform::RpcReply::Kind::send_failed) note_sent({platform::RpcSent::Kind::failed, r.error});
    if (r.kind != platform::RpcReply::Kind::reply) return std::nullopt;
    read_all = true;
    return std::move(r.message);
  };
  if (pull_) {
    for (auto& c : checks) {
      auto reply = ask("textDocument/diagnostic", json{{"textDocument", document_id(c.path)}});
      if (!reply) break;
      const json* result = reply->contains("result") ? &(*reply)["result"] : nullptr;
      const bool full = result && result->is_object() && result->contains("kind") && (*result)["kind"] == "full" &&
                        result->contains("items");
      if (!full) continue;  // what the server publishes answers instead
      c.pulled = read_diagnostics(json{{"uri", file_uri(c.path)}, {"diagnostics", (*result)["items"]}});
      auto lk = peer_.lock();
      published_[c.path] = {peer_.messages_read(lk), *c.pulled};
      awaiting_.erase(c.path);
    }
  } else if (barrier_) {
    bool asked = false;
    {
      auto lk = peer_.lock();
      asked = !names_versions_ &&
              std::any_of(checks.begin(), checks.end(), [&](const Check& c) { return published_.contains(c.path); });
    }
    // Only a document with an earlier report can be answered by it.
    if (asked) {
      json params = {{"textDocument", document_id(checks.back().path)}};
      if (*barrier_ == "textDocument/hover") params["position"] = {{"character", 0}, {"line", 0}};
      (void)ask(*barrier_, params);
    }
  }
  auto lk = peer_.lock();
  auto until = deadline;
  if (silent_ && published_.empty()) until = std::min(until, begun + silent_limit);
  bool missed = false;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const auto& c = checks[i];
    if (c.pulled || broken_) {
      out[i] = c.pulled;
      continue;
    }
    // The first publication after this text was sent, unless it names an earlier version:
    // a late report on an earlier text says nothing about this one. However much else the
    // server writes meanwhile (progress, logs), only the time limit ends the wait.
    auto fresh = [&] {
      auto it = published_.find(c.path);
      if (it == published_.end() || it->second.first <= c.start) return false;
      auto v = published_versions_.find(c.path);
      return v == published_versions_.end() || v->second >= c.version;
    };
    for (;;) {
      if (fresh()) {
        out[i] = published_[c.path].second;
        break;
      }
      if (peer_.ended(lk)) break;
      // Nothing new from a server that publishes only what changed: the last report holds.
      const bool may_stand =
          read_all && !names_versions_ && published_.contains(c.path) && slowest_ > Clock::duration::zero();
      const auto settled = c.sent + slowest_ + slowest_ / 2;
      const auto now = Clock::now();
      if (may_stand && now >= settled) {
        out[i] = published_[c.path].second;
        break;
      }
      if (now >= until) break;
      const auto wake = may_stand ? std::min(until, settled) : until;
      peer_.wait(lk, left_until(wake), platform::CancelToken::never(), [&] { return fresh() || peer_.ended(lk); });
    }
    // A report that comes after its wait has ended is not timed: by then it may answer
    // another file's edit.
    awaiting_.erase(c.path);
    missed = missed || !out[i];
  }
  if (missed) silent_ = published_.empty();
  return out;
}

void LspServer::note_notification(const json& msg, std::uint64_t seq) {
  if (msg["method"] == "textDocument/publishDiagnostics" && msg.contains("params") && msg["params"].is_object() &&
      msg["params"].contains("uri") && msg["params"]["uri"].is_string()) {
    auto path = uri_path(msg["params"]["uri"].get<std::string>());
    published_[path] = {seq, read_diagnostics(msg["params"])};
    std::optional<std::int64_t> version;
    if (msg["params"].contains("version") && msg["params"]["version"].is_number_integer())
      version = msg["params"]["version"].get<std::int64_t>();
    if (version) {
      published_versions_[path] = *version;
      names_versions_ = true;
    } else {
      published_versions_.erase(path);
    }
    // How long the report on a text took: the next wait on this server learns from it.
    auto sent = awaiting_.find(path);
    const auto now = Clock::now();
    if (sent != awaiting_.end() && (!version || *version >= sent->second.version)) {
      if (now <= sent->second.until) slowest_ = std::max(slowest_, now - sent->second.at);
      awaiting_.erase(sent);
    }
  }
}

std::optional<json> LspServer::answer_server_request(const json& msg) {
  const auto& method = msg["method"];
  if (method == "workspace/configuration") {
    // One setting per item asked for; null lets the server keep its defaults.
    std::size_t n = 0;
    if (msg.contains("params") && msg["params"].is_object() && msg["params"].contains("items") &&
        msg["params"]["items"].is_array())
      n = msg["params"]["items"].size();
    return json(std::vector<json>(n, nullptr));
  }
  if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
      method == "window/workDoneProgress/create" || method == "workspace/semanticTokens/refresh" ||
      method == "workspace/inlayHint/refresh" || method == "workspace/codeLens/refresh" ||
      method == "workspace/diagnostic/refresh" || method == "window/showMessageRequest")
    return json(nullptr);
  return std::nullopt;
}

void LspServer::close_input() { peer_.close_input(); }

void LspServer::stop() { stop(std::chrono::steady_clock::now() + stop_grace_); }

void LspServer::stop(Clock::time_point deadline) { peer_.stop(deadline); }

}  // namespace varnel::lsp
