// Registers the companion folder's IPC commands: the task inbox and its messages, the
// link's configuration and session, enrolment, the device websocket, synchronisation,
// uploads, the data grants, rooms, the market, Mossel and checkout. Each body takes the
// DbState lock itself, never across a request.
#pragma once
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ipc/command_list.hpp"

namespace varnel::store {
class DbState;
}

namespace varnel::companion {

void register_commands(ipc::Dispatcher& d);
// The managed DbState of a command's call.
const store::DbState& command_db(ipc::Call& c);
// The areas' own registrations, called by register_commands.
void register_config_commands(ipc::Dispatcher& d);
void register_device_commands(ipc::Dispatcher& d);
void register_sync_commands(ipc::Dispatcher& d);
void register_grant_commands(ipc::Dispatcher& d);
void register_market_commands(ipc::Dispatcher& d);
void register_mossel_commands(ipc::Dispatcher& d);
void register_checkout_commands(ipc::Dispatcher& d);

// A body that is one store call over its record's fields, in order.
template <class P = ipc::NoParams>
ipc::Handler on_db(auto fn) {
  return ipc::with_state<store::DbState, P>(fn);
}

// A relayed reply as the front end takes it: the JSON written compactly as one string.
Result<ojson> as_reply_text(Result<json> r);
Result<ojson> as_text(Result<std::string> r);

}  // namespace varnel::companion
