#include "ipc/dispatcher.hpp"

#include <fmt/format.h>

#include <future>
#include <stdexcept>

#include "core/json_text.hpp"

namespace varnel::ipc {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

// Lets go of a call's arguments child by child. The library destroys a long array or
// object by first moving its children onto a stack of their own: for a long flat array
// that is a second array as long as the first. Nesting past a few levels is left to it.
void release_args(json& v, int depth = 0) {
  if (depth < 16 && v.is_array()) {
    auto& a = v.get_ref<json::array_t&>();
    for (auto& e : a)
      if (e.is_structured()) release_args(e, depth + 1);
    json::array_t().swap(a);
  } else if (depth < 16 && v.is_object()) {
    auto& o = v.get_ref<json::object_t&>();
    for (auto& [k, e] : o)
      if (e.is_structured()) release_args(e, depth + 1);
    json::object_t().swap(o);
  }
  v = nullptr;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<StateRegistry> state, Executor executor)
    : state_(std::move(state)), executor_(std::move(executor)) {}

void Dispatcher::add(std::string name, Kind kind, Handler handler) {
  add_entry(std::move(name), Entry{kind, std::move(handler)});
}

void Dispatcher::sync_off_main(std::string name, Handler h) {
  add_entry(std::move(name), Entry{Kind::Sync, std::move(h), true});
}

void Dispatcher::sync_blocking(std::string name, Handler h) {
  add_entry(std::move(name), Entry{Kind::Sync, std::move(h), true, true});
}

void Dispatcher::add_entry(std::string name, Entry e) {
  if (table_.contains(name)) throw std::logic_error(fmt::format("Command {} registered twice", name));
  table_.emplace(std::move(name), std::make_shared<const Entry>(std::move(e)));
}

void Dispatcher::run(const Entry& e, const Invocation& inv, const StateRegistry& state, const Reply& reply) {
  Result<ojson> out;
  platform::CurrentTokenGuard guard(inv.token);
  try {
    Call call(inv.command, inv.args, inv.raw_bytes, inv.window, state, inv.token, &inv.repeated_keys);
    out = e.handler(call);
    // A value the writer cannot write (invalid UTF-8 text) fails here, not at the transport.
    if (out && !json_text::raw_text(*out)) (void)out->dump();
  } catch (const std::exception& ex) {
    out = fail(ex.what());
  } catch (...) {
    // Anything else thrown by a body must not end the process on a worker thread.
    out = fail("Command failed");
  }
  reply(std::move(out));
}

bool Dispatcher::invoke(Invocation inv, Reply reply) const {
  auto it = table_.find(inv.command);
  if (it == table_.end()) return false;
  const auto& e = it->second;
  if (e->kind == Kind::Sync && (!e->off_main || !main_)) {
    if (main_ && !main_->on_this_thread())
      main_->run_or_post([e, inv = std::move(inv), st = state_, reply = std::move(reply)]() mutable {
        run(*e, inv, *st, reply);
        release_args(inv.args);
      });
    else {
      run(*e, inv, *state_, reply);
      release_args(inv.args);
    }
  } else {
    // The task keeps the entry and the state alive on its own. Submitted under the
    // invocation's token, so a pool executor carries it to the job.
    platform::CurrentTokenGuard submitter(inv.token);
    const Executor& lane = e->blocking && blocking_ ? blocking_ : executor_;
    lane([e, inv = std::move(inv), st = state_, reply = std::move(reply)]() mutable {
      // Cancelled by the caller or by whatever runs the job (the pool at shutdown).
      auto token = inv.token.child();
      auto by_runner = platform::current_token().on_cancel([token] { token.cancel(); });
      inv.token = token;
      run(*e, inv, *st, reply);
      release_args(inv.args);
    });
  }
  return true;
}

Result<ojson> Dispatcher::call(std::string_view name, json args, std::string window) const {
  auto promise = std::make_shared<std::promise<Result<ojson>>>();
  auto fut = promise->get_future();
  Invocation inv{std::string(name), std::move(args), false, std::move(window)};
  if (!invoke(std::move(inv), [promise](Result<ojson> r) { promise->set_value(std::move(r)); }))
    return fail(not_found_text(name));
  auto r = fut.get();
  if (r) *r = json_text::materialised(std::move(*r));
  return r;
}

bool Dispatcher::has(std::string_view name) const { return table_.contains(std::string(name)); }

std::optional<Kind> Dispatcher::kind(std::string_view name) const {
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return std::nullopt;
  return it->second->kind;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [k, _] : table_) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace varnel::ipc
