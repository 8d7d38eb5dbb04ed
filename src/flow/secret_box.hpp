// Protection of secret values at rest for the current user: an authenticated secret-key
// box under a per-user key kept in the data folder (mode 0600), made on first use. The
// key is read on each call; no state is kept, so it may be used from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::flow {

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The protected form, or nullopt when no key can be had (the value is then not stored).
  virtual std::optional<std::string> protect(std::string_view plain) const = 0;
  // The plain value; a value not in protected form is given back unchanged, one that
  // does not open (another key, damaged) gives nullopt.
  virtual std::optional<std::string> unprotect(std::string_view stored) const = 0;
};

class FileKeyProtector final : public SecretProtector {
 public:
  explicit FileKeyProtector(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}
  std::optional<std::string> protect(std::string_view plain) const override;
  std::optional<std::string> unprotect(std::string_view stored) const override;

 private:
  std::optional<std::string> key(bool create) const;
  std::filesystem::path key_file_;
};

// The protector of the current user's key file in the data folder.
FileKeyProtector user_secret_protector();

}  // namespace varnel::flow
