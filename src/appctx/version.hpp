// Version: a semantic version (major.minor.patch, pre-release and build identifiers)
// with the standard precedence; a plain value.
#pragma once
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::appctx {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // empty: a release
  std::vector<std::string> build;  // ignored by precedence
  std::string text() const;
};

Result<Version> parse_version(std::string_view text);
// Precedence: build metadata does not count; a pre-release sorts before its release.
std::strong_ordering compare(const Version& a, const Version& b);
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace varnel::appctx
