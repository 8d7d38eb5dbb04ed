// The IPC command table: every command name the dispatcher answers, how it runs and the
// subsystem whose body answers it. Constant data; safe to read from any thread.
#pragma once
#include <span>
#include <string_view>

#include "ipc/dispatcher.hpp"

namespace varnel::app {

enum class CommandKind {
  Sync,     // decoded by the command's own wrapper, run on the calling thread
  Decoded,  // decoded by the dispatcher itself, run on the calling thread
  Async,    // run as a task on the runtime
};

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  int owner;  // subsystem number
};

std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);  // exact, case-sensitive
ipc::Kind dispatch_kind(CommandKind k);

}  // namespace varnel::app
