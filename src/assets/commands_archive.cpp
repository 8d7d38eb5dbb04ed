/*
 * Exposes extraction and packing as two IPC commands. Each handler unpacks its named parameters,
 * calls the archive function and wraps its result in a reply.
 */
#include "assets/archive.hpp"
#include "assets/commands.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::assets {

namespace {
using UnzipParams = ipc::common::Two<"zipPath", std::string, "destDir", std::string>;
using ZipParams = ipc::common::Two<"srcDir", std::string, "destZip", std::optional<std::string>>;
}  // namespace

void register_archive_commands(ipc::Dispatcher& d) {
  using ipc::Call;
  using ipc::reply;
  d.sync_off_main("unzip_archive", [](Call& c) {
    auto [zip_path, dest_dir] = c.params<UnzipParams>();
    // No limits are passed, so the ExtractLimits defaults hold, such as 8 GiB in all.
    return reply(unzip_archive(zip_path, dest_dir));
  });
  d.sync_off_main("zip_directory", [](Call& c) {
    auto [src_dir, dest_zip] = c.params<ZipParams>();
    return reply(zip_directory(src_dir, dest_zip));
  });
}

}  // namespace varnel::assets
