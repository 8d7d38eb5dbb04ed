// Running children to their end with captured output, and long-lived children.
#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "core/log.hpp"
#include "platform/process_launch.hpp"

namespace varnel::platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 64 * 1024;
// Reads per wake-up, so a flooding child cannot hold the loop away from its deadline.
constexpr int kReadsPerWake = 16;

// Rounds up, so 0.4 ms left gives 1 and not 0, which would make poll return at once and spin until
// the deadline. A longer wait than an int can hold is clamped, and the caller's loop simply polls
// again.
int ms_until(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// One captured stream: keeps the first `cap` bytes and reads on past them, discarding,
// so the child never blocks on a full pipe.
struct Capture {
  UniqueFd fd;
  std::string* text;
  std::size_t cap;
  bool* truncated;

  // Needs a non-blocking descriptor: it reads until the pipe is empty, the stream ends or 16 reads
  // are done, at most 1 MiB per call. A closed `fd` makes it do nothing, so it can be called again
  // after the end of the stream.
  void drain() {
    char buf[kChunk];
    for (int i = 0; fd && i < kReadsPerWake; ++i) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        // With a cap of 10, 8 bytes kept and 5 just read, room is 2: two bytes are appended, three
        // are dropped and the stream is marked truncated.
        std::size_t room = cap > text->size() ? cap - text->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        fd.reset();  // end of stream (or a read error, which ends it as well)
      }
    }
  }
};

}  // namespace

