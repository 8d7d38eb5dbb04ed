#include "assets/commands.hpp"
#include "assets/explorer.hpp"
#include "ipc/dispatcher.hpp"

namespace varnel::assets {

void register_explorer_commands(ipc::Dispatcher& d) {
  using ipc::Call;
  using ipc::reply;
  using Str = std::string;
  d.async("read_dir", [](Call& c) { return reply(Result<std::vector<FileEntry>>(read_dir(c.arg<Str>("path")))); });
  d.async("read_file_base64", [](Call& c) { return reply(read_file_base64(c.arg<Str>("path"))); });
  d.async("read_file_raw_base64", [](Call& c) { return reply(read_file_raw_base64(c.arg<Str>("path"))); });
  d.async("create_file", [](Call& c) { return reply(create_file(c.arg<Str>("path"))); });
  d.async("create_directory", [](Call& c) { return reply(create_directory(c.arg<Str>("path"))); });
  d.async("rename_entry", [](Call& c) {
    auto oldPath = c.arg<Str>("oldPath");
    auto newPath = c.arg<Str>("newPath");
    return reply(rename_entry(oldPath, newPath));
  });
  d.async("delete_entry", [](Call& c) { return reply(delete_entry(c.arg<Str>("path"))); });
  d.async("copy_file", [](Call& c) {
    auto src = c.arg<Str>("src");
    auto dest = c.arg<Str>("dest");
    return reply(copy_file(src, dest));
  });
}

}  // namespace varnel::assets
