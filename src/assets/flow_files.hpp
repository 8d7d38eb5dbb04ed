// What forgetting a flow asset needs of the flow folder, which sits above this one: the
// guarded deletion of a flow file from the SOP home. src/app puts the one real subclass
// into managed state; tests derive scripted ones.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel::assets {

// The path ends in ".vrflow.json", ASCII case ignored. The flow folder uses this copy too.
bool is_flow_file_path(std::string_view path);

class FlowFiles {
 public:
  virtual ~FlowFiles() = default;
  // Deletes the flow file and its private workspace; the flow's id when known.
  virtual Result<std::optional<std::string>> delete_sop_file(const std::string& path) const = 0;
};

}  // namespace varnel::assets
