/*
 * Formats an error number as the system's text, or "Unknown error" when strerrordesc_np knows
 * none.
 */
#include "platform/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace varnel::platform {

std::string os_error(int err) {
  const char* d = strerrordesc_np(err);
  return fmt::format("{} (os error {})", d ? d : "Unknown error", err);
}

}  // namespace varnel::platform
