// An office package (docx, pptx, xlsx, xlsb, ods): a ZIP archive opened from a path, read
// entry by entry by name. Owns the open archive; one thread at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varnel::assets {

class Package {
 public:
  // The system's text when the file cannot be opened, the ZIP reader's when it is no
  // archive.
  static Result<Package> open(const std::string& path);
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  const std::vector<std::string>& names() const;
  std::uint64_t file_size() const;
  bool has(std::string_view name) const;
  // The entry's bytes; the ZIP reader's text for a missing, damaged or unsupported entry.
  Result<std::string> read(std::string_view name) const;
  // At most `cap` bytes of the entry; a larger one fails with `too_large`.
  Result<std::string> read(std::string_view name, std::size_t cap, std::string_view too_large) const;
  // The entry's bytes a chunk at a time, as they inflate; an error of the sink ends it.
  Status stream(std::string_view name, const std::function<Status(std::string_view)>& sink) const;

  struct Impl;

 private:
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::assets
