/*
 * Creates a conversion's temporary folder and deletes it when the owning WorkDir is destroyed.
 */
#include "assets/convert_workdir.hpp"

#include "platform/temp_dir.hpp"

namespace varnel::assets {

Result<WorkDir> WorkDir::make(std::string_view prefix) {
  VR_TRY(p, platform::make_private_temp_dir(prefix));
  return WorkDir(std::move(p));
}

WorkDir::~WorkDir() {
  // An empty path marks a moved-from value, whose folder now belongs to another WorkDir.
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace varnel::assets
