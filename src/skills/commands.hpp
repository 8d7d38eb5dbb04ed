// Registers the skills folder's IPC commands: skills and their binding to agents, the
// tool catalogue and custom tools (rows the store keeps). The bodies run off the main
// executor: each takes the DbState lock itself, and a catalogue check or an install must
// not hold every other command behind it.
#pragma once

namespace varnel::ipc {
class Dispatcher;
}

namespace varnel::skills {

void register_commands(ipc::Dispatcher& d);

}  // namespace varnel::skills
