/*
 * Passes the dispatcher to each command group; the library group is called apart because it also
 * takes the tool table.
 */
#include "assets/commands.hpp"

#include "assets/commands_documents.hpp"
#include "ipc/command_list.hpp"

#include <utility>

namespace varnel::assets {

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools) {
  register_library_commands(d, std::move(tools));
  ipc::add_each(d, {register_archive_commands, register_explorer_commands, register_document_commands});
}

}  // namespace varnel::assets
