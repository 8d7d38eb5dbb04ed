// Companion data grants (`tm_data_grants`): the listing the front end shows. The rows
// are written by the companion service commands; this area only reads them, under one
// hold of the DbState lock ("DB lock failed").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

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
void to_json(ojson& j, const DataGrant& g);

Result<std::vector<DataGrant>> get_tm_grants(const DbState& db);

}  // namespace varnel::store
