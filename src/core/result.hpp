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
#define VR_TRY(var, expr)                                                 \
  auto var##_res_ = (expr);                                               \
  if (!var##_res_) return std::unexpected(std::move(var##_res_.error())); \
  auto var = std::move(*var##_res_)

#define VR_CHECK(expr)                                                            \
  do {                                                                            \
    auto vr_check_res_ = (expr);                                                  \
    if (!vr_check_res_) return std::unexpected(std::move(vr_check_res_.error())); \
  } while (0)
