#include "assets/archive.hpp"
#include "assets/commands.hpp"
#include "ipc/dispatcher.hpp"

namespace varnel::assets {

void register_archive_commands(ipc::Dispatcher& d) {
  using ipc::Call;
  using ipc::reply;
  using Str = std::string;
  d.sync_off_main("unzip_archive", [](Call& c) {
    auto zipPath = c.arg<Str>("zipPath");
    auto destDir = c.arg<Str>("destDir");
    return reply(unzip_archive(zipPath, destDir));
  });
  d.sync_off_main("zip_directory", [](Call& c) {
    auto srcDir = c.arg<Str>("srcDir");
    auto destZip = c.opt<Str>("destZip");
    return reply(zip_directory(srcDir, destZip));
  });
}

}  // namespace varnel::assets
