#include "assets/archive.hpp"
#include "assets/commands.hpp"
#include "ipc/dispatcher.hpp"

namespace varnel::assets {

namespace {
struct UnzipParams {
  std::string zip_path, dest_dir;
};
VARNEL_RECORD(UnzipParams, field("zipPath", &T::zip_path), field("destDir", &T::dest_dir))
struct ZipParams {
  std::string src_dir;
  std::optional<std::string> dest_zip;
};
VARNEL_RECORD(ZipParams, field("srcDir", &T::src_dir), field("destZip", &T::dest_zip))
}  // namespace

void register_archive_commands(ipc::Dispatcher& d) {
  using ipc::Call;
  using ipc::reply;
  d.sync_off_main("unzip_archive", [](Call& c) {
    auto p = c.params<UnzipParams>();
    return reply(unzip_archive(p.zip_path, p.dest_dir));
  });
  d.sync_off_main("zip_directory", [](Call& c) {
    auto p = c.params<ZipParams>();
    return reply(zip_directory(p.src_dir, p.dest_zip));
  });
}

}  // namespace varnel::assets
