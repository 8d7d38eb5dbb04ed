// EmbeddedAssetTable: the front end compiled into the executable. Files stay brotli-
// compressed in constant data and are decompressed at each lookup; the table also holds
// the script hashes the shell adds to a served page's policy. Read-only after start-up,
// shared by every thread that serves a page.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnel::appctx {

struct EmbeddedFile {
  std::string_view path;  // leading "/", "/" between folders
  std::span<const std::uint8_t> compressed;
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable(std::vector<EmbeddedFile> files, std::vector<std::string> common_hashes,
                     std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

  // The decompressed file; nothing for an unknown path or a stream that fails to decode.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const EmbeddedFile> iterate() const { return files_; }
  // The common hashes followed by the page's own.
  std::vector<std::string> script_hashes(std::string_view page) const;

 private:
  std::vector<EmbeddedFile> files_;
  std::unordered_map<std::string_view, std::size_t> index_;
  std::vector<std::string> common_;
  std::map<std::string, std::vector<std::string>, std::less<>> pages_;
};

// "'sha256-<base64 digest>'", the policy's form of a script hash.
std::string script_hash(std::string_view script);
// The policy served with a page: the page's script hashes join the script sources.
std::string page_security_policy(std::string_view csp, const std::vector<std::string>& script_hashes);
// Brotli-decodes a whole stream; nothing when it is not a complete valid stream.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> data);

// Inline scripts every page runs in this shell (the IPC and event bootstraps).
std::span<const std::string_view> shell_inline_scripts();

// The descriptor made from the front-end files present at build time.
EmbeddedAssetTable frontend_descriptor();

}  // namespace varnel::appctx
