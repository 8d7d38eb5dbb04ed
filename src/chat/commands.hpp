// Registers the chat folder's IPC commands: conversations and their messages, the user's
// memories and the organisation messages with their contacts (rows the store keeps),
// the chat turn and the mascot's quick answer. The bodies run off the main executor;
// each takes the DbState lock itself.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::chat {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::chat
