/*
 * Runs a headless Chromium as a child process and drives it over a pair of pipes with DevTools
 * messages, one tab per child webview. The first ready() or add_child() forks the browser and
 * starts a reader task; host methods then send commands and block until that reader hands them the
 * matching answer. The reader also passes page events to the callbacks and, when the pipe ends,
 * reaps the browser, fails the waiting commands and deletes the profile. Tabs and browser state
 * are shared between callers and the reader under one mutex, which must be free while a command
 * waits.
 */
#include "platform/shell/chromium_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/channel.hpp"
#include "platform/os_error.hpp"
#include "platform/process_launch.hpp"
#include "platform/program_path.hpp"
#include "platform/pty.hpp"
#include "platform/runtime.hpp"
#include "platform/shell/windows.hpp"
#include "platform/temp_dir.hpp"
#include "core/json_depth.hpp"

extern char** environ;

namespace varnel::platform::shell {

namespace {

// kChannelShim spells the same name out as window.__vr_post, and handle() compares incoming
// binding calls with it, so all of them must change together.
constexpr const char* kBinding = "__vr_post";

// Gives the page the raw message channel the observability script posts through, at the
// top frame only.
constexpr const char* kChannelShim =
    "(function(){var post=window.__vr_post;if(!post||window.top!==window)return;"
    "try{Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m){post(String(m));}}),"
    "configurable:false,writable:false});}catch(e){}})();\n";

// One child webview. session_id addresses commands to the page and identifies its events, while
// target_id is what closing and the created/destroyed events use. Sizes are kept physical so that
// position() and size() need no conversion.
struct Tab {
  std::string window;
  std::string target_id, session_id;
  ChildWebview spec;
  double x = 0, y = 0, w = 0, h = 0;  // physical
};

// Decodes a waitpid status: a child ended by SIGKILL gives "signal 9", one that returned 1 gives
// "exit status 1".
std::string exit_text(int st) {
  if (WIFEXITED(st)) return fmt::format("exit status {}", WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return fmt::format("signal {}", WTERMSIG(st));
  return "unknown status";
}

// Moves a descriptor to 10 or above and closes the original. exec_child fills 0 to 4 with dup2; if
// the browser's output pipe were itself number 3, placing the input there would destroy it before
// it was copied to 4.
int lift(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Runs in the forked child of a multithreaded process, where another thread may have held the
// allocator lock at the fork, so it works only on strings and pointers prepared beforehand. The
// child leads its own process group, which lets kill(-child) reach the browser's helper processes
// too. Commands arrive on descriptor 3 and answers leave on 4, as --remote-debugging-pipe expects.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void exec_child(int in, int out, int null_fd,
                                                                                  int keeper, const char* prog,
                                                                                  char* const* argv,
                                                                                  char* const* envp) {
  ::setpgid(0, 0);
  // Comes before the dup2 calls and the closing loop, which could replace or close the keeper's
  // descriptor.
  detail::keeper_announce_self(keeper);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
  ::dup2(in, 3);
  ::dup2(out, 4);
  // Ignored signals and the blocked mask survive execve, so the browser would otherwise inherit
  // this process's settings.
  reset_signals_for_exec();
  // Keeps descriptors opened without close-on-exec from leaking into the browser. 3 and 4 stay
  // open across execve because dup2 clears that flag on its copies.
  for (int fd = 5; fd < 1024; ++fd) ::close(fd);
  ::execve(prog, argv, envp);
  ::_exit(127);
}

}  // namespace

// The reader task holds a shared_ptr to this object, so the state outlives the host if the task is
// still finishing.
struct ChromiumHost::Impl : std::enable_shared_from_this<Impl> {
  std::shared_ptr<WindowRegistry> windows;
  ChromiumOptions options;

  std::mutex start_mu;  // one start at a time
  // Guards the browser state, pending, tabs and page. It is not recursive and both command() and
  // send() take it, so neither may be called with it held.
  std::mutex mu;
  // Serialises writers on the pipe; send() takes it only after letting go of mu.
  std::mutex write_mu;
  pid_t pid = 0;
  std::uint64_t generation = 0;
  // Set once the child is forked and cleared only by read_pipe(), so no second browser starts
  // until the first has been reaped.
  bool alive = false;
  UniqueFd to_browser;
  std::filesystem::path profile;
  // Commands awaiting an answer, by message id. An entry leaves when handle() answers it, when
  // command() gives up, or when read_pipe() fails the rest.
  std::map<std::int64_t, OneShot<Result<json>>> pending;
  std::map<std::string, Tab> tabs;
  PageMessage page;
  // Not reset for a new browser, so an id is not used twice within one host.
  std::atomic<std::int64_t> next_id = 0;
  OneShot<bool> reader_done;

