// Turning a shared SOP (a flow file of a published post) into a local one in the flows
// folder without ever replacing the local SOP that owns the same id. Any thread.
#pragma once
#include <string>
#include <string_view>

#include "flow/library.hpp"

namespace varnel::flow {

// The imported id's file-name form, "_", and the post id's first 20 characters with
// everything but ASCII letters and digits as "_".
std::string imported_conflict_id(std::string_view flow_id, std::string_view post_id);
// The local file's path: the same document is left as it is, a different one under the
// same id goes to the conflict id.
Result<std::string> save_imported_mossel_flow(std::string_view text, std::string_view post_id, const KnownTools& tools);

}  // namespace varnel::flow
