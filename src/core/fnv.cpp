/*
 * Renders fnv1a_64 as hex text through fmt; empty input gives cbf29ce484222325 in both forms.
 */
#include "core/fnv.hpp"

#include <fmt/format.h>

namespace varnel {

std::string fnv1a_hex(std::string_view bytes) { return fmt::format("{:x}", fnv1a_64(bytes)); }
std::string fnv1a_hex16(std::string_view bytes) { return fmt::format("{:016x}", fnv1a_64(bytes)); }

}  // namespace varnel