  // Returns at once when the browser is alive; otherwise forks it, publishes its state, starts the
  // reader and sends two setup commands. start_mu is held to the end, so a concurrent caller
  // neither forks a second browser nor returns before setup has finished.
  Status ensure_started() {
    std::lock_guard start(start_mu);
    {
      std::lock_guard lk(mu);
      if (alive) return {};
    }
    auto program = locate_program(options.program);
    if (!program) return fail(kChromiumMissing);
    auto dir = make_private_temp_dir("chromium-profile");
    if (!dir) return fail(dir.error());
    std::vector<std::string> args = {*program,
                                     "--headless=new",
                                     "--remote-debugging-pipe",
                                     "--user-data-dir=" + dir->string(),
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-client-side-phishing-detection",
                                     "--safebrowsing-disable-auto-update",
                                     "--disable-features=SafeBrowsing,Translate,MediaRouter,OptimizationHints",
                                     "--disable-extensions",
                                     "--mute-audio"};
    // Chromium refuses to run as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (auto& a : options.extra_args) args.push_back(a);
    args.push_back("about:blank");
    // argv points into the strings of args, which must not change from here on. The arrays are
    // built before the fork because the child must not allocate.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // `in` carries commands to the browser and `out` carries its answers back; index 0 is the
    // reading end of each.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) < 0) return os_fail(errno);
    if (::pipe2(out, O_CLOEXEC) < 0) {
      ::close(in[0]);
      ::close(in[1]);
      return os_fail(errno);
    }
    UniqueFd child_in(lift(in[0])), our_out(lift(in[1])), our_in(lift(out[0])), child_out(lift(out[1]));
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const int keeper = detail::keeper_fd();
    int fork_err = 0;
    // Only the parent returns from this lambda, as exec_child never does. errno is saved at once,
    // before later calls can overwrite it.
    pid_t child = detail::start_own_child([&] {
      pid_t p = ::fork();
      if (p == 0)
        exec_child(child_in.get(), child_out.get(), null_fd.get(), keeper, args[0].c_str(), argv.data(), envp.data());
      fork_err = errno;
      return p;
    });
    if (child < 0) return os_fail(fork_err);
    // The parent must drop its copies of the child's ends: while it held the writing end of `out`,
    // read_pipe() would never see end of file after the browser exits.
    child_in.reset();
    child_out.reset();
    std::uint64_t gen;
    {
      // Published before the setup commands below, since command() refuses to run while alive is
      // false.
      std::lock_guard lk(mu);
      pid = child;
      alive = true;
      gen = ++generation;
      to_browser = std::move(our_out);
      profile = *dir;
      tabs.clear();  // a browser started again has none of the old pages
    }
    auto fd = std::make_shared<UniqueFd>(std::move(our_in));
    // A fresh slot for each start, because the previous one has already fired. The task's copy and
    // the member share one result, which stop() waits for.
    auto done = reader_done = OneShot<bool>();
    // The reader has to be running before the first command(), whose answer only it can deliver.
    background_tasks().spawn("chromium-pipe", [self = shared_from_this(), fd, gen, child, done](const CancelToken& t) {
      self->read_pipe(fd->get(), gen, child, t);
      done.send(true);
    });
    // Downloads are denied: a page could otherwise copy any file it can name into the
    // user's downloads folder, where the file tools read it.
    for (auto& [method, params] : {std::pair<const char*, json>{"Target.setDiscoverTargets", {{"discover", true}}},
                                   {"Browser.setDownloadBehavior", {{"behavior", "deny"}}}})
      if (auto r = command(method, params); !r) {
        ::kill(-child, SIGKILL);  // a browser that is not set up is not used
        // The kill makes the pipe end; read_pipe() then does the reaping, clears the state and
        // removes the profile.
        return fail(r.error());
      }
    return {};
  }

