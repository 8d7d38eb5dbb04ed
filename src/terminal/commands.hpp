#pragma once
namespace varnel::ipc {
class Dispatcher;
}
namespace varnel::terminal {
// pty_* and the run profile commands; they read PtyManager, RunManager, AssetState and
// the event bus from the dispatcher's state.
void register_commands(ipc::Dispatcher& d);
}  // namespace varnel::terminal
