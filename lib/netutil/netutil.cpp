/*
 * Resolves a host name on a detached thread while the caller waits on a condition variable for a
 * limited time. Both sides hold the same Pending block by shared pointer, so whichever finishes
 * last releases it. Its mutex guards the result and the finished flag.
 */
#include "lib/netutil/netutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace nimbrel::netutil {
namespace {

Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno, so it is read before any other call can change
    // it.
    std::string cause = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Fail(fmt::format("lookup {}: {}", host, cause));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (ai->ai_family == AF_INET) {
      addr = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      addr = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(ai->ai_family, addr, buf, sizeof buf) == nullptr) continue;
    std::string text = buf;
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  freeaddrinfo(list);
  if (out.empty()) return Fail(fmt::format("lookup {}: no addresses", host));
  return out;
}

// Shared between the waiting caller and the lookup thread, which may outlive
// the call when the deadline passes first.
struct Pending {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  // A placeholder until finished is set; it must not be read as an answer before then.
  Result<std::vector<std::string>> result = Fail("");
};

}  // namespace

Result<std::vector<std::string>> LookupHost(std::string_view host, std::chrono::milliseconds timeout) {
  auto pending = std::make_shared<Pending>();
  // The thread needs its own copy, since the caller's view may be gone by the time a late lookup
  // runs.
  std::string name(host);
  try {
    std::thread([pending, name] {
      auto r = resolve(name);
      // Locked only after resolve returns, so a slow lookup never blocks the caller's timeout.
      std::lock_guard lock(pending->mu);
      pending->result = std::move(r);
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("lookup {}: {}", name, e.what()));
  }
  std::unique_lock lock(pending->mu);
  // The predicate covers both spurious wakeups and a thread that finished before the wait began.
  if (!pending->done.wait_for(lock, timeout, [&] { return pending->finished; })) {
    // 5000 ms reads as "5s", 1500 ms as "1500ms".
    std::string limit = timeout.count() % 1000 == 0 ? fmt::format("{}s", timeout.count() / 1000)
                                                    : fmt::format("{}ms", timeout.count());
    return Fail(fmt::format("lookup {}: timed out after {}", name, limit));
  }
  return std::move(pending->result);
}

}  // namespace nimbrel::netutil
