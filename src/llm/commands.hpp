// Registers the LLM client's IPC commands: the key pool and model settings (rows the
// store keeps), a task's preferred key, the chat-model readiness check, the key test and
// the local model server detection.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::llm {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::llm
