// The IPC command dispatcher: one table from command name to {kind, handler}, shared by
// the loopback bridge, the headless runner and the tests. Each subsystem registers its
// own commands (its commands.cpp). Synchronous handlers run on the main executor when
// one is set (the stand-in for the desktop's main thread), else on the caller's thread;
// asynchronous ones, and synchronous ones that need no main thread, run on the executor
// given at construction. Every body runs with the
// invocation's token as its thread's current token. The dispatcher keeps no
// per-invocation state and takes no lock while a body runs.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "platform/runtime.hpp"

namespace varnel::ipc {

enum class Kind { Sync, Async };

// One call as the transport delivers it.
struct Invocation {
  std::string command;
  json args = json::object();
  bool raw_bytes = false;       // the transport carried bytes instead of a JSON object
  std::string window = "main";  // label of the calling webview
  // The caller's cancellation; the body sees it as Call::token() and current_token().
  platform::CancelToken token = platform::current_token();
  RepeatedKeys repeated_keys{};  // what the transport's text held twice (see Call)
};

// Answers an invocation exactly once: a JSON value, or the error text.
using Reply = std::function<void(Result<ojson>)>;
using Handler = std::function<Result<ojson>(Call&)>;
using Executor = std::function<void(std::function<void()>)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<StateRegistry> state, Executor executor);

  // A name registered twice is a wiring fault: throws std::logic_error, so start-up fails.
  void add(std::string name, Kind kind, Handler handler);
  // Synchronous commands from now on run one at a time on `main`.
  void set_main_executor(std::shared_ptr<platform::SerialExecutor> main) { main_ = std::move(main); }
  void sync(std::string name, Handler h) { add(std::move(name), Kind::Sync, std::move(h)); }
  // A synchronous command whose body needs no main thread (reads of locked state, slow
  // checks): it runs on the asynchronous executor, so a long body on the main executor
  // never delays it. Without a main executor it runs like any synchronous command.
  void sync_off_main(std::string name, Handler h);
  // Like sync_off_main, for a body that mostly waits for the store's writer connection and
  // its commit: it runs on the blocking executor when one is set, so waiting writers never
  // queue behind listings and slow checks, nor take their threads.
  void sync_blocking(std::string name, Handler h);
  void set_blocking_executor(Executor blocking) { blocking_ = std::move(blocking); }
  void async(std::string name, Handler h) { add(std::move(name), Kind::Async, std::move(h)); }

  // False (reply untouched) when the name is not registered, by exact byte equality.
  bool invoke(Invocation inv, Reply reply) const;
  // Invokes and waits for the reply; an unknown name answers "Command {} not found".
  Result<ojson> call(std::string_view name, json args = json::object(), std::string window = "main") const;

  bool has(std::string_view name) const;
  std::optional<Kind> kind(std::string_view name) const;
  std::vector<std::string> names() const;
  StateRegistry& state() const { return *state_; }

 private:
  struct Entry {
    Kind kind;
    Handler handler;
    bool off_main = false;
    bool blocking = false;
  };
  void add_entry(std::string name, Entry e);
  static void run(const Entry& e, const Invocation& inv, const StateRegistry& state, const Reply& reply);
  std::shared_ptr<StateRegistry> state_;
  Executor executor_;
  Executor blocking_;
  std::shared_ptr<platform::SerialExecutor> main_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> table_;
};

std::string not_found_text(std::string_view name);  // "Command {} not found"

}  // namespace varnel::ipc
