/*
 * Parses, prints and orders semantic versions. parse_version peels the build and pre-release parts
 * off the end before it reads the three numbers, and any malformed piece fails with the whole
 * input quoted. compare relies on what parsing guarantees, notably that numeric pre-release
 * identifiers have no leading zeros.
 */
#include "appctx/version.hpp"

#include <fmt/format.h>

#include <charconv>

namespace varnel::appctx {
namespace {

bool numeric(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

Result<std::uint64_t> number(std::string_view s, std::string_view whole) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars reports overflow past 64 bits through ec. A lone `0` passes but `01` does not.
  if (!numeric(s) || ec != std::errc{} || p != s.data() + s.size() || (s.size() > 1 && s[0] == '0'))
    return fail(fmt::format("invalid version `{}`", whole));
  return v;
}

Result<std::vector<std::string>> identifiers(std::string_view s, std::string_view whole, bool pre) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    auto id = s.substr(0, dot);
    if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                          std::string_view::npos)
      return fail(fmt::format("invalid version `{}`", whole));
    // The leading-zero rule covers pre-release identifiers only: `1.0.0-01` fails and `1.0.0+01`
    // parses.
    if (pre && numeric(id) && id.size() > 1 && id[0] == '0') return fail(fmt::format("invalid version `{}`", whole));
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    // After a trailing dot s is empty, so the next round rejects it as an empty identifier.
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  // Build metadata comes off first because it may contain a dash: `1.0.0+a-b` has no pre-release
  // part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    VR_TRY(b, identifiers(core.substr(plus + 1), text, false));
    v.build = std::move(b);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    VR_TRY(p, identifiers(core.substr(dash + 1), text, true));
    v.pre = std::move(p);
    core = core.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail(fmt::format("invalid version `{}`", text));
    VR_TRY(n, number(core.substr(0, dot), text));
    *parts[i] = n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  return v;
}

std::string Version::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + fmt::format("{}", fmt::join(pre, "."));
  if (!build.empty()) s += "+" + fmt::format("{}", fmt::join(build, "."));
  return s;
}

// Build metadata takes no part, so `1.0.0+a` and `1.0.0+b` compare equal.
std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // An empty pre-release list ranks higher: `1.0.0` is greater than `1.0.0-rc`.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto &x = a.pre[i], &y = b.pre[i];
    bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Without leading zeros the longer number is the larger, so `9` sorts before `10` and no
      // length can overflow.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (nx != ny) {
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list is greater: `alpha` comes before `alpha.1`.
  return a.pre.size() <=> b.pre.size();
}

}  // namespace varnel::appctx
