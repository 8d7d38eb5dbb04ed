/*
 * Seals values with libsodium's secretbox and turns the result into prefixed base64 text. protect
 * may create the key file, while unprotect only reads it, because a new key could not open an old
 * box. Both depend on one layout inside the base64: nonce, then MAC, then ciphertext.
 */
#include "flow/secret_box.hpp"

#include <sodium.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base64.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace varnel::flow {

namespace {

constexpr std::string_view kPrefix = "vrsb1:";

std::string to_b64(const unsigned char* p, std::size_t n) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::optional<std::string> from_b64(std::string_view s) {
  auto bytes = base64_decode(s);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::mutex& key_creation() {
  static std::mutex m;
  return m;
}

}  // namespace

FileKeyProtector user_secret_protector() { return FileKeyProtector(platform::data_dir() / "secret.key"); }

std::optional<std::string> FileKeyProtector::key(bool create) const {
  // Repeated calls are fine: sodium_init gives 1 when already set up, and only a negative result
  // is a failure.
  if (sodium_init() < 0) return std::nullopt;
  auto read = [&]() -> std::optional<std::string> {
    std::ifstream in(key_file_, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto k = std::move(ss).str();
    // A file of any other length counts as having no key.
    if (k.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    return k;
  };
  if (auto k = read()) return k;
  if (!create) return std::nullopt;
  std::lock_guard lk(key_creation());
  // Two threads can both miss the first read. The second to get the lock must take the key just
  // written, or it would replace it and leave the other's box unopenable.
  if (auto k = read()) return k;
  std::string k(crypto_secretbox_KEYBYTES, '\0');
  crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(k.data()));
  platform::ensure_private_dir(key_file_.parent_path());
  // The key is handed out only once it is on disk; a value sealed under an unsaved key could not
  // be opened later.
  if (!platform::write_file_atomic(key_file_, k,
                                   std::filesystem::perms::owner_read | std::filesystem::perms::owner_write))
    return std::nullopt;
  return k;
}

std::optional<std::string> FileKeyProtector::protect(std::string_view plain) const {
  auto k = key(true);
  if (!k) return std::nullopt;
  // With a 24-byte nonce and a 16-byte MAC, a 5-byte value makes a 45-byte box.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  // A nonce must not repeat under one key. Being fresh each time, it also makes equal values give
  // different stored texts, so those cannot be compared.
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, reinterpret_cast<const unsigned char*>(k->data()));
  return std::string(kPrefix) + to_b64(out, box.size());
}

std::optional<std::string> FileKeyProtector::unprotect(std::string_view stored) const {
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  auto box = from_b64(stored.substr(kPrefix.size()));
  auto k = key(false);
  // The length check keeps the subtraction below from wrapping; an empty value's box, 40 bytes,
  // just passes.
  if (!box || !k || box->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 box->size() - crypto_secretbox_NONCEBYTES, in,
                                 reinterpret_cast<const unsigned char*>(k->data())) != 0)
    return std::nullopt;
  return plain;
}

}  // namespace varnel::flow
