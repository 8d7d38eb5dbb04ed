// The text of an operating-system error as the system shows it:
// "No such file or directory (os error 2)".
#pragma once
#include <string>
#include <system_error>

#include "core/result.hpp"

namespace varnel::platform {

std::string os_error(int err);
// The same text for a failed std::filesystem call (its generic or system error value).
inline std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }
// The same text as a failed Result.
inline std::unexpected<std::string> os_fail(int err) { return fail(os_error(err)); }

}  // namespace varnel::platform
