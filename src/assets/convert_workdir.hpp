// A fresh private folder for one conversion's files (LibreOffice's profile, its output),
// removed with everything in it when the value goes. Move-only; one owner.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace varnel::assets {

class WorkDir {
 public:
  static Result<WorkDir> make(std::string_view prefix);
  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&&) = delete;
  ~WorkDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace varnel::assets
