// A flow's environment values (credentials, account settings) kept per flow id in
// flow_env, secret ones protected at rest; the list of what a step still lacks and the
// masking of secret values in recorded texts. Each call locks DbState per statement.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/secret_mask.hpp"
#include "flow/document.hpp"
#include "flow/secret_box.hpp"
#include "store/db_state.hpp"

namespace varnel::flow {

struct FlowEnvListItem {
  std::string key;
  std::string label;
  bool secret = false;
  std::string ask;
  bool filled = false;
};
VARNEL_RECORD(FlowEnvListItem, field("key", &T::key), field("label", &T::label), field("secret", &T::secret),
              field("ask", &T::ask), field("filled", &T::filled))

Status flow_env_set(const store::DbState& db, const SecretProtector& box, const std::string& flow_id,
                    const std::string& key, const std::string& value, const std::optional<std::string>& label,
                    std::optional<bool> secret);
std::vector<FlowEnvListItem> flow_env_list(const store::DbState& db, const SecretProtector& box,
                                           const std::string& flow_id, const std::optional<std::string>& flow_path);
// Non-blank values only; what cannot be read or opened is missing.
std::map<std::string, std::string> load_flow_env(const store::DbState& db, const SecretProtector& box,
                                                 const std::string& workspace, const std::string& flow_id);
std::vector<FlowEnvDecl> needed_env_for_step(const store::DbState& db, const SecretProtector& box,
                                             const std::string& workspace, const std::string& flow_id,
                                             const VrFlow& flow, const FlowStep& step);
using ::varnel::redact_secret_values;

}  // namespace varnel::flow
