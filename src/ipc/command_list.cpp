/*
 * Registers a table's rows one by one through the dispatcher call its Runs value selects; a
 * repeated name throws midway, with the earlier rows already registered.
 */
#include "ipc/command_list.hpp"

namespace varnel::ipc {

void add_commands(Dispatcher& d, Runs runs, std::initializer_list<Command> table) {
  for (const auto& row : table) {
    // Dispatcher takes an owned string, while the row holds only a view.
    std::string name(row.name);
    switch (runs) {
      case Runs::Main:
        d.sync(std::move(name), row.body);
        break;
      case Runs::OffMain:
        d.sync_off_main(std::move(name), row.body);
        break;
      case Runs::Blocking:
        d.sync_blocking(std::move(name), row.body);
        break;
      case Runs::Task:
        d.async(std::move(name), row.body);
        break;
    }
  }
}

void add_each(Dispatcher& d, std::initializer_list<void (*)(Dispatcher&)> registrations) {
  for (auto add : registrations) add(d);
}

}  // namespace varnel::ipc
