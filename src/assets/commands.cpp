#include "assets/commands.hpp"

#include "assets/commands_documents.hpp"
#include "ipc/command_list.hpp"

namespace varnel::assets {

void register_commands(ipc::Dispatcher& d) {
  ipc::add_each(d, {register_library_commands, register_archive_commands, register_explorer_commands,
                    register_document_commands});
}

}  // namespace varnel::assets
