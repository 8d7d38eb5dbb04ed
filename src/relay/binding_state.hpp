// The two readings of the binding state that the link, the forwarders, the handler and
// the snapshot share: the binding window's end and whether a phone is bound.
#pragma once
#include <cstdint>
#include <string_view>

namespace varnel::store {
class DbState;
}

namespace varnel::relay {

// `bind_until` as stored: an unsigned decimal with at most one leading '+'; anything
// else (empty, a lone sign, '-', another character, past 64 bits) is 0.
std::uint64_t parse_bind_until(std::string_view text);
// Whole Unix milliseconds; 0 for a clock before 1970.
std::uint64_t relay_now_ms();
// A phone is bound when phone_device_id is set and no binding window is open. A lock
// that fails gives false.
bool is_phone_bound(const store::DbState& db);

}  // namespace varnel::relay