// Starts the command and runs one poll loop that feeds its input, captures both outputs and
// watches for exit, cancellation and the time limit. Cancellation and timeout are reported as
// flags in the result, with the output gathered so far; an error result comes only from a failed
// launch.
Result<RunResult> run_process(const Command& cmd, const RunOptions& o) {
  // What a run leaves behind on purpose is marked, so a terminal's end never takes it for an escaped job.
  Command marked;
  if (o.leave_descendants) {
    // The caller's command is const, so it is copied, and only when the mark has to be added to
    // its environment.
    marked = cmd;
    const std::string& m = detail::left_mark();
    marked.env.emplace_back(m.substr(0, m.find('=')), m.substr(m.find('=') + 1));
  }
  VR_TRY(l, detail::launch(o.leave_descendants ? marked : cmd, o.stdin_text ? Stdio::pipe : Stdio::null, Stdio::pipe,
                           Stdio::pipe));
  RunResult r;
  r.pid = l.pid;
  Capture out{std::move(l.out), &r.stdout_text, o.stdout_cap, &r.stdout_truncated};
  Capture err{std::move(l.err), &r.stderr_text, o.stderr_cap, &r.stderr_truncated};
  detail::set_nonblocking(out.fd.get());
  detail::set_nonblocking(err.fd.get());
  UniqueFd in = std::move(l.in);
  std::string_view pending = o.stdin_text ? std::string_view(*o.stdin_text) : std::string_view();
  // With nothing to write, the pipe is closed at once so that the child reads end of file instead
  // of waiting.
  if (in && pending.empty()) in.reset();
  if (in) detail::set_nonblocking(in.get());

  detail::WakeFd wake(o.token);
  std::optional<Clock::time_point> limit_at;
  if (o.time_limit) limit_at = deadline_after(*o.time_limit);
  const int pidfd = l.pidfd.get();
  bool exited = false;
  Clock::time_point drain_until{};

  for (;;) {
    // Until the exit is seen, cancellation is tested before the time limit. Afterwards neither
    // counts, and the loop only waits for both streams to end or the drain time to pass.
    if (!exited) {
      if (o.token.cancelled()) {
        r.cancelled = true;
        break;
      }
      if (limit_at && Clock::now() >= *limit_at) {
        r.timed_out = true;
        break;
      }
    } else if ((!out.fd && !err.fd) || Clock::now() >= drain_until) {
      break;
    }

    pollfd fds[5];
    int nfds = 0;
    auto add = [&](int fd, short events) {
      // The slot is filled before the descriptor is tested; a negative one does not advance the
      // count, so the next call overwrites it. The five slots match the five possible calls below.
      fds[nfds] = {fd, events, 0};
      return fd >= 0 ? nfds++ : -1;
    };
    int i_out = add(out.fd.get(), POLLIN);
    int i_err = add(err.fd.get(), POLLIN);
    int i_in = add(in.get(), POLLOUT);
    int i_pid = exited ? -1 : add(pidfd, POLLIN);
    if (!exited) add(wake.get(), POLLIN);

    int timeout = -1;
    if (exited)
      timeout = ms_until(drain_until);
    else if (limit_at)
      timeout = ms_until(*limit_at);
    // Without a pidfd no event announces the exit, so the wait is cut into short steps and
    // has_exited is asked after each. The minimum of 1 ms keeps a zero setting from turning this
    // into a busy loop.
    if (!exited && pidfd < 0) {
      int step = static_cast<int>(std::max<long>(1, o.timeouts.fallback_poll.count()));
      timeout = timeout < 0 ? step : std::min(timeout, step);
    }
    if (::poll(fds, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) {
      log::error("[VR-Process] poll failed: {}", detail::os_error(errno));
      r.cancelled = true;  // stop the child rather than leave it running unwatched
      break;
    }

    if (i_out >= 0 && fds[i_out].revents) out.drain();
    if (i_err >= 0 && fds[i_err].revents) err.drain();
    if (i_in >= 0 && fds[i_in].revents) {
      // An error or hang-up without POLLOUT makes no write, so errno is stale then; that is why
      // the retry test below looks at POLLOUT again. A full pipe is retried on a later wake-up.
      ssize_t n =
          (fds[i_in].revents & POLLOUT) ? detail::write_nosigpipe(in.get(), pending.data(), pending.size()) : -1;
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      bool retry = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (fds[i_in].revents & POLLOUT);
      if (pending.empty() || (n < 0 && !retry)) in.reset();  // the child stopped reading: its choice
    }
    bool gone = i_pid >= 0 ? fds[i_pid].revents != 0 : (!exited && pidfd < 0 && detail::has_exited(r.pid));
    if (gone) {
      // The exit of the child need not end the streams, since a descendant may still hold the
      // write ends. Reading therefore goes on for at most the exit_drain time.
      exited = true;
      in.reset();
      out.drain();
      err.drain();
      drain_until = deadline_after(o.timeouts.exit_drain);
    }
  }

  in.reset();
  // Must come before the reaping below: while the leader is unreaped its pid cannot be reused, so
  // signals to the group cannot reach an unrelated process.
  if (r.cancelled || r.timed_out) detail::terminate_group(r.pid, pidfd, o.timeouts);
  // What is already in the pipes is part of the output, partial or not.
  out.drain();
  err.drain();
  // A run leaves nothing behind: what the program left running in its group goes with it.
  detail::end_group(r.pid, !o.leave_descendants);
  r.status = detail::reap(r.pid);
  return r;
}

// Appends what a single read returns, at most 64 KiB, and does not wait to fill more. A token
// cancelled beforehand wins over waiting data, but data that arrives together with a cancellation
// is returned first. Even a zero duration polls once, so bytes already in the pipe are delivered.
ReadOutcome read_some(int fd, std::string& out, std::chrono::milliseconds d, const CancelToken& token) {
  if (token.cancelled()) return ReadOutcome::cancelled;
  detail::WakeFd wake(token);
  auto deadline = deadline_after(d);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, ms_until(deadline));
    if (r < 0 && errno != EINTR) return ReadOutcome::failed;
    if (fds[0].revents) {
      char buf[kChunk];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return ReadOutcome::data;
      }
      if (n == 0) return ReadOutcome::eof;
      // An interrupted or empty read is no failure; the loop goes on until the token or the
      // deadline ends it.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return ReadOutcome::failed;
    }
    if (token.cancelled()) return ReadOutcome::cancelled;
    if (Clock::now() >= deadline) return ReadOutcome::timed_out;
  }
}

// ---- Child ----

struct Child::State {
  pid_t pid = 0;
  UniqueFd in, out, err, pidfd;
  ProcessTimeouts timeouts;
  std::mutex mu;  // guards reaping: the group is signalled only while the leader is unreaped
  bool reaped = false;
  ExitStatus status;

  // The caller must hold `mu`. The group is ended before the leader is reaped, while its pid is
  // still reserved, and the status is stored so that later callers get the same answer without
  // reaping twice.
  ExitStatus reap_locked() {
    if (!reaped) {
      detail::end_group(pid, true);
      status = detail::reap(pid);
      reaped = true;
    }
    return status;
  }
};

