// Registers the document text, conversion and preview commands (parse_*, convert_*,
// quicklook_preview, export_slides_as_images); called from the folder's register_commands.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::assets {

void register_document_commands(ipc::Dispatcher& d);

}  // namespace varnel::assets
