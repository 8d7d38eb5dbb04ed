// The hashes the system names: SipHash-1-3 (one compression round per block, three
// finalisation rounds) and SHA-256. Pure functions; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace varnel::hash {

std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// siphash13 of `data` followed by the byte `tail`, without a copy of a long text.
std::uint64_t siphash13_tail(std::string_view data, char tail, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view data);

}  // namespace varnel::hash