  // Body of the reader task: splits the browser's output into messages for handle() until end of
  // file or a read error, then cleans up after the browser. Cancelling kills the process group,
  // which closes the pipe and so leads through the same cleanup.
  void read_pipe(int fd, std::uint64_t gen, pid_t child, const CancelToken& t) {
    auto stop = t.on_cancel([child] { ::kill(-child, SIGKILL); });
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      // Messages end in a NUL and may be split across reads. If buf holds {"id":1}, a NUL and then
      // {"id, the NUL is at 8, start becomes 9, and the erase leaves the last four characters for
      // the next read to complete.
      std::size_t start = 0;
      for (std::size_t nul; (nul = buf.find('\0', start)) != std::string::npos; start = nul + 1)
        handle(std::string_view(buf).substr(start, nul - start));
      buf.erase(0, start);
    }
    ::kill(-child, SIGKILL);
    // Signals to the group go out before the waitpid below, because a reaped pid can be given to
    // an unrelated process.
    detail::end_group(child, true);
    int st = 0;
    pid_t r;
    do r = ::waitpid(child, &st, 0);
    while (r < 0 && errno == EINTR);
    const std::string why = "Embedded browser exited (" + exit_text(st) + ")";
    std::map<std::int64_t, OneShot<Result<json>>> failed;
    std::filesystem::path dir;
    {
      std::lock_guard lk(mu);
      // A reader whose generation is no longer current leaves the shared state alone; dir then
      // stays empty and no newer profile is deleted.
      if (generation == gen) {
        alive = false;
        pid = 0;
        to_browser.reset();
        tabs.clear();
        failed.swap(pending);
        dir = profile;
      }
    }
    // Sent after mu is released. Callers blocked in command() get the exit reason now instead of
    // waiting for their timeout.
    for (auto& [id, slot] : failed) slot.send(fail(why));
    std::error_code ec;
    // Removed only after the child has been waited for, so the browser is no longer writing into
    // it.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Handles one message on the reader's thread: an integer id marks an answer, anything else is an
  // event. Nothing here may call command(), because the answer could only be read by this same
  // thread and the call would run into its timeout; events are answered with send().
  void handle(std::string_view text) {
    auto m = parse_json(text, false);
    if (!m.is_object()) return;
    if (auto id = m.find("id"); id != m.end() && id->is_number_integer()) {
      OneShot<Result<json>> slot;
      {
        std::lock_guard lk(mu);
        auto it = pending.find(id->get<std::int64_t>());
        // Normal for messages sent through send() alone, and for answers that arrive after their
        // command timed out.
        if (it == pending.end()) return;
        slot = it->second;
        pending.erase(it);
      }
      if (auto e = m.find("error"); e != m.end())
        slot.send(fail(e->is_object() && e->contains("message") && (*e)["message"].is_string()
                           ? (*e)["message"].get<std::string>()
                           : e->dump()));
      else
        slot.send(m.contains("result") ? m["result"] : json::object());
      return;
    }
    const std::string method = m.value("method", "");
    const json params = m.value("params", json::object());
    const std::string session = m.value("sessionId", "");
    // The callback is copied under mu and called without it, so it may use the host's non-waiting
    // methods. It still runs on the reader's thread, and waiting there for a browser command would
    // hold up that command's own answer.
    if (method == "Runtime.bindingCalled" && params.value("name", "") == kBinding) {
      PageMessage handler;
      std::string label;
      {
        std::lock_guard lk(mu);
        label = label_of_session(session);
        handler = page;
      }
      if (handler && !label.empty() && params.contains("payload") && params["payload"].is_string())
        handler(label, params["payload"].get<std::string>());
    } else if (method == "Page.windowOpen") {
      std::function<void(const std::string&)> open;
      {
        std::lock_guard lk(mu);
        auto label = label_of_session(session);
        // A page whose tab is gone leaves `open` empty, and the event is dropped.
        if (auto it = tabs.find(label); it != tabs.end()) open = it->second.spec.on_new_window;
      }
      // The handler drives the browser again: never on the pipe's own thread.
      if (open) worker_pool().submit([open, url = params.value("url", "")] { open(url); });
    } else if (method == "Fetch.requestPaused") {
      // Paused requests come from the file: pattern that add_child() enables. Each needs a
      // continue or a fail, or its load would hang. The predicate is copied out so that it runs
      // without mu.
      std::function<bool(const std::string&)> refuse;
      {
        std::lock_guard lk(mu);
        if (auto it = tabs.find(label_of_session(session)); it != tabs.end()) refuse = it->second.spec.refuse_file_load;
      }
      const json request = params.value("request", json::object());
      const std::string url = request.is_object() ? request.value("url", "") : "";
      // A request of a webview no longer known is failed too.
      const bool denied = !refuse || refuse(url);
      json answer = {{"requestId", params.value("requestId", "")}};
      if (denied) answer["errorReason"] = "AccessDenied";
      send({{"method", denied ? "Fetch.failRequest" : "Fetch.continueRequest"},
            {"params", std::move(answer)},
            {"sessionId", session}});
    } else if (method == "Target.targetCreated") {
      const json info = params.value("targetInfo", json::object());
      const std::string opener = info.value("openerId", "");
      // A page opened by one of our tabs names that tab's target as its opener and is closed here;
      // its URL reaches on_new_window through Page.windowOpen instead. Targets made by add_child()
      // carry no opener and are left alone.
      bool ours = false;
      {
        std::lock_guard lk(mu);
        for (auto& [l, tab] : tabs) ours = ours || (!opener.empty() && tab.target_id == opener);
      }
      if (ours && info.value("type", "") == "page")
        send({{"method", "Target.closeTarget"}, {"params", {{"targetId", info.value("targetId", "")}}}});
    } else if (method == "Target.targetDestroyed") {
      // Keeps tabs in step when a page goes away without close() being called. The loop must stop
      // after the erase, which invalidates the iterator.
      std::lock_guard lk(mu);
      const std::string target = params.value("targetId", "");
      for (auto it = tabs.begin(); it != tabs.end(); ++it)
        if (it->second.target_id == target) {
          tabs.erase(it);
          break;
        }
    }
  }

