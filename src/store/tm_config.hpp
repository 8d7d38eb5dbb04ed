// The companion link's key/value settings (`tm_config`): the device credentials, the
// enabled switch and the checkout session. Every routine takes the connection its caller
// already holds locked. Reads never fail: a missing key or a failed read is "".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::store {

class Connection;

// Whole-row replacement of one key; the number of changed rows, or the database's text.
Result<std::int64_t> set_tm_config_value(Connection& conn, std::string_view key, std::string_view value);
std::string read_tm_config_value(Connection& conn, std::string_view key);

}  // namespace varnel::store
