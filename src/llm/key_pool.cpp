/*
 * Turns stored key rows into candidates a request can use, and decides between them. Rows meant
 * for a request pass through make_candidate, which drops one that lacks a model or an address. A
 * positive preferred id then stands alone; without one the chat rows are taken in the store's
 * order, and the llm_config row only when none of those is usable. KeyReads keeps such answers
 * between calls while the store's stamp for the key tables stays the same, and drops them together
 * when it moves.
 */
#include "llm/key_pool.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "llm/content.hpp"
#include "llm/hosted.hpp"
#include "llm/wire.hpp"
#include "store/key_rows.hpp"

namespace varnel::llm {

namespace {

using store::KeyRow;

// A label of blanks only gives way to the id, so row 7 is shown as key#7.
std::string key_label(std::int64_t id, const std::string& label) {
  return utf8::trim(label).empty() ? fmt::format("key#{}", id) : label;
}

std::optional<KeyCandidate> candidate_of(const KeyRow& r) {
  return make_candidate(r.id, r.key, r.model, r.base_url, key_label(r.id, r.label));
}

std::optional<KeyCandidate> config_candidate(store::Connection& c) {
  auto row = store::find_llm_config_key(c);
  if (!row || !*row) return std::nullopt;
  return make_candidate(std::nullopt, (*row)->key, (*row)->model, (*row)->base_url, "llm_config");
}

// Written as a JSON string, so an empty or blank value is visible between its quotes; bytes that
// are not UTF-8 are replaced, where the default handler would throw.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string missing_text(std::int64_t id, const std::string& label, const std::string& model,
                         const std::string& base_url) {
  return fmt::format(
      "Key '{}' is missing base URL or model (url={} model={}). Fill them in Settings → Key Pool; they are not "
      "inherited from another key.",
      key_label(id, label), quoted(base_url), quoted(model));
}

ResolvedKey resolved(const KeyCandidate& c) { return {c.api_key, c.model, c.base_url, c.key_id}; }

}  // namespace

bool is_local_endpoint(std::string_view base_url) {
  auto t = utf8::trim(base_url);
  return t.find("localhost") != std::string_view::npos || t.find("127.0.0.1") != std::string_view::npos;
}

// Model and address are kept trimmed, but the key is kept as given: trimming only decides whether
// it is blank. A blank key passes for a local endpoint, so model "m" at localhost:8080/ gives a
// candidate with the address localhost:8080, while a blank key for a remote host gives none.
std::optional<KeyCandidate> make_candidate(std::optional<std::int64_t> id, const std::string& key,
                                           std::string_view model, std::string_view base_url,
                                           const std::string& label) {
  auto m = utf8::trim(model);
  auto b = utf8::trim(base_url);
  if (m.empty() || b.empty()) return std::nullopt;
  if (utf8::trim(key).empty() && !is_local_endpoint(b)) return std::nullopt;
  return KeyCandidate{id, key, std::string(m), strip_trailing_slashes(b), label};
}

std::vector<KeyCandidate> select_chat_keys_for_call(const store::DbState& db, std::optional<std::int64_t> preferred) {
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return {};
  return select_chat_keys_for_call(g->conn(), preferred);
}

std::vector<KeyCandidate> select_chat_keys_for_call(store::Connection& c, std::optional<std::int64_t> preferred) {
  std::vector<KeyCandidate> out;
  if (preferred && *preferred > 0) {
    auto row = store::find_api_key(c, *preferred);
    if (row && *row)
      if (auto cand = candidate_of(**row)) out.push_back(std::move(*cand));
    // A named key never gives way to another: a missing or incomplete row ends in an empty list.
    return out;
  }
  if (auto rows = store::list_chat_keys(c)) {
    for (const auto& r : *rows) {
      bool seen = false;
      // Compared with the candidates kept so far, so an id that comes twice is taken once, at its
      // first usable place.
      for (const auto& o : out) seen = seen || o.key_id == r.id;
      if (seen) continue;
      if (auto cand = candidate_of(r)) out.push_back(std::move(*cand));
    }
  }
  if (out.empty())
    if (auto cfg = config_candidate(c)) out.push_back(std::move(*cfg));
  return out;
}

Result<ResolvedKey> select_chat_keys(const store::DbState& db, std::optional<std::int64_t> preferred,
                                     const LlmSettings& settings) {
  // The hosted picks are answered before the lock is taken. They carry no key, and their negative
  // id stays in the result to tell the two apart.
  if (preferred == -2) return ResolvedKey{"", "vr-pro", hosted_api_base(settings), -2};
  if (preferred == -1) return ResolvedKey{"", "vr-text", hosted_api_base(settings), -1};
  VR_TRY(g, db.lock(store::kDbLockFailed));
  auto& c = g.conn();
  if (preferred && *preferred > 0) {
    // Unlike the list for a call, a named key that cannot be used is an error here, and the text
    // shows which field it lacks.
    auto row = store::find_api_key(c, *preferred);
    if (!row || !*row) return fail(fmt::format("Key id {} not found in Key Pool.", *preferred));
    const KeyRow& r = **row;
    auto cand = candidate_of(r);
    if (!cand) return fail(missing_text(r.id, r.label, r.model, r.base_url));
    return resolved(*cand);
  }
  if (auto rows = store::list_chat_keys(c))
    for (const auto& r : *rows)
      if (auto cand = candidate_of(r)) return resolved(*cand);
  if (auto cfg = config_candidate(c)) return resolved(*cfg);
  // Nothing usable is still a success, with every field empty, so success alone does not prove
  // that a key was found.
  return ResolvedKey{};
}

