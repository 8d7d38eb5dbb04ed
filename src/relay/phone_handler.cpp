#include "relay/phone_handler.hpp"

namespace varnel::relay {

void relay_handle_phone_message(const RelayApp&, const json&) {}

}  // namespace varnel::relay
