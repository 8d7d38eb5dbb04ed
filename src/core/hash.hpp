// The hashes the system names: SipHash-1-3 (one compression round per block, three
// finalisation rounds). Pure functions; any thread.
#pragma once
#include <cstdint>
#include <string_view>

namespace varnel::hash {

std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
// siphash13 of `data` followed by the byte `tail`, without a copy of a long text.
std::uint64_t siphash13_tail(std::string_view data, char tail, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

}  // namespace varnel::hash
