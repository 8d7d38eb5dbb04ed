#pragma once
namespace varnel::ipc {
class Dispatcher;
}
namespace varnel::browser {
// The tab commands, report_inspect and browser_inspect; they read the Browser from the
// dispatcher's state.
void register_commands(ipc::Dispatcher& d);
}  // namespace varnel::browser
