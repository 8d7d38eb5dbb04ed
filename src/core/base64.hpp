// Standard Base64 (RFC 4648, with padding) of a byte string; any thread.
#pragma once
#include <string>
#include <string_view>

namespace varnel {

std::string base64_encode(std::string_view bytes);

}  // namespace varnel
