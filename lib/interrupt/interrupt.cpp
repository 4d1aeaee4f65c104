// The interrupt signals' one handler. What it touches is plain data and
// lock-free atomics only: a handler may run at any moment on any thread.
#include "lib/interrupt/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace nimbrel::interrupt {

struct Scope::State {
  ScopeOptions options;
  std::atomic<int> count{0};
  std::atomic<int> first{0};
  int pipe[2] = {-1, -1};  // the handler writes a byte per interrupt
  int stop[2] = {-1, -1};  // ends the watcher
  std::thread watcher;
  std::atomic<bool> handled{false};  // the handler ran
  bool pushed = false;
};

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kMaxDepth = 16;
constexpr int kMaxHooks = 8;

struct sigaction gPrevious[NSIG];
bool gInstalled[NSIG];
int gUsers = 0;  // scopes and hooks that need the handlers; under gMu
std::mutex gMu;

std::atomic<Scope::State*> gStack[kMaxDepth];
std::atomic<int> gDepth{0};
std::mutex gStackMu;  // opening and closing scopes (the handler only reads)
std::atomic<int> gInHandler{0};
std::atomic<RestoreHook> gHooks[kMaxHooks];

void runHooks() {
  for (auto& h : gHooks) {
    if (RestoreHook hook = h.load(); hook != nullptr) hook();
  }
}

// Ends the process by `sig` with its default action; from a handler the
// signal is delivered as soon as the handler returns.
void endBy(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  raise(sig);
}

void onSignal(int sig) {
  int savedErrno = errno;
  gInHandler.fetch_add(1);
  runHooks();
  int depth = gDepth.load();
  Scope::State* s = depth > 0 && depth <= kMaxDepth ? gStack[depth - 1].load() : nullptr;
  if (s != nullptr && (sig != SIGQUIT || s->options.quit)) {
    int before = s->count.fetch_add(1);
    if (before == 0) {
      s->first.store(sig);
    } else if (s->options.secondEndsProcess) {
      endBy(sig);
    }
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!write(s->pipe[1], &b, 1);
  } else {
    // Nobody takes it: behave as before the handlers were installed.
    sigaction(sig, &gPrevious[sig], nullptr);
    raise(sig);  // delivered as soon as this handler returns
  }
  gInHandler.fetch_sub(1);
  errno = savedErrno;
}

void acquireHandlers() {
  std::lock_guard lock(gMu);
  if (gUsers++ > 0) return;
  for (int sig : kSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A signal the parent asked us to ignore (nohup) stays ignored.
    if (old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO)) {
      gInstalled[sig] = false;
      continue;
    }
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    gPrevious[sig] = old;
    sigaction(sig, &sa, nullptr);
    gInstalled[sig] = true;
  }
}

void releaseHandlers() {
  std::lock_guard lock(gMu);
  if (--gUsers > 0) return;
  for (int sig : kSignals) {
    if (gInstalled[sig]) sigaction(sig, &gPrevious[sig], nullptr);
    gInstalled[sig] = false;
  }
}

void closePair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

}  // namespace

Scope::Scope(ScopeOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  if (pipe2(s.pipe, O_CLOEXEC | O_NONBLOCK) != 0) s.pipe[0] = s.pipe[1] = -1;
  acquireHandlers();
  {
    std::lock_guard lock(gStackMu);
    int depth = gDepth.load();
    if (depth < kMaxDepth) {
      gStack[depth].store(&s);
      gDepth.store(depth + 1);
      s.pushed = true;
    }
  }
  if (s.options.onInterrupt && s.pipe[0] >= 0 && pipe2(s.stop, O_CLOEXEC) == 0) {
    // The watcher only reads the pipe; it must never be the thread a signal
    // is delivered to, or a signal could land in a pipe nobody reads any more.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    s.watcher = std::thread([&s] {
      pollfd fds[2] = {{s.pipe[0], POLLIN, 0}, {s.stop[0], POLLIN, 0}};
      for (;;) {
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        if (fds[0].revents != 0 && s.count.load() > 0) {
          if (!s.handled.exchange(true)) s.options.onInterrupt(s.first.load());
          return;
        }
      }
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

Scope::~Scope() {
  State& s = *state_;
  if (s.watcher.joinable()) {
    char b = 1;
    (void)!write(s.stop[1], &b, 1);
    s.watcher.join();
  }
  if (s.pushed) {
    // Normally the innermost; a scope closed out of order is taken out of
    // the middle, the ones above it moving down.
    std::lock_guard lock(gStackMu);
    int depth = gDepth.load();
    int at = depth - 1;
    while (at >= 0 && gStack[at].load() != &s) --at;
    if (at >= 0) {
      for (int i = at; i + 1 < depth; ++i) gStack[i].store(gStack[i + 1].load());
      gStack[depth - 1].store(nullptr);
      gDepth.store(depth - 1);
    }
  }
  // A handler that found this scope before it was taken off finishes first.
  while (gInHandler.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  releaseHandlers();
  closePair(s.stop);
  closePair(s.pipe);
  if (s.options.onInterrupt && s.count.load() > 0 && !s.handled.exchange(true))
    s.options.onInterrupt(s.first.load());
}

bool Scope::Interrupted() const { return state_->count.load() > 0; }
int Scope::Signal() const { return state_->first.load(); }
int Scope::Fd() const { return state_->pipe[0]; }

void Die(int sig) {
  runHooks();
  endBy(sig);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // only reached if the signal could not end the process
}

void Exit(int status) {
  runHooks();
  _exit(status);
}

void AddRestoreHook(RestoreHook hook) {
  for (auto& h : gHooks) {
    RestoreHook expected = nullptr;
    if (h.compare_exchange_strong(expected, hook)) break;
  }
  acquireHandlers();
}

void RemoveRestoreHook(RestoreHook hook) {
  for (auto& h : gHooks) {
    RestoreHook expected = hook;
    if (h.compare_exchange_strong(expected, nullptr)) break;
  }
  releaseHandlers();
}

Hold::Hold() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

Hold::~Hold() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace nimbrel::interrupt
