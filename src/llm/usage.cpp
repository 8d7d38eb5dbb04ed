/*
 * Reads token counts and cost from a reply and charges the tokens to the key that served it.
 * record_llm_usage joins the two steps, handing over the reply's text only when the total gives
 * nothing to charge. Missing or unusable counts read as zero, and it is the charge that replaces a
 * missing total with an estimate.
 */
#include "llm/usage.hpp"

#include "llm/wire.hpp"
#include "store/key_rows.hpp"

namespace varnel::llm {

namespace {

// A JSON integer that fits a signed 64-bit value; anything else reads as absent.
std::optional<std::int64_t> int_member(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  // The library calls unsigned values integers too, so signed ones are singled out here and
  // unsigned ones get a range check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

LlmUsage read_llm_usage(const json& reply) {
  LlmUsage u;
  static const json empty = json::object();
  const json& usage = (reply.is_object() && reply.contains("usage")) ? reply["usage"] : empty;
  u.prompt_tokens = int_member(usage, "prompt_tokens").value_or(0);
  u.completion_tokens = int_member(usage, "completion_tokens").value_or(0);
  auto total = int_member(usage, "total_tokens");
  // A prompt of 12 and a completion of 30 without a total give 42. A stated total is kept even
  // when it is 0.
  u.total_tokens = total ? *total : u.prompt_tokens + u.completion_tokens;
  if (usage.is_object() && usage.contains("cost") && usage["cost"].is_number())
    u.cost = usage["cost"].get<double>();
  else if (reply.is_object() && reply.contains("cost") && reply["cost"].is_number())
    u.cost = reply["cost"].get<double>();
  return u;
}

void charge_key_tokens(const store::DbState& db, store::RoundId round, std::optional<std::int64_t> key_id,
                       const LlmUsage& u, std::optional<std::string_view> text) {
  if (!key_id) return;
  std::int64_t amount = u.total_tokens;
  // A text of 400 bytes is charged as 100 tokens; one under 4 bytes comes to 0. The flat 50
  // applies only when there is no text at all, not when it is empty.
  if (amount <= 0) amount = text ? static_cast<std::int64_t>(text->size() / 4) : 50;
  // Whoever chooses keys next takes the connection and so sees the charge first.
  db.write_held(round, [amount, id = *key_id](store::Connection& conn) {
    (void)store::charge_api_key(conn, amount, id);
    return true;
  });
}

LlmUsage record_llm_usage(const store::DbState& db, store::RoundId round, std::optional<std::int64_t> key_id,
                          const json& reply) {
  LlmUsage u = read_llm_usage(reply);
  // Without a key there is nothing to charge, so the reply text is not copied out either.
  if (!key_id) return u;
  std::optional<std::string> text;
  if (u.total_tokens <= 0) text = reply_content(reply);  // only read when the total is missing
  charge_key_tokens(db, round, key_id, u, text ? std::optional<std::string_view>(*text) : std::nullopt);
  return u;
}

}  // namespace varnel::llm
