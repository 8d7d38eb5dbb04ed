#include "assets/commands.hpp"

#include "assets/commands_documents.hpp"

#include <utility>

namespace varnel::assets {

void register_commands(ipc::Dispatcher& d, std::shared_ptr<const protocol::ToolTable> tools) {
  register_library_commands(d, std::move(tools));
  register_archive_commands(d);
  register_explorer_commands(d);
  register_document_commands(d);
}

}  // namespace varnel::assets