Result<ResolvedKey> select_compaction_key(const store::DbState& db, const LlmSettings& settings) {
  {
    // The guard must be gone before select_chat_keys below, which takes the same lock itself.
    VR_TRY(g, db.lock(store::kDbLockFailed));
    auto row = store::find_compaction_key(g.conn());
    if (row && *row)
      if (auto cand = candidate_of(**row)) return resolved(*cand);
  }
  return select_chat_keys(db, std::nullopt, settings);
}

std::optional<std::string> preferred_key_capability(const store::DbState& db, std::optional<std::int64_t> key_id) {
  if (!key_id) return std::nullopt;
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return std::nullopt;
  auto v = store::find_key_capability(g->conn(), *key_id);
  // Two cases end in none: the read failed, or it worked and found no capability.
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::int64_t> chat_key_or_none(const store::DbState& db, std::optional<std::int64_t> preferred) {
  auto cap = preferred_key_capability(db, preferred);
  // Only a capability that was read and is one of these three gives up the preferred id; a failed
  // read keeps it.
  if (cap && (*cap == "image" || *cap == "video" || *cap == "compaction")) return std::nullopt;
  return preferred;
}

bool key_capability(const store::DbState& db, std::optional<std::int64_t> key_id) {
  if (!key_id) return false;
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return false;
  auto v = store::find_key_capability(g->conn(), *key_id);
  std::string cap = (v && *v) ? **v : std::string();
  return is_vision_capability(cap);
}

std::optional<std::int64_t> first_vision_key(const store::DbState& db) {
  auto g = db.lock(store::kDbLockFailed);
  if (!g) return std::nullopt;
  auto rows = store::list_keys_of_other_capability(g->conn());
  if (!rows) return std::nullopt;
  // The store's order decides: the first row that passes both the vision test and the candidate
  // rule wins.
  for (const auto& r : *rows) {
    auto cap = store::find_key_capability(g->conn(), r.id);
    if (cap && *cap && is_vision_capability(**cap) && candidate_of(r)) return r.id;
  }
  return std::nullopt;
}

// The hosted ids count even when signed out: -2 is pro, and -1 is compress if that was requested
// and text otherwise, so -1 with "pro" requested gives text. A positive id rules the hosted route
// out. With no id, or 0, the requested tier is used as it is, but only when signed in.
std::optional<std::string> hosted_tier_for_call(std::optional<std::int64_t> preferred, std::string_view requested,
                                                bool signed_in) {
  if (preferred == -2) return std::string("pro");
  if (preferred == -1) return std::string(requested == "compress" ? "compress" : "text");
  if (preferred && *preferred > 0) return std::nullopt;
  if (signed_in) return std::string(requested);
  return std::nullopt;
}

std::string no_key_error_text(const store::DbState& db, std::optional<std::int64_t> preferred) {
  if (preferred && *preferred > 0) {
    // When the lock cannot be had, the general text at the end serves instead.
    if (auto g = db.lock(store::kDbLockFailed)) {
      auto row = store::find_api_key_settings(g->conn(), *preferred);
      if (row && *row) return missing_text(*preferred, (*row)->label, (*row)->model, (*row)->base_url);
      return fmt::format("Key id {} not found in Key Pool.", *preferred);
    }
  }
  return "LLM API Key not configured. Open Settings → Key Pool and add a chat key. Each chat key needs its own base "
         "URL and model — they are not inherited from another key.";
}

namespace {
std::optional<std::uint64_t> keys_stamp(const std::optional<store::WriteStamps>& stamps) {
  return stamps ? std::optional<std::uint64_t>(stamps->of(store::TableGroup::Keys)) : std::nullopt;
}
}  // namespace

void KeyReads::begin(const store::DbState& db) {
  std::lock_guard lk(mu_);
  // The flag is cleared as it is read, so a stamp given by begin_with serves one begin() and the
  // next asks the store again.
  if (std::exchange(adopted_, false)) return;
  restart(keys_stamp(db.write_stamps()));
}

void KeyReads::begin_with(const std::optional<store::WriteStamps>& stamps) {
  std::lock_guard lk(mu_);
  restart(keys_stamp(stamps));
  adopted_ = true;
}

void KeyReads::restart(std::optional<std::uint64_t> now) {
  // Equal stamps keep everything. A missing stamp never counts as equal: what was kept is dropped
  // and at_ becomes none, which stops keeping until a stamp arrives.
  if (now && at_ == now) return;
  at_ = now;
  token_.reset();
  keys_.clear();
  vision_.clear();
}

std::optional<std::string> KeyReads::login_token(const store::DbState& db) {
  std::lock_guard lk(mu_);
  // The outer optional says whether the token was read, the inner one whether there is a sign-in,
  // so being signed out is remembered too.
  if (at_ && token_) return *token_;
  auto token = hosted_login_token(db);
  if (at_) token_ = token;
  return token;
}

std::vector<KeyCandidate> KeyReads::chat_keys(const store::DbState& db, std::optional<std::int64_t> preferred) {
  std::lock_guard lk(mu_);
  if (at_)
    if (auto it = keys_.find(preferred); it != keys_.end()) return it->second;
  auto keys = select_chat_keys_for_call(db, preferred);
  // An empty list is kept as well, and a call without a preferred id has its own entry under none.
  if (at_ && keys.size() <= 1) keys_[preferred] = keys;
  return keys;
}

bool KeyReads::vision(const store::DbState& db, std::optional<std::int64_t> key_id) {
  if (!key_id) return false;
  std::lock_guard lk(mu_);
  if (at_)
    if (auto it = vision_.find(*key_id); it != vision_.end()) return it->second;
  const bool v = key_capability(db, key_id);
  if (at_) vision_[*key_id] = v;
  return v;
}

}  // namespace varnel::llm
