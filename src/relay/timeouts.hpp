// Every wait of the relay in one value, so tests run the same code on a shorter clock.
// The relay service holds the process's figures (the defaults).
#pragma once
#include <chrono>
#include <cstddef>

namespace varnel::relay {

struct Timeouts {
  using ms = std::chrono::milliseconds;
  ms backoff_first{2000};           // first wait after a failed attempt
  ms backoff_max{60000};            // the doubling stops here
  ms ping_idle{30000};              // a ping after this long with nothing in or out
  ms bind_window{120000};           // how long a binding window stays open
  ms coalesce{500};                 // a snapshot this long after the first event of a burst
  ms limit{8000};                   // an account check, a preview
  ms lock_retry{5000};              // a poisoned database lock is tried again after this
  ms quick_close{1000};             // a connection that ends sooner than this counts as a quick close
  ms connect{30000};                // TCP, TLS and the upgrade together
  ms write{10000};                  // a send or ping that moves no byte for this long
  ms second{1000};                  // what the log calls a second
  ms walk{5000};                    // a snapshot's walk of its task folders, all together
  std::size_t walk_entries{50000};  // files a snapshot lists, all task folders together

  // Every duration times `f` (0 < f ≤ 1), the logged seconds included.
  Timeouts scaled(double f) const {
    auto s = [f](ms d) { return ms(static_cast<ms::rep>(static_cast<double>(d.count()) * f + 0.5)); };
    Timeouts t;
    t.backoff_first = s(backoff_first);
    t.backoff_max = s(backoff_max);
    t.ping_idle = s(ping_idle);
    t.bind_window = s(bind_window);
    t.coalesce = s(coalesce);
    t.limit = s(limit);
    t.lock_retry = s(lock_retry);
    t.quick_close = s(quick_close);
    t.connect = s(connect);
    t.write = s(write);
    t.second = s(second);
    t.walk = s(walk);
    t.walk_entries = walk_entries;
    return t;
  }
};

}  // namespace varnel::relay
