/*
 * Checks a minisign signature over a block of data against a public key, both given as base64 of
 * the whole minisign file. The texts are decoded and split into lines, the binary fields are
 * decoded from those lines and checked for size, and then two Ed25519 checks must pass: one over
 * the data or its hash, one over the signature with its trusted comment. Success is returned only
 * after both.
 */
#include <sodium.h>

#include <string>

#include "app/plugins/plugin_host.hpp"
#include "core/base64.hpp"

namespace varnel::app {
namespace {

constexpr std::string_view kVerifyFailed = "The signature verification failed";

// Line ends inside the text are passed over.
Result<std::string> unbase64(std::string_view b64) {
  std::string text(b64);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  auto out = base64_decode(text);
  if (!out) return fail("Invalid encoding in minisign data");
  return out;
}

// The views point into the caller's text, which must outlive them. A final line end adds no empty
// line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto nl = s.find('\n');
    auto line = s.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Status verify_minisign(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data) {
  if (sodium_init() < 0) return fail("cannot initialise the signature library");
  VR_TRY(key_file, unbase64(pubkey_b64));
  VR_TRY(sig_file, unbase64(signature_b64));
  auto kl = lines(key_file);
  auto sl = lines(sig_file);
  if (kl.size() < 2 || sl.size() < 4 || !sl[2].starts_with("trusted comment: "))
    return fail("Invalid encoding in minisign data");
  VR_TRY(key, unbase64(kl[1]));
  VR_TRY(sig, unbase64(sl[1]));
  VR_TRY(global, unbase64(sl[3]));
  // The sizes make the fixed offsets below valid: a key is 2 bytes of algorithm, 8 of key id and
  // 32 of key (42), a signature 2 + 8 + 64 (74).
  if (key.size() != 42 || key.substr(0, 2) != "Ed" || sig.size() != 74 || global.size() != 64)
    return fail("Invalid encoding in minisign data");
  // Differing key ids mean another key made the signature, so it fails before any cryptography.
  if (sig.substr(2, 8) != key.substr(2, 8)) return fail(std::string(kVerifyFailed));
  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* raw = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  std::string alg = sig.substr(0, 2);
  std::string signed_bytes;
  // "ED" signs the 64-byte BLAKE2b hash of the data, "Ed" the data itself; the key is marked "Ed"
  // in both cases.
  if (alg == "ED") {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    signed_bytes.assign(reinterpret_cast<const char*>(h), sizeof h);
  } else if (alg == "Ed") {
    signed_bytes.assign(data);
  } else {
    return fail("Invalid encoding in minisign data");
  }
  if (crypto_sign_verify_detached(raw, reinterpret_cast<const unsigned char*>(signed_bytes.data()), signed_bytes.size(),
                                  pk) != 0)
    return fail(std::string(kVerifyFailed));
  // The trusted comment is signed together with the signature.
  std::string trusted = std::string(sig.substr(10, 64)) + std::string(sl[2].substr(17));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(trusted.data()), trusted.size(), pk) != 0)
    return fail(std::string(kVerifyFailed));
  return {};
}

}  // namespace varnel::app