  // The caller must hold mu. An empty result means the session belongs to no registered tab.
  std::string label_of_session(const std::string& session) {
    for (auto& [l, tab] : tabs)
      if (tab.session_id == session) return l;
    return {};
  }

  // Writes one message; false when the browser is gone.
  bool send(json message) {
    // command() supplies the id it registered in pending; other messages get a new one that nobody
    // waits for.
    if (!message.contains("id")) message["id"] = ++next_id;
    std::string text = message.dump();
    text += '\0';
    int fd;
    {
      std::lock_guard lk(mu);
      if (!alive) return false;
      fd = to_browser.get();
    }
    // Held for the whole message, since a write may take only part of it and pieces from two
    // threads would mix. After 60 of 100 bytes, the loop goes on with the remaining 40.
    std::lock_guard w(write_mu);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = detail::write_nosigpipe(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends one command and blocks until handle() fills its slot, the browser exits or
  // command_timeout passes. An empty session addresses the browser itself, otherwise a single
  // page.
  Result<json> command(const std::string& method, json params, const std::string& session = {}) {
    const std::int64_t id = ++next_id;
    OneShot<Result<json>> slot;
    {
      std::lock_guard lk(mu);
      if (!alive) return fail("Embedded browser is not running");
      // Registered before sending, because the answer may arrive before send() returns.
      pending[id] = slot;
    }
    json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    if (!send(std::move(m))) {
      std::lock_guard lk(mu);
      pending.erase(id);
    }
    auto r = slot.wait(options.command_timeout, CancelToken::never());
    // No value means the wait ran out; an error reported by the browser is inside *r. Erasing the
    // entry makes handle() ignore a late answer.
    if (!r) {
      std::lock_guard lk(mu);
      pending.erase(id);
      return fail(fmt::format("Embedded browser did not answer {} in time", method));
    }
    return *r;
  }

  // Returns a copy, so callers can run commands with the tab's ids after mu is released.
  Result<Tab> tab(const std::string& label) {
    std::lock_guard lk(mu);
    auto it = tabs.find(label);
    if (it == tabs.end()) return fail("webview not found");
    return it->second;
  }

  // Uses the primary monitor's scale, falling back to 1.0 for an unknown window, no monitor or a
  // scale that is not positive, so callers may divide by it.
  double scale(const std::string& window) {
    if (!windows || !windows->get(window)) return 1.0;
    auto m = windows->primary_monitor();
    return m && m->scale > 0 ? m->scale : 1.0;
  }

  // Converts the physical size to CSS pixels: 1600 by 900 at scale 2 is sent as 800 by 450 with a
  // deviceScaleFactor of 2. The minimum of 1 matters because DevTools takes 0 as "no override".
  Status apply_metrics(const Tab& t) {
    const double s = scale(t.window);
    auto r = command("Emulation.setDeviceMetricsOverride",
                     {{"width", std::max<long>(1, std::lround(t.w / s))},
                      {"height", std::max<long>(1, std::lround(t.h / s))},
                      {"deviceScaleFactor", s},
                      {"mobile", false}},
                     t.session_id);
    if (!r) return fail(r.error());
    return {};
  }

  // Kills the browser's group and gives the reader up to five seconds to finish its cleanup. mu is
  // released before the wait, as read_pipe() needs it to get there.
  void stop() {
    pid_t p;
    {
      std::lock_guard lk(mu);
      p = alive ? pid : 0;
    }
    if (p > 0) {
      ::kill(-p, SIGKILL);
      reader_done.wait(std::chrono::seconds(5), CancelToken::never());
    }
  }
};

// Starts no process; the browser is launched by the first ready() or add_child().
ChromiumHost::ChromiumHost(std::shared_ptr<WindowRegistry> windows, ChromiumOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->windows = std::move(windows);
  impl_->options = std::move(options);
}

ChromiumHost::~ChromiumHost() { impl_->stop(); }

Status ChromiumHost::ready() { return impl_->ensure_started(); }

std::vector<std::string> ChromiumHost::webview_labels() {
  std::vector<std::string> out;
  if (impl_->windows)
    for (auto& w : impl_->windows->labels()) out.push_back(w);
  std::lock_guard lk(impl_->mu);
  for (auto& [l, t] : impl_->tabs) out.push_back(l);
  return out;
}

bool ChromiumHost::has_webview(const std::string& label) {
  if (impl_->windows && impl_->windows->get(label)) return true;
  std::lock_guard lk(impl_->mu);
  return impl_->tabs.contains(label);
}

bool ChromiumHost::has_window(const std::string& label) { return impl_->windows && impl_->windows->get(label); }

// Tells an unknown window apart by returning nothing, where Impl::scale() would answer 1.0.
std::optional<double> ChromiumHost::scale_factor(const std::string& window) {
  if (!has_window(window)) return std::nullopt;
  return impl_->scale(window);
}

// Opens a blank page, prepares it completely and only then loads spec.url, so the page's first
// script already finds the message channel and file loads are already being checked.
Status ChromiumHost::add_child(const std::string& window, const ChildWebview& spec, Units units, double x, double y,
                               double w, double h) {
  if (auto st = impl_->ensure_started(); !st) return st;
  if (!has_window(window)) return fail("window not found");
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->tabs.contains(spec.label)) return fail("a webview with label `" + spec.label + "` already exists");
  }
  // Positions and sizes are stored in physical pixels: a logical x of 10 at scale 2 becomes 20,
  // while physical input is multiplied by 1.
  const double s = units == Units::logical ? impl_->scale(window) : 1.0;
  auto created = impl_->command("Target.createTarget", {{"url", "about:blank"}});
  if (!created) return fail(created.error());
  const std::string target = created->value("targetId", "");
  // With flatten, the page's traffic shares the browser's pipe and is told apart by a top-level
  // sessionId, the field command() writes and handle() reads.
  auto attached = impl_->command("Target.attachToTarget", {{"targetId", target}, {"flatten", true}});
  if (!attached) return fail(attached.error());
  Tab t{window, target, attached->value("sessionId", ""), spec, x * s, y * s, w * s, h * s};
  auto on = [&](const std::string& method, json params) -> Status {
    auto r = impl_->command(method, std::move(params), t.session_id);
    if (!r) return fail(r.error());
    return {};
  };
  Status st = on("Page.enable", json::object());
  if (st) st = on("Runtime.enable", json::object());
  // The shim gives up when window.__vr_post is missing, so the binding has to exist before a
  // document loads.
  if (st) st = on("Runtime.addBinding", {{"name", kBinding}});
  // Such scripts run in each frame of a new document, hence the top-frame test around init_script.
  // The shim comes first so that init_script can already use window.ipc.
  if (st)
    st = on("Page.addScriptToEvaluateOnNewDocument",
            {{"source", std::string(kChannelShim) + "if (window.top === window) {\n" + spec.init_script + "\n}"}});
  // Only file: URLs are paused; other requests go ahead without a round trip through handle().
  if (st && spec.refuse_file_load)
    st = on("Fetch.enable", {{"patterns", json::array({json{{"urlPattern", "file:*"}}})}});
  if (st) st = impl_->apply_metrics(t);
  // The tab is not registered yet, so closing the target is all there is to undo.
  if (!st) {
    (void)impl_->command("Target.closeTarget", {{"targetId", target}});
    return st;
  }
  {
    // Must precede the navigation: handle() refuses a paused file request whose session has no
    // registered tab.
    std::lock_guard lk(impl_->mu);
    impl_->tabs[spec.label] = t;
  }
  if (auto r = impl_->command("Page.navigate", {{"url", spec.url}}, t.session_id); !r) return fail(r.error());
  return {};
}

Status ChromiumHost::navigate(const std::string& label, const std::string& url) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  if (auto r = impl_->command("Page.navigate", {{"url", url}}, t->session_id); !r) return fail(r.error());
  return {};
}

// Only records the position for position() to return; a headless page has no place on screen, so
// nothing is sent.
Status ChromiumHost::set_position(const std::string& label, Units units, double x, double y) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->tabs.find(label);
  if (it == impl_->tabs.end()) return fail("webview not found");
  const double s = units == Units::logical ? impl_->scale(it->second.window) : 1.0;
  it->second.x = x * s;
  it->second.y = y * s;
  return {};
}

