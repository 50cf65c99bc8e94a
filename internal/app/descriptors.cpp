#include "internal/app/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pkg/gateway/peerSockets.h"
#include "pkg/utils/acceptErrors.h"

namespace dmzproxy::app {
namespace {

// Accepted descriptors at or above it are refused: four million connections are beyond the
// memory of any one process anyway, and the bookkeeping stays a few MiB.
constexpr uint64_t kMaxTracked = uint64_t{1} << 22;
// The fewest descriptors kept free: a pass of fleet probes, the upstream and cloud connections.
constexpr uint64_t kMinReserve = 256;
// One Warn line per this interval at most while connections are refused.
constexpr std::chrono::seconds kWarnInterval(10);
// One Warn line per this interval at most while accepts fail.
constexpr std::chrono::seconds kAcceptErrorInterval(1);
// Connections one accept() call of a non-blocking listener refuses or loses at most before it
// answers "try again": a connect flood then cannot hold the caller's thread (a serving thread,
// an HTTP loop), which gets on with its other work and is called again.
constexpr int kMaxPassesPerAccept = 64;
// How long an accept that failed for want of memory (or of a descriptor, with no spare to take
// the connection with) waits before it answers "try again". The connection is still waiting
// then, so a level-triggered poller (gRPC's) calls again at once; the pause bounds that loop at
// 100 calls a second instead of a spinning thread.
constexpr std::chrono::milliseconds kRetryPause(10);

int systemAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
  return static_cast<int>(::syscall(SYS_accept4, listener, address, length, flags));
}

int sysClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errnoText(int error) { return std::generic_category().message(error); }

// True when a line is due, `interval` after the one at `last` (steady milliseconds), for one of
// the threads that ask at once; it then takes the line's time.
bool lineDue(std::atomic<int64_t>& last, std::chrono::milliseconds interval) {
  const int64_t now = steadyMillis();
  int64_t seen = last.load();
  return now - seen >= interval.count() && last.compare_exchange_strong(seen, now);
}

// An accept error that leaves the connection waiting: memory, or a rule that refuses it for now.
bool connectionWaits(int error) { return error == ENOBUFS || error == ENOMEM || error == EPERM; }

class Guard final {
 public:
  Guard(uint64_t limit, logger::LoggerPtr log, AcceptCall systemCall)
      : cap(limit - DescriptorReserve(limit)),
        tracked(std::min(limit, kMaxTracked)),
        accepted(std::make_unique<std::atomic<bool>[]>(tracked)),
        log(std::move(log)),
        sysAccept(systemCall != nullptr ? systemCall : systemAccept),
        lastWarn(steadyMillis() - 2 * std::chrono::milliseconds(kWarnInterval).count()),
        lastErrorLine(steadyMillis() -
                      2 * std::chrono::milliseconds(kAcceptErrorInterval).count()) {
    spare = openSpare();
    spareMissing.store(spare < 0);
  }

  int Accept(int listener, sockaddr* address, socklen_t* length, int flags) {
    return sysAccept(listener, address, length, flags);
  }

  // Counts `fd` in when the cap allows it.
  bool Admit(int fd) {
    if (static_cast<uint64_t>(fd) >= tracked) {
      return false;
    }
    // A mark already set is stale: the connection that had this number was closed without
    // close() (dup2 over it, a raw system call) and is counted still. This one takes its place.
    if (accepted[fd].load()) {
      return true;
    }
    if (open.fetch_add(1) + 1 > cap) {
      open.fetch_sub(1);
      return false;
    }
    accepted[fd].store(true);
    return true;
  }

  // Opens the spare descriptor again when it is missing; cheap when it is not. Never waits: a
  // thread that is at the spare already reopens it itself.
  void KeepSpare() {
    if (!spareMissing.load()) {
      return;
    }
    std::unique_lock<std::mutex> hold(spareLock, std::try_to_lock);
    if (!hold.owns_lock()) {
      return;
    }
    if (spare < 0) {
      spare = openSpare();
    }
    spareMissing.store(spare < 0);
  }

  // Counts `fd` out when it is an accepted connection. Called before the descriptor is closed,
  // so a later accept that gets the same number counts it in again.
  void Closing(int fd) {
    if (fd >= 0 && static_cast<uint64_t>(fd) < tracked && accepted[fd].load() &&
        accepted[fd].exchange(false)) {
      gateway::ForgetPeerSocket(fd);
      open.fetch_sub(1);
    }
  }

