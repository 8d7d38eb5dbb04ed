#include "assets/commands.hpp"

#include "assets/commands_documents.hpp"

namespace varnel::assets {

void register_commands(ipc::Dispatcher& d) {
  register_library_commands(d);
  register_archive_commands(d);
  register_explorer_commands(d);
  register_document_commands(d);
}

}  // namespace varnel::assets
