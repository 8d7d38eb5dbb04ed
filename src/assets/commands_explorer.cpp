/*
 * Registers the file explorer's commands on the dispatcher, each through `d.async`. A handler
 * unpacks typed parameters from the Call, passes them to the asset function of the same name and
 * wraps its result with `reply`. Commands on a single path share PathParams; renaming and copying
 * have two-string records of their own.
 */
#include "assets/commands.hpp"
#include "assets/explorer.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/params.hpp"

namespace varnel::assets {

namespace {
using RenameParams = ipc::common::Two<"oldPath", std::string, "newPath", std::string>;
using CopyParams = ipc::common::Two<"src", std::string, "dest", std::string>;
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
  // The binding follows the field order of RenameParams, old path first. Both are strings, so a
  // swap would still compile and rename the wrong way round.
  d.async("rename_entry", [](Call& c) {
    auto [old_path, new_path] = c.params<RenameParams>();
    return reply(rename_entry(old_path, new_path));
  });
  d.async("delete_entry", [](Call& c) { return reply(delete_entry(c.params<PathParams>().value)); });
  // Bound by position as well: source first, then destination.
  d.async("copy_file", [](Call& c) {
    auto [src, dest] = c.params<CopyParams>();
    return reply(copy_file(src, dest));
  });
}

}  // namespace varnel::assets
