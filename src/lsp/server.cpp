#include "lsp/server.hpp"

#include "core/log.hpp"
#include "platform/process_stop.hpp"

namespace varnel::lsp {

using namespace std::chrono_literals;

LspServer::LspServer(platform::Child child, std::string language, std::vector<std::string> extensions,
                     std::chrono::milliseconds stop_grace)
    : child_(std::move(child)),
      language_(std::move(language)),
      extensions_(std::move(extensions)),
      stop_grace_(stop_grace),
      reader_token_(platform::CancelToken()) {
  reader_ = std::thread([this] { read_loop(); });
}

LspServer::~LspServer() { stop(); }

Status LspServer::write_body(const std::string& body) {
  Status st;
  {
    std::lock_guard g(write_mu_);
    // One write for the header and the body: a reader of the server never sees half a frame.
    st = child_.write_stdin(frame(body), reader_token_);
    drain_outbox_locked();
  }
  bool queued;
  {
    std::lock_guard g(mu_);
    queued = !outbox_.empty();
  }
  if (queued) flush_outbox();
  return st;
}

Result<json> LspServer::request(std::string_view method, const json& params, std::chrono::milliseconds limit,
                                const platform::CancelToken& token) {
  const std::uint64_t id = next_id_.fetch_add(1);
  std::uint64_t start;
  {
    std::lock_guard g(mu_);
    start = seq_;
    pending_[id].start = start;
  }
  auto drop = [&] {
    std::lock_guard g(mu_);
    pending_.erase(id);
  };
  if (auto st = write_body(request_body(id, method, params)); !st) {
    drop();
    return fail(st.error());
  }
  std::unique_lock lk(mu_);
  bool done = token.wait_for(lk, cv_, limit, [&] {
    auto it = pending_.find(id);
    return (it != pending_.end() && it->second.reply) || ended_ || seq_ - start >= kReplyMessageLimit;
  });
  auto it = pending_.find(id);
  std::optional<json> reply;
  // The reader may have run ahead of this wait: a reply past the bound counts as not found.
  if (it != pending_.end() && it->second.reply && it->second.at - start <= kReplyMessageLimit)
    reply = std::move(it->second.reply);
  pending_.erase(id);
  if (reply) return std::move(*reply);
  if (!done) return fail(token.cancelled() ? "Cancelled" : "LSP response timeout");
  if (ended_) return fail(end_error_);
  return fail("Response not found after 20 messages");
}

Status LspServer::notify(std::string_view method, const json& params) {
  return write_body(notification_body(method, params));
}

std::optional<std::string> LspServer::ended_reason() {
  bool ended;
  {
    std::lock_guard g(mu_);
    ended = ended_;
  }
  // The output ends as the process does; a moment more gives its exit status.
  auto st = ended ? child_.wait_for(200ms) : child_.try_wait();
  if (!ended && !st) return std::nullopt;
  if (st && st->code) return fmt::format("it exited with code {}", *st->code);
  if (st && st->signal) return fmt::format("it was ended by signal {}", *st->signal);
  std::lock_guard g(mu_);
  return "its output ended (" + end_error_ + ")";
}

bool LspServer::is_open(const std::string& path) const {
  std::lock_guard g(mu_);
  return versions_.contains(path);
}

void LspServer::ensure_open(const std::string& path, const std::string& text) {
  {
    std::lock_guard g(mu_);
    if (versions_.contains(path)) return;
    versions_[path] = 1;
  }
  (void)notify("textDocument/didOpen",
               json{{"textDocument", {{"uri", file_uri(path)}, {"languageId", language_}, {"version", 1}, {"text", text}}}});
}

std::vector<LspDiagnostic> LspServer::sync(const std::string& path, const std::string& text,
                                           std::chrono::milliseconds limit) {
  int version = 0;
  std::uint64_t start;
  {
    std::lock_guard g(mu_);
    auto it = versions_.find(path);
    version = it == versions_.end() ? 1 : it->second + 1;
    versions_[path] = version;
    start = seq_;
  }
  // A server reports diagnostics once per open document and version: opening it again
  // would be ignored, and nothing new would be published for the edit.
  if (version == 1)
    (void)notify("textDocument/didOpen", json{{"textDocument",
                                               {{"uri", file_uri(path)},
                                                {"languageId", language_},
                                                {"version", 1},
                                                {"text", text}}}});
  else
    (void)notify("textDocument/didChange",
                 json{{"contentChanges", json::array({{{"text", text}}})},
                      {"textDocument", {{"uri", file_uri(path)}, {"version", version}}}});
  std::unique_lock lk(mu_);
  auto fresh = [&] {
    auto it = published_.find(path);
    if (it == published_.end() || it->second.first <= start || it->second.first - start > kDiagnosticsMessageLimit)
      return false;
    // A late report on an earlier version of the text says nothing about this one.
    auto v = published_versions_.find(path);
    return v == published_versions_.end() || v->second >= version;
  };
  platform::CancelToken::never().wait_for(lk, cv_, limit, [&] {
    return fresh() || ended_ || seq_ - start >= kDiagnosticsMessageLimit;
  });
  if (!fresh()) return {};
  return published_[path].second;
}

void LspServer::read_loop() {
  const int fd = child_.stdout_pipe().get();
  FramedReader reader([&](std::string& buf, std::string& error) {
    for (;;) {
      auto r = platform::read_some(fd, buf, std::chrono::hours(24), reader_token_);
      if (r == platform::ReadOutcome::data) return true;
      if (r == platform::ReadOutcome::timed_out) continue;
      if (r == platform::ReadOutcome::failed) error = "Read failed";
      return false;
    }
  });
  for (;;) {
    auto msg = reader.read_message();
    if (!msg) {
      // A body that is not JSON is one bad message; a dead stream ends the reader.
      if (msg.error().starts_with("[json.exception")) {
        std::lock_guard g(mu_);
        ++seq_;
        cv_.notify_all();
        continue;
      }
      std::lock_guard g(mu_);
      ended_ = true;
      end_error_ = msg.error();
      cv_.notify_all();
      return;
    }
    handle(std::move(*msg));
  }
}

void LspServer::handle(json msg) {
  const bool has_method = msg.is_object() && msg.contains("method");
  const bool has_id = msg.is_object() && msg.contains("id");
  if (has_method && has_id) answer_server_request(msg);
  std::lock_guard g(mu_);
  ++seq_;
  if (has_id && !has_method && msg["id"].is_number_integer()) {
    auto id = msg["id"].get<std::int64_t>();
    if (id >= 0) {
      auto it = pending_.find(static_cast<std::uint64_t>(id));
      if (it != pending_.end() && !it->second.reply) {
        it->second.reply = std::move(msg);
        it->second.at = seq_;
      }
    }
  } else if (has_method && !has_id && msg["method"] == "textDocument/publishDiagnostics" && msg.contains("params") &&
             msg["params"].is_object() && msg["params"].contains("uri") && msg["params"]["uri"].is_string()) {
    auto path = uri_path(msg["params"]["uri"].get<std::string>());
    published_[path] = {seq_, read_diagnostics(msg["params"])};
    if (msg["params"].contains("version") && msg["params"]["version"].is_number_integer())
      published_versions_[path] = msg["params"]["version"].get<std::int64_t>();
    else
      published_versions_.erase(path);
  }
  cv_.notify_all();
}

void LspServer::answer_server_request(const json& msg) {
  const auto& method = msg["method"];
  const json& id = msg["id"];
  std::string body;
  if (method == "workspace/configuration") {
    // One setting per item asked for; null lets the server keep its defaults.
    std::size_t n = 0;
    if (msg.contains("params") && msg["params"].is_object() && msg["params"].contains("items") &&
        msg["params"]["items"].is_array())
      n = msg["params"]["items"].size();
    body = result_body(id, json(std::vector<json>(n, nullptr)));
  } else if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
             method == "window/workDoneProgress/create" || method == "workspace/semanticTokens/refresh" ||
             method == "workspace/inlayHint/refresh" || method == "workspace/codeLens/refresh" ||
             method == "workspace/diagnostic/refresh") {
    body = result_body(id, nullptr);
  } else if (method == "window/showMessageRequest") {
    body = result_body(id, nullptr);
  } else {
    body = error_body(id, -32601, "Method not found");
  }
  queue_answer(frame(body));
}

// Answers are written from the reader thread, which must never wait behind a request
// write that is itself waiting for the server to read: a busy writer sends them for it.
void LspServer::queue_answer(std::string framed) {
  {
    std::lock_guard g(mu_);
    outbox_.push_back(std::move(framed));
  }
  flush_outbox();
}

void LspServer::flush_outbox() {
  std::unique_lock w(write_mu_, std::try_to_lock);
  if (w) drain_outbox_locked();
}

void LspServer::drain_outbox_locked() {
  for (;;) {
    std::vector<std::string> out;
    {
      std::lock_guard g(mu_);
      out.swap(outbox_);
    }
    if (out.empty()) return;
    for (const auto& f : out) (void)child_.write_stdin(f, reader_token_, 5s);
  }
}

void LspServer::close_input() {
  std::lock_guard w(write_mu_);
  child_.close_stdin();
}

void LspServer::stop() { stop(std::chrono::steady_clock::now() + stop_grace_); }

void LspServer::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard g(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  platform::stop_served_child(child_, write_mu_, deadline, reader_token_, reader_);
}

}  // namespace varnel::lsp
