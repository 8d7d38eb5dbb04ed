// Key pool and route choice: which hosted tier a call may use, which stored keys are
// usable and in which order, which key serves summaries, and the texts shown when
// nothing usable is configured. Every operation reads the tables afresh under the
// store's lock (held only for its own queries); none touches the network.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "llm/settings.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

struct KeyCandidate {
  std::optional<std::int64_t> key_id;
  std::string api_key;
  std::string model;
  std::string base_url;
  std::string label;
};

struct ResolvedKey {
  std::string api_key;
  std::string model;
  std::string base_url;
  std::optional<std::int64_t> key_id;
};

bool is_local_endpoint(std::string_view base_url);
// The candidate rule shared by api_keys rows and the llm_config row.
std::optional<KeyCandidate> make_candidate(std::optional<std::int64_t> id, const std::string& key,
                                           std::string_view model, std::string_view base_url, const std::string& label);

std::vector<KeyCandidate> select_chat_keys_for_call(const store::DbState& db, std::optional<std::int64_t> preferred);
// The same on a connection the caller holds (inside a write that shares a round's commit).
std::vector<KeyCandidate> select_chat_keys_for_call(store::Connection& c, std::optional<std::int64_t> preferred);
Result<ResolvedKey> select_chat_keys(const store::DbState& db, std::optional<std::int64_t> preferred,
                                     const LlmSettings& settings);
Result<ResolvedKey> select_compaction_key(const store::DbState& db, const LlmSettings& settings);
std::optional<std::int64_t> chat_key_or_none(const store::DbState& db, std::optional<std::int64_t> preferred);
std::optional<std::string> preferred_key_capability(const store::DbState& db, std::optional<std::int64_t> key_id);
bool key_capability(const store::DbState& db, std::optional<std::int64_t> key_id);
// The least used key that may receive images and makes a candidate. The pool's automatic
// choice takes only "chat" keys, which never pass the vision test, so a caller that wants
// to show the model images asks for this one by name.
std::optional<std::int64_t> first_vision_key(const store::DbState& db);
std::optional<std::string> hosted_tier_for_call(std::optional<std::int64_t> preferred, std::string_view requested,
                                                bool signed_in);
std::string no_key_error_text(const store::DbState& db, std::optional<std::int64_t> preferred);

// The key pool as a streamed call reads it (the sign-in, the chat keys for a preferred
// id, whether a key takes images), kept across the calls of one client while no write
// reaches the key tables: begin() takes the store's stamp once a call, or uses the one
// a loop took for its round (begin_with). A list of keys is kept only when it holds one
// key at most: the pool orders several by their usage, which every reply changes. Any
// thread; the reads run under its own lock, so whatever it keeps was read after its stamp.
class KeyReads {
 public:
  void begin(const store::DbState& db);
  // The next begin() takes `stamps` (taken by the caller a moment before) instead.
  void begin_with(const std::optional<store::WriteStamps>& stamps);
  std::optional<std::string> login_token(const store::DbState& db);
  std::vector<KeyCandidate> chat_keys(const store::DbState& db, std::optional<std::int64_t> preferred);
  bool vision(const store::DbState& db, std::optional<std::int64_t> key_id);

 private:
  void restart(std::optional<std::uint64_t> now);
  std::mutex mu_;
  std::optional<std::uint64_t> at_;  // the stamp what is kept is current for; none: nothing is kept
  bool adopted_ = false;             // begin_with gave the next begin() its stamp
  std::optional<std::optional<std::string>> token_;
  std::map<std::optional<std::int64_t>, std::vector<KeyCandidate>> keys_;
  std::map<std::int64_t, bool> vision_;
};

}  // namespace varnel::llm
