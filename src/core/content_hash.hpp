// content_hash: the 64-bit FNV-1a hash of a text's or file's bytes written as exactly
// 16 lower-case hexadecimal digits. The operation log and its undo compare these texts,
// so every writer and reader goes through this one function.
#pragma once
#include <string>
#include <string_view>

#include "core/fnv.hpp"

namespace varnel {

// The hash of no bytes; stands for a missing or unreadable file.
inline constexpr std::string_view kEmptyContentHash = "cbf29ce484222325";

inline std::string content_hash(std::string_view bytes) { return fnv1a_hex16(bytes); }

}  // namespace varnel