  // With no descriptor left: takes the connection waiting on `listener` with the spare one and
  // closes it. False (errno set) when there was none to take or no spare.
  bool DropWaiting(int listener) {
    std::lock_guard<std::mutex> hold(spareLock);
    if (spare < 0) {
      spare = openSpare();
    }
    if (spare < 0) {
      spareMissing.store(true);
      errno = EMFILE;
      return false;
    }
    sysClose(spare);
    const int waiting = sysAccept(listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    if (waiting >= 0) {
      sysClose(waiting);
    }
    spare = openSpare();
    spareMissing.store(spare < 0);
    errno = error;
    return waiting >= 0;
  }

  void NoteRefused() {
    const uint64_t count = refused.fetch_add(1) + 1;
    if (!lineDue(lastWarn, kWarnInterval)) {
      return;
    }
    try {
      log->Warn(
          "incoming connections refused to keep descriptors for the proxy's own connections: {} "
          "refused so far, {} accepted connections open, at most {} allowed",
          count, open.load(), cap);
    } catch (...) {
      // The accept goes on without the line.
    }
  }

  // `error` failed an accept on `listener`; `lost`: the system dropped the waiting connection.
  void NoteError(int listener, int error, bool lost) {
    if (!lineDue(lastErrorLine, kAcceptErrorInterval)) {
      return;
    }
    try {
      log->Warn("accept on listener {} failed: {}; {}", listener, errnoText(error),
                lost ? "that connection is lost, the listener goes on"
                     : "the connection waits, the listener tries again");
    } catch (...) {
      // The accept goes on without the line.
    }
  }

  uint64_t Open() const { return static_cast<uint64_t>(std::max<int64_t>(open.load(), 0)); }

 private:
  static int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  // Set at construction, then read-only.
  const int64_t cap;
  const uint64_t tracked;
  const std::unique_ptr<std::atomic<bool>[]> accepted;  // by descriptor: an accepted connection
  const logger::LoggerPtr log;
  const AcceptCall sysAccept;

  std::atomic<int64_t> open{0};  // accepted connections open now
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> lastWarn;          // steady milliseconds of the last refusal line
  std::atomic<int64_t> lastErrorLine;     // steady milliseconds of the last accept error line
  std::mutex spareLock;                   // guards spare
  int spare = -1;                         // kept open to take a waiting connection with
  std::atomic<bool> spareMissing{false};  // spare < 0, read without the lock
};

// Installed once and never released: the wrappers may run on any thread at any time.
std::atomic<Guard*> installed{nullptr};

bool nonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int guardedAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
  Guard* guard = installed.load(std::memory_order_acquire);
  if (guard == nullptr) {
    return systemAccept(listener, address, length, flags);
  }
  guard->KeepSpare();
  const socklen_t given = length != nullptr ? *length : 0;
  const bool blocking = !nonBlocking(listener);
  for (int pass = 0; blocking || pass < kMaxPassesPerAccept; ++pass) {
    if (length != nullptr) {
      *length = given;
    }
    const int fd = guard->Accept(listener, address, length, flags);
    if (fd >= 0) {
      if (guard->Admit(fd)) {
        gateway::NotePeerSocket(fd);
        return fd;
      }
      // Over the cap: closed at once. A blocking listener then waits for the next connection,
      // as a blocking accept does.
      sysClose(fd);
      guard->NoteRefused();
      continue;
    }
    const int error = errno;
    // A blocking listener's caller waits and tries again on these (the profiling listener
    // does); a non-blocking one (gRPC 1.51's) stops accepting for good on any error but these
    // three, so there every other error becomes a lost connection or "try again".
    if (blocking || error == EINTR || error == EAGAIN || error == ECONNABORTED) {
      errno = error;
      return -1;
    }
    if (utils::AcceptLostConnection(error)) {
      guard->NoteError(listener, error, true);
      continue;
    }
    if (error == EMFILE || error == ENFILE) {
      if (guard->DropWaiting(listener)) {
        guard->NoteRefused();
        continue;
      }
      if (errno == EAGAIN) {
        break;  // another thread took the connection
      }
    } else if (!connectionWaits(error)) {
      errno = error;  // a fault of the caller's (a bad descriptor, say), not of the peer
      return -1;
    }
    guard->NoteError(listener, error, false);
    std::this_thread::sleep_for(kRetryPause);
    break;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

Result<uint64_t> RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error("getrlimit RLIMIT_NOFILE: " + errnoText(errno));
  }
  rlim_t target = limit.rlim_max;
  if (target == RLIM_INFINITY) {
    uint64_t most = 0;
    std::ifstream("/proc/sys/fs/nr_open") >> most;
    target = most > 0 ? most : limit.rlim_cur;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= target) {
    return static_cast<uint64_t>(limit.rlim_cur);
  }
  limit.rlim_cur = target;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return Status::Error("setrlimit RLIMIT_NOFILE: " + errnoText(errno));
  }
  return static_cast<uint64_t>(target);
}

uint64_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxTracked;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

uint64_t DescriptorReserve(uint64_t limit) {
  return std::max(limit / 8, std::min(kMinReserve, limit / 2));
}

void GuardDescriptors(uint64_t limit, logger::LoggerPtr log, AcceptCall systemCall) {
  static std::once_flag once;
  std::call_once(once, [&] {
    installed.store(new Guard(limit, std::move(log), systemCall), std::memory_order_release);
  });
}

uint64_t AcceptedConnections() {
  Guard* guard = installed.load(std::memory_order_acquire);
  return guard == nullptr ? 0 : guard->Open();
}

}  // namespace dmzproxy::app

// The C library's entry points, replaced for the whole process (gRPC's listeners included).

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  return dmzproxy::app::guardedAccept(fd, address, length, 0);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return dmzproxy::app::guardedAccept(fd, address, length, flags);
}

extern "C" int close(int fd) {
  auto* guard = dmzproxy::app::installed.load(std::memory_order_acquire);
  if (guard == nullptr) {
    return dmzproxy::app::sysClose(fd);
  }
  guard->Closing(fd);
  const int result = dmzproxy::app::sysClose(fd);
  const int error = errno;
  // A descriptor is free now: the spare takes it if it is missing.
  guard->KeepSpare();
  errno = error;
  return result;
}
