// Parameters records that many commands share, under their IPC keys.
#pragma once
#include <optional>
#include <string>

#include "core/fields.hpp"

// Their own namespace keeps the ipc namespace's describe (of a JSON value) out of their
// lookup.
namespace varnel::ipc::common {

struct PathParams {
  std::string path;
};
VARNEL_RECORD(PathParams, field("path", &T::path))

// respond_permission's, for whichever folder registers the command.
struct PermissionAnswerParams {
  std::string request_id;
  bool approved = false;
  std::optional<bool> for_session;
  std::optional<std::string> task_id;
};
VARNEL_RECORD(PermissionAnswerParams, field("requestId", &T::request_id), field("approved", &T::approved),
              field("forSession", &T::for_session), field("taskId", &T::task_id))

}  // namespace varnel::ipc::common