Status ChromiumHost::set_size(const std::string& label, Units units, double w, double h) {
  Tab copy;
  {
    std::lock_guard lk(impl_->mu);
    auto it = impl_->tabs.find(label);
    if (it == impl_->tabs.end()) return fail("webview not found");
    const double s = units == Units::logical ? impl_->scale(it->second.window) : 1.0;
    it->second.w = w * s;
    it->second.h = h * s;
    // Copied so that apply_metrics() can run after mu is released; its command() locks mu again.
    copy = it->second;
  }
  return impl_->apply_metrics(copy);
}

Result<PhysicalPoint> ChromiumHost::position(const std::string& label) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  return PhysicalPoint{static_cast<std::int32_t>(std::lround(t->x)), static_cast<std::int32_t>(std::lround(t->y))};
}

Result<PhysicalSize> ChromiumHost::size(const std::string& label) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  // Clamped before the cast, since a width of -3 would otherwise turn into 4294967293.
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0l, std::lround(t->w))),
                      static_cast<std::uint32_t>(std::max(0l, std::lround(t->h)))};
}

Status ChromiumHost::focus(const std::string& label) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  if (auto r = impl_->command("Page.bringToFront", json::object(), t->session_id); !r) return fail(r.error());
  return {};
}

Status ChromiumHost::close(const std::string& label) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  auto r = impl_->command("Target.closeTarget", {{"targetId", t->target_id}});
  {
    // The tab is forgotten even when the command failed. The destroyed event may have removed it
    // first, in which case the erase does nothing.
    std::lock_guard lk(impl_->mu);
    impl_->tabs.erase(label);
  }
  if (!r) return fail(r.error());
  return {};
}

