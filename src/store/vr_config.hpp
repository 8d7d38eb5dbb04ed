// The vr_config key/value settings table (sign-in token, user record, relay and phone
// binding state). Created on first use, not at start-up. Every routine takes the
// connection its caller already holds locked and never locks DbState itself.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::store {

class Connection;

inline constexpr std::string_view kCreateVrConfig =
    "CREATE TABLE IF NOT EXISTS vr_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// Runs the CREATE statement; any failure is discarded.
void create_vr_config_table(Connection& conn);
// Runs the CREATE statement and reports its outcome (callers go on regardless).
Status ensure_vr_config_table(Connection& conn);
// The stored value; the empty text for a missing key, a missing table or a failure.
std::string get_vr_config_value(Connection& conn, std::string_view key);
// As get_vr_config_value, making the table first when it is missing: the lookup's kept
// statement then stands for the table, so a frequent caller reads no schema.
std::string get_vr_config_value_made(Connection& conn, std::string_view key);
// The stored value, or the error ("Query returned no rows" for a missing key).
Result<std::string> query_vr_config_value(Connection& conn, std::string key);
// Whole-row replacement keyed by `key`, reporting the database's text on failure.
Status put_vr_config_value(Connection& conn, std::string_view key, std::string_view value);
// Whole-row replacement keyed by `key`; failures are discarded.
void set_vr_config_value(Connection& conn, std::string_view key, std::string_view value);

}  // namespace varnel::store
