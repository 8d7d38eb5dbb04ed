// Value-or-error used by every operation: the error is the system's own text,
// handed unchanged to the IPC caller.
#pragma once
#include <expected>
#include <string>

namespace varnel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace varnel

// Propagates the error of a Result-returning expression, else yields its value.
#define VR_TRY(var, expr)                                                     \
  auto vr_try_##var = (expr);                                                 \
  if (!vr_try_##var) return std::unexpected(std::move(vr_try_##var.error())); \
  auto var = std::move(*vr_try_##var)

#define VR_CHECK(expr)                                                      \
  do {                                                                      \
    auto vr_checked = (expr);                                               \
    if (!vr_checked) return std::unexpected(std::move(vr_checked.error())); \
  } while (0)
