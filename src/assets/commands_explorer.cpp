#include "assets/commands.hpp"
#include "assets/explorer.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::assets {

namespace {
struct RenameParams {
  std::string old_path, new_path;
};
VARNEL_RECORD(RenameParams, field("oldPath", &T::old_path), field("newPath", &T::new_path))
struct CopyParams {
  std::string src, dest;
};
VARNEL_RECORD(CopyParams, field("src", &T::src), field("dest", &T::dest))
}  // namespace

void register_explorer_commands(ipc::Dispatcher& d) {
  using ipc::Call;
  using ipc::reply;
  using ipc::common::PathParams;
  d.async("read_dir",
          [](Call& c) { return reply(Result<std::vector<FileEntry>>(read_dir(c.params<PathParams>().value))); });
  d.async("read_file_base64", [](Call& c) { return reply(read_file_base64(c.params<PathParams>().value)); });
  d.async("read_file_raw_base64", [](Call& c) { return reply(read_file_raw_base64(c.params<PathParams>().value)); });
  d.async("create_file", [](Call& c) { return reply(create_file(c.params<PathParams>().value)); });
  d.async("create_directory", [](Call& c) { return reply(create_directory(c.params<PathParams>().value)); });
  d.async("rename_entry", [](Call& c) {
    auto p = c.params<RenameParams>();
    return reply(rename_entry(p.old_path, p.new_path));
  });
  d.async("delete_entry", [](Call& c) { return reply(delete_entry(c.params<PathParams>().value)); });
  d.async("copy_file", [](Call& c) {
    auto p = c.params<CopyParams>();
    return reply(copy_file(p.src, p.dest));
  });
}

}  // namespace varnel::assets
