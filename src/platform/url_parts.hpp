// The parts of an absolute http(s) or ws(s) address that a client connects by: scheme,
// host, port and request target. Only what a connection needs; no normalisation.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace varnel::platform {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without the brackets of an IPv6 literal
  std::string port;    // the scheme's default when none is written
  std::string target;  // path and query, "/" at least
};

// nullopt for a text that is not "scheme://host[:port][/…]" with a known scheme
// (http, https, ws, wss), or that holds user information or white space.
std::optional<UrlParts> split_url(std::string_view url);

// 127.0.0.0/8, ::1 and "localhost" (any case).
bool is_loopback_host(std::string_view host);

// Scheme, host (any case) and port alike; a text that does not split is no one's origin.
bool same_origin(std::string_view a, std::string_view b);

// The rule for a service's address: `secure` scheme, or `plain` for a loopback host only,
// so no credential crosses a network unencrypted. nullopt when the address keeps it,
// else why not.
std::optional<std::string_view> address_refusal(std::string_view url, std::string_view secure, std::string_view plain);

}  // namespace varnel::platform