Result<Child> spawn_process(const Command& cmd, const SpawnOptions& opts) {
  VR_TRY(l, detail::launch(cmd, opts.in, opts.out, opts.err));
  auto s = std::make_unique<Child::State>();
  s->pid = l.pid;
  s->in = std::move(l.in);
  s->out = std::move(l.out);
  s->err = std::move(l.err);
  s->pidfd = std::move(l.pidfd);
  s->timeouts = opts.timeouts;
  return Child(std::move(s));
}

Child::Child(std::unique_ptr<State> s) : s_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Takes over the present child, so that its pipes are closed and its reaping arranged by the
    // destructor at the end of this block, after the new state is in place.
    Child old(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  // A moved-from Child has no state and nothing to release.
  if (!s_) return;
  // Closing our ends first lets a child that reads its input see the end of it; the child is not
  // signalled here.
  s_->in.reset();
  s_->out.reset();
  s_->err.reset();
  std::lock_guard lk(s_->mu);
  if (s_->reaped) return;
  // Left to end by itself; the shared reaper collects its exit so no zombie stays.
  detail::reap_in_background(s_->pid);
  s_->reaped = true;
}

pid_t Child::pid() const { return s_->pid; }
UniqueFd& Child::stdin_pipe() { return s_->in; }
UniqueFd& Child::stdout_pipe() { return s_->out; }
UniqueFd& Child::stderr_pipe() { return s_->err; }

// Writes all of `data` or fails; after a failure, part of it may already have reached the child.
// The limit is tested only when the pipe is full, so a child that keeps reading is not cut off by
// it.
Status Child::write_stdin(std::string_view data, const CancelToken& token, std::chrono::milliseconds limit) {
  if (!s_->in) return fail("The process's standard input is not open");
  detail::set_nonblocking(s_->in.get());
  const auto deadline = deadline_after(limit);
  std::optional<detail::WakeFd> wake;
  while (!data.empty()) {
    if (token.cancelled()) return fail("Write cancelled");
    ssize_t n = detail::write_nosigpipe(s_->in.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Clock::now() >= deadline) return fail("Write timed out");
        // Created at the first full pipe only, so a write that fits needs no wake descriptor.
        if (!wake) wake.emplace(token);
        // The poll result is not examined: the loop tests the token, tries the write and checks
        // the deadline again whatever woke it.
        pollfd p[2] = {{s_->in.get(), POLLOUT, 0}, {wake->get(), POLLIN, 0}};
        ::poll(p, wake->get() >= 0 ? 2 : 1, ms_until(deadline));
        continue;
      }
      if (errno == EINTR) continue;
      return fail(detail::os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() { s_->in.reset(); }

void start_process_keeper() { (void)detail::keeper_fd(); }

void Child::kill_group(int sig) {
  std::lock_guard lk(s_->mu);
  // A negative pid addresses the whole process group. Once the leader is reaped the number may
  // belong to others, so nothing is sent.
  if (!s_->reaped) ::kill(-s_->pid, sig);
}

void Child::kill_group() {
  std::lock_guard lk(s_->mu);
  if (!s_->reaped) detail::terminate_group(s_->pid, s_->pidfd.get(), s_->timeouts);
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lk(s_->mu);
  // Reaps only after the exit is known, so this call does not wait for a running child.
  if (s_->reaped || detail::has_exited(s_->pid)) return s_->reap_locked();
  return std::nullopt;
}

ExitStatus Child::wait() {
  // The wait runs without the lock, so that kill_group on another thread can still take it and end
  // the child.
  while (!detail::wait_exited(s_->pid, s_->pidfd.get(), deadline_after(std::chrono::milliseconds::max()), -1,
                              s_->timeouts.fallback_poll)) {
  }
  std::lock_guard lk(s_->mu);
  return s_->reap_locked();
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds d, const CancelToken& token) {
  {
    std::lock_guard lk(s_->mu);
    // A reaped pid may already name another process, so the stored status is returned instead of
    // waiting on it.
    if (s_->reaped) return s_->status;
  }
  detail::WakeFd wake(token);
  if (!detail::wait_exited(s_->pid, s_->pidfd.get(), deadline_after(d), wake.get(), s_->timeouts.fallback_poll))
    return std::nullopt;
  std::lock_guard lk(s_->mu);
  // If another thread reaped the child between the wait and the lock, this returns the status that
  // thread stored.
  return s_->reap_locked();
}

}  // namespace varnel::platform
