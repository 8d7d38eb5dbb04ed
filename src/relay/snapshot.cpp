#include "relay/snapshot.hpp"

namespace varnel::relay {

std::optional<json> relay_handle_request(const RelayApp&) { return std::nullopt; }

}  // namespace varnel::relay
