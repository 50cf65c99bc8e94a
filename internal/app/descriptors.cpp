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

namespace dmzproxy::app {
namespace {

// Accepted descriptors at or above it are refused: four million connections are beyond the
// memory of any one process anyway, and the bookkeeping stays a few MiB.
constexpr uint64_t kMaxTracked = uint64_t{1} << 22;
// The fewest descriptors kept free: a pass of fleet probes, the upstream and cloud connections.
constexpr uint64_t kMinReserve = 256;
// One Warn line per this interval at most while connections are refused.
constexpr std::chrono::seconds kWarnInterval(10);

int sysAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
  return static_cast<int>(::syscall(SYS_accept4, listener, address, length, flags));
}

int sysClose(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errnoText(int error) { return std::generic_category().message(error); }

class Guard final {
 public:
  Guard(uint64_t limit, logger::LoggerPtr log)
      : cap(limit - DescriptorReserve(limit)),
        tracked(std::min(limit, kMaxTracked)),
        accepted(std::make_unique<std::atomic<bool>[]>(tracked)),
        log(std::move(log)),
        lastWarn(steadyMillis() - 2 * std::chrono::milliseconds(kWarnInterval).count()) {
    spare = openSpare();
  }

  // Counts `fd` in when the cap allows it.
  bool Admit(int fd) {
    if (static_cast<uint64_t>(fd) >= tracked) {
      return false;
    }
    if (open.fetch_add(1) + 1 > cap) {
      open.fetch_sub(1);
      return false;
    }
    accepted[fd].store(true);
    if (spareMissing.load()) {
      restoreSpare();
    }
    return true;
  }

  // Counts `fd` out when it is an accepted connection. Called before the descriptor is closed,
  // so a later accept that gets the same number counts it in again.
  void Closing(int fd) {
    if (fd >= 0 && static_cast<uint64_t>(fd) < tracked && accepted[fd].load() &&
        accepted[fd].exchange(false)) {
      open.fetch_sub(1);
    }
  }

  // With no descriptor left: takes the connection waiting on `listener` with the spare one and
  // closes it. False (errno set) when there was none to take or no spare.
  bool DropWaiting(int listener) {
    std::lock_guard<std::mutex> hold(spareLock);
    if (spare < 0) {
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
    const int64_t now = steadyMillis();
    int64_t last = lastWarn.load();
    if (now - last < std::chrono::milliseconds(kWarnInterval).count() ||
        !lastWarn.compare_exchange_strong(last, now)) {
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

  uint64_t Open() const { return static_cast<uint64_t>(std::max<int64_t>(open.load(), 0)); }

 private:
  static int openSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  void restoreSpare() {
    std::lock_guard<std::mutex> hold(spareLock);
    if (spare < 0) {
      spare = openSpare();
    }
    spareMissing.store(spare < 0);
  }

  // Set at construction, then read-only.
  const int64_t cap;
  const uint64_t tracked;
  const std::unique_ptr<std::atomic<bool>[]> accepted;  // by descriptor: an accepted connection
  const logger::LoggerPtr log;

  std::atomic<int64_t> open{0};  // accepted connections open now
  std::atomic<uint64_t> refused{0};
  std::atomic<int64_t> lastWarn;  // steady milliseconds of the last Warn line
  std::mutex spareLock;           // guards spare
  int spare = -1;                 // kept open to take a waiting connection with
  std::atomic<bool> spareMissing{false};
};

// Installed once and never released: the wrappers may run on any thread at any time.
std::atomic<Guard*> installed{nullptr};

bool nonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int guardedAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
  Guard* guard = installed.load(std::memory_order_acquire);
  for (;;) {
    const int fd = sysAccept(listener, address, length, flags);
    if (guard == nullptr) {
      return fd;
    }
    if (fd >= 0) {
      if (guard->Admit(fd)) {
        return fd;
      }
      // Over the cap: closed at once. A blocking listener then waits for the next connection,
      // as a blocking accept does.
      sysClose(fd);
      guard->NoteRefused();
      continue;
    }
    // A blocking listener's caller waits and tries again on these (the profiling listener
    // does); a non-blocking one may not (gRPC 1.51 stops accepting for good), so there the
    // waiting connection is closed and the caller waits for the next one.
    if ((errno != EMFILE && errno != ENFILE) || !nonBlocking(listener)) {
      return -1;
    }
    if (!guard->DropWaiting(listener)) {
      errno = EAGAIN;
      return -1;
    }
    guard->NoteRefused();
  }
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

void GuardDescriptors(uint64_t limit, logger::LoggerPtr log) {
  static std::once_flag once;
  std::call_once(
      once, [&] { installed.store(new Guard(limit, std::move(log)), std::memory_order_release); });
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
  if (auto* guard = dmzproxy::app::installed.load(std::memory_order_acquire)) {
    guard->Closing(fd);
  }
  return dmzproxy::app::sysClose(fd);
}
