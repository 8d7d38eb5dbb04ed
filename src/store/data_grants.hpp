// Companion data grants (`tm_data_grants`): the listing the front end shows. The rows
// are written by the companion service commands; this area only reads them, under one
// hold of the DbState lock ("DB lock failed").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/fields.hpp"
#include "core/result.hpp"
#include "store/record_row.hpp"

namespace varnel::store {

class DbState;

// Every text field reads as "" when the column holds NULL or a non-text value.
struct DataGrant {
  std::int64_t id = 0;
  std::string grant_id;
  std::string device_id;
  std::string scope;
  std::string reason;
  std::string status;
  std::string access_token;
  std::string expires_at;
  std::string tm_host;
  std::string created_at;
};
VARNEL_RECORD(DataGrant, field("id", &T::id), field("grant_id", &T::grant_id).with<Lenient>(),
              field("device_id", &T::device_id).with<Lenient>(), field("scope", &T::scope).with<Lenient>(),
              field("reason", &T::reason).with<Lenient>(), field("status", &T::status).with<Lenient>(),
              field("access_token", &T::access_token).with<Lenient>(),
              field("expires_at", &T::expires_at).with<Lenient>(), field("tm_host", &T::tm_host).with<Lenient>(),
              field("created_at", &T::created_at).with<Lenient>())

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db);

// The writes and lookups of the grant commands, on a connection the caller holds locked.
class Connection;
Status insert_pending_grant(Connection& conn, const std::string& grant_id, const std::string& device_id,
                            const std::string& scope, const std::string& reason, const std::string& tm_host);
// The grant's host; the database's text (its no-row text included) on failure.
Result<std::string> grant_host(Connection& conn, const std::string& grant_id);
Status approve_grant(Connection& conn, const std::string& grant_id, const std::string& access_token,
                     const std::string& expires_at);
Status set_grant_status(Connection& conn, const std::string& grant_id, const std::string& status);
struct ApprovedGrant {
  std::string access_token, tm_host;
};
VARNEL_RECORD(ApprovedGrant, field("access_token", &T::access_token), field("tm_host", &T::tm_host))
// The newest approved grant whose scope holds `dataset` (ASCII case folded, "%" and "_"
// in the name taken literally) or is "*"; nullopt when none is found, the read fails or
// its token is NULL.
std::optional<ApprovedGrant> approved_grant_for(Connection& conn, const std::string& dataset);
// Every grant holding this token becomes "expired"; failures are passed over.
void expire_grants_with_token(Connection& conn, const std::string& access_token);

}  // namespace varnel::store
