// Standard Base64 (RFC 4648, with padding) of a byte string; any thread.
#pragma once
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varnel {

std::string base64_encode(std::string_view bytes);
// The strict inverse: only the standard alphabet, a length that is a multiple of four,
// "=" only as the last one or two characters, and no stray bits in the last group.
Result<std::string> base64_decode(std::string_view text);

}  // namespace varnel
