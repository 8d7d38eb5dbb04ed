// Why an operation failed, beside its text: callers branch on the kind (a cancel is not
// an error to report, a time-out may be retried) and hand the text on unchanged.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace varnel {

enum class FailureKind {
  Failed,
  Cancelled,
  TimedOut,
  Timeout = TimedOut,  // older spelling kept for existing callers
};

struct Failure {
  Failure() = default;
  Failure(FailureKind k, std::string text) : kind(k), message(std::move(text)) {}
  // A text alone is a plain failure, so `return fail("…")` serves Outcome functions too.
  Failure(std::string text) : message(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  FailureKind kind = FailureKind::Failed;
  std::string message;
  bool cancelled() const { return kind == FailureKind::Cancelled; }
  bool timed_out() const { return kind == FailureKind::TimedOut; }
};

template <class T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail_as(FailureKind kind, std::string text) {
  return std::unexpected(Failure{kind, std::move(text)});
}

// What a cancel reads where a model or a person sees it; nothing branches on this text.
inline constexpr std::string_view kCancelledText = "CANCELLED";

// The one cancel, built here with its kind. A record that keeps the text it shows takes
// cancelled_failure().message; `return fail_cancelled();` is the failure of kind Cancelled
// in an Outcome, and the cancel's shown text where an operation's error is a text alone.
inline Failure cancelled_failure() { return {FailureKind::Cancelled, std::string(kCancelledText)}; }

struct CancelledFailure {
  operator std::unexpected<Failure>() const { return std::unexpected(cancelled_failure()); }  // NOLINT
  template <class T>
  operator std::expected<T, Failure>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected(cancelled_failure());
  }
  template <class T>
  operator std::expected<T, std::string>() const {  // NOLINT(google-explicit-constructor)
    return std::unexpected(cancelled_failure().message);
  }
};
inline CancelledFailure fail_cancelled() { return {}; }

}  // namespace varnel
