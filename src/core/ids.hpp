// Random identifiers and tokens from the system's CSPRNG.
#pragma once
#include <cstdint>
#include <string>

namespace varnel::ids {

std::string uuid_v4();  // lower-case, hyphenated
std::string random_hex(std::size_t bytes);
std::uint64_t random_u64();

}  // namespace varnel::ids