// Success means only that the message was written to the pipe. The browser's reply, including a
// script error, matches no pending entry and is dropped by handle().
Status ChromiumHost::evaluate(const std::string& label, const std::string& script) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  // Handed over, not awaited: the page answers through its channel.
  if (!impl_->send(
          {{"method", "Runtime.evaluate"}, {"params", {{"expression", script}}}, {"sessionId", t->session_id}}))
    return fail("Embedded browser is not running");
  return {};
}

Result<std::string> ChromiumHost::document_url(const std::string& label) {
  auto t = impl_->tab(label);
  if (!t) return fail(t.error());
  // The target's URL is the one a refused load was for, where the frame shows its error page.
  auto r = impl_->command("Target.getTargetInfo", {{"targetId", t->target_id}});
  if (!r) return fail(r.error());
  const json info = r->value("targetInfo", json::object());
  if (!info.is_object() || !info.contains("url") || !info["url"].is_string()) return fail("no document URL");
  return info["url"].get<std::string>();
}

// Replaces the previous handler from the next message on; an empty one makes handle() drop page
// messages.
void ChromiumHost::on_page_message(PageMessage handler) {
  std::lock_guard lk(impl_->mu);
  impl_->page = std::move(handler);
}

// The number is also the browser's process group id, set in exec_child.
std::optional<int> ChromiumHost::browser_pid() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->alive) return std::nullopt;
  return impl_->pid;
}

}  // namespace varnel::platform::shell
