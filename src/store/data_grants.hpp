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
              field("expires_at", &T::expires_at).with<Lenient>(),
              field("tm_host", &T::tm_host).with<Lenient>(),
              field("created_at", &T::created_at).with<Lenient>())

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db);

}  // namespace varnel::store
