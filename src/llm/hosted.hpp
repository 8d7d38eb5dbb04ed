// The hosted proxy of the account service: its base address, the sign-in token that
// authorises it and the tiers. Nothing is kept between calls.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "llm/settings.hpp"
#include "store/db_state.hpp"

namespace varnel::llm {

// VR_CLOUD_API_URL when set and taken (https, or http on a loopback host), else the setting;
// trailing "/" removed.
std::string hosted_api_base(const LlmSettings& settings);
std::optional<std::string> hosted_login_token(const store::DbState& db);
// The same read on a connection the caller has locked.
std::optional<std::string> login_token_on(store::Connection& conn);
// "pro" and "compress" stay; anything else is "text".
std::string normalize_tier(std::string_view tier);

}  // namespace varnel::llm
