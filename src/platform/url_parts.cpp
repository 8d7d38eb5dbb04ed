/*
 * Takes an address apart by plain string search and judges addresses by the result. The origin
 * comparison and the address rule both go through the same splitter, so a text it rejects matches
 * no origin and is refused as an address. No state is kept and no name is looked up: loopback is
 * decided from the host's spelling alone.
 */
#include "platform/url_parts.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "core/text.hpp"

namespace varnel::platform {

std::optional<UrlParts> split_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts p;
  p.scheme = ascii_lower(url.substr(0, sep));
  if (p.scheme == "http" || p.scheme == "ws")
    p.port = "80";
  else if (p.scheme == "https" || p.scheme == "wss")
    p.port = "443";
  else
    return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and count as
  // control characters.
  if (std::any_of(rest.begin(), rest.end(), [](char c) { return static_cast<unsigned char>(c) <= ' '; }))
    return std::nullopt;
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view port;
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    p.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    // The first colon ends the host, so an IPv6 literal needs its brackets: a bare "::1" gives an
    // empty host and is refused below.
    auto colon = authority.find(':');
    p.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (p.host.empty()) return std::nullopt;
  if (!port.empty()) {
    // Five digits at most keep std::stoi from overflowing and throwing; 99999 gets through here
    // and fails the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if (std::stoi(std::string(port)) > 65535) return std::nullopt;
    p.port = std::string(port);
  }
  // A fragment is not sent to the server: "?a=1#x" becomes "/?a=1".
  auto hash = tail.find('#');
  tail = tail.substr(0, hash);
  if (tail.empty())
    p.target = "/";
  else if (tail.front() == '?')
    p.target = "/" + std::string(tail);
  else
    p.target = std::string(tail);
  return p;
}

bool is_loopback_host(std::string_view host) {
  if (ascii_iequals(host, "localhost")) return true;
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = split_url(a), y = split_url(b);
  return x && y && x->scheme == y->scheme && ascii_iequals(x->host, y->host) && x->port == y->port;
}

std::optional<std::string_view> address_refusal(std::string_view url, std::string_view secure, std::string_view plain) {
  auto parts = split_url(url);
  if (!parts || (parts->scheme != secure && parts->scheme != plain)) return "not an address of the expected scheme";
  if (parts->scheme == plain && !is_loopback_host(parts->host))
    return "an unencrypted address is taken only for a loopback host";
  return std::nullopt;
}

}  // namespace varnel::platform
