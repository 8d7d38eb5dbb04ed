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

Result<json> LspServer::request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                                const platform::CancelToken& token) {
  using Kind = platform::RpcReply::Kind;
  auto r = peer_.request(method, params, limit, token, kReplyMessageLimit);
  switch (r.kind) {
    case Kind::reply:
      return std::move(r.message);
    case Kind::no_input:
    case Kind::send_failed:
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

Status LspServer::notify(std::string_view method, const json& params) {
  auto sent = peer_.notify(method, params);
  if (!sent) return fail(std::move(sent.error));
  return {};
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

void LspServer::ensure_open(const std::string& path, const std::string& text) {
  {
    auto lk = peer_.lock();
    if (versions_.contains(path)) return;
    versions_[path] = 1;
  }
  (void)notify(
      "textDocument/didOpen",
      json{{"textDocument", {{"uri", file_uri(path)}, {"languageId", language_}, {"version", 1}, {"text", text}}}});
}

std::optional<std::vector<LspDiagnostic>> LspServer::sync(const std::string& path, const std::string& text,
                                                          std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds silent_limit) {
  int version = 0;
  std::uint64_t start;
  {
    auto lk = peer_.lock();
    auto it = versions_.find(path);
    version = it == versions_.end() ? 1 : it->second + 1;
    versions_[path] = version;
    start = peer_.messages_read(lk);
  }
  // A server reports diagnostics once per open document and version: opening it again
  // would be ignored, and nothing new would be published for the edit.
  if (version == 1)
    (void)notify(
        "textDocument/didOpen",
        json{{"textDocument", {{"uri", file_uri(path)}, {"languageId", language_}, {"version", 1}, {"text", text}}}});
  else
    (void)notify("textDocument/didChange", json{{"contentChanges", json::array({{{"text", text}}})},
                                                {"textDocument", {{"uri", file_uri(path)}, {"version", version}}}});
  auto lk = peer_.lock();
  // The first publication after this text was sent, unless it names an earlier version:
  // a late report on an earlier text says nothing about this one. However much else the
  // server writes meanwhile (progress, logs), only the time limit ends the wait.
  auto fresh = [&] {
    auto it = published_.find(path);
    if (it == published_.end() || it->second.first <= start) return false;
    auto v = published_versions_.find(path);
    return v == published_versions_.end() || v->second >= version;
  };
  if (silent_ && published_.empty()) limit = std::min(limit, silent_limit);
  peer_.wait(lk, limit, platform::CancelToken::never(), [&] { return fresh() || peer_.ended(lk); });
  if (!fresh()) {
    silent_ = published_.empty();
    return std::nullopt;
  }
  return published_[path].second;
}

void LspServer::note_notification(const json& msg, std::uint64_t seq) {
  if (msg["method"] == "textDocument/publishDiagnostics" && msg.contains("params") && msg["params"].is_object() &&
      msg["params"].contains("uri") && msg["params"]["uri"].is_string()) {
    auto path = uri_path(msg["params"]["uri"].get<std::string>());
    published_[path] = {seq, read_diagnostics(msg["params"])};
    if (msg["params"].contains("version") && msg["params"]["version"].is_number_integer())
      published_versions_[path] = msg["params"]["version"].get<std::int64_t>();
    else
      published_versions_.erase(path);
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

void LspServer::stop(std::chrono::steady_clock::time_point deadline) { peer_.stop(deadline); }

}  // namespace varnel::lsp
