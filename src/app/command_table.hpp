// The IPC command table: every command name the dispatcher answers, how it runs and the
// subsystem whose body answers it; the one declaration the registrations are checked
// against at start-up. Constant data; safe to read from any thread.
#pragma once
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "ipc/dispatcher.hpp"

namespace varnel::app {

enum class CommandKind {
  Sync,     // decoded by the command's own wrapper, run on the calling thread
  Decoded,  // decoded by the dispatcher itself, run on the calling thread
  Async,    // run as a task on the runtime
};

struct CommandEntry {
  constexpr CommandEntry(std::string_view n, CommandKind k, int o, bool l = false)
      : name(n), kind(k), owner(o), later(l) {}
  std::string_view name;
  CommandKind kind;
  int owner;   // subsystem number
  bool later;  // no folder answers it yet: its subsystem comes with later work
};

std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);  // exact, case-sensitive
ipc::Kind dispatch_kind(CommandKind k);

// The dispatcher's registrations against the table: each registered command is in the
// table, not marked for later, with the table's kind; each other table command is
// registered. The error lists every difference, one line each, in name order.
Status check_registrations(const ipc::Dispatcher& d);

}  // namespace varnel::app
