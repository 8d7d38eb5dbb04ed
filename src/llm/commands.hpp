// Registers the LLM client's IPC commands: the chat-model readiness check, the key test
// and the local model server detection. The key-pool and model-setting rows are edited
// through the store's own commands.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::llm {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::llm
