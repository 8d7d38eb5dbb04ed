// Parameters records that many commands share, under their IPC keys.
#pragma once
#include <string>

#include "core/fields.hpp"

// Their own namespace keeps the ipc namespace's describe (of a JSON value) out of their
// lookup.
namespace varnel::ipc::common {

struct PathParams {
  std::string path;
};
VARNEL_RECORD(PathParams, field("path", &T::path))

}  // namespace varnel::ipc::common
