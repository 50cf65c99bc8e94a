#include "internal/app/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "dmz_proxy/dmz_proxy.grpc.pb.h"
#include "internal/app/proto/outer/testLog.h"
#include "pkg/gateway/peerSockets.h"
#include "pkg/gateway/server.h"

namespace dmzproxy::app {
namespace {

// The guard is process-wide and permanent: CTest runs each test in a process of its own.

TEST(RaiseOpenFileLimitTest, LiftsTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 256) {
    GTEST_SKIP() << "hard limit " << before.rlim_max;
  }
  rlimit lowered = before;
  lowered.rlim_cur = 200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Result<uint64_t> raised = RaiseOpenFileLimit();
  ASSERT_TRUE(raised.ok()) << raised.status().message();
  EXPECT_EQ(*raised, before.rlim_max);
  EXPECT_EQ(OpenFileLimit(), before.rlim_max);
  EXPECT_EQ(*RaiseOpenFileLimit(), before.rlim_max);
}

TEST(DescriptorReserveTest, AnEighthButAtLeast256OrHalfOfASmallLimit) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {20000, 2500}, {1048576, 131072}, {2048, 256}, {1024, 256}, {300, 150}, {128, 64}, {2, 1},
  };
  for (auto [limit, reserve] : cases) {
    EXPECT_EQ(DescriptorReserve(limit), reserve) << limit;
  }
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A non-blocking listener on a free loopback port, closed at the end.
struct TestListener {
  TestListener() {
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(Address);
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0 ||
        listen(Fd, 256) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &length) != 0) {
      ADD_FAILURE() << "no listener: " << strerror(errno);
    }
  }
  ~TestListener() { ::close(Fd); }
  int Port() const { return ntohs(Address.sin_port); }

  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
};

// The soft open-file limit lowered to 128 while it lives.
struct SmallFileLimit {
  SmallFileLimit() {
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit small = before;
    small.rlim_cur = 128;
    if (setrlimit(RLIMIT_NOFILE, &small) != 0) {
      ADD_FAILURE() << "cannot lower the open-file limit: " << strerror(errno);
    }
  }
  ~SmallFileLimit() { setrlimit(RLIMIT_NOFILE, &before); }

  rlimit before{};
};

// What the child process does on its side of the listener; it touches no allocator (the parent
// may have threads) and answers on `report`.
[[noreturn]] void clientProcess(int port, int go, int report) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto dial = [&]() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Counts the connections among `fds` that the server has closed (it did so before it let
  // this process go on).
  auto closedByServer = [](const int* fds, int n) {
    static pollfd polled[80];
    for (int i = 0; i < n; ++i) {
      polled[i] = {fds[i], POLLIN, 0};
    }
    int closed = 0;
    if (poll(polled, static_cast<nfds_t>(n), 1000) > 0) {
      for (int i = 0; i < n; ++i) {
        char byte;
        if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            read(fds[i], &byte, 1) <= 0) {
          ++closed;
        }
      }
    }
    return closed;
  };
  static int first[80];
  static int second[20];
  for (int& fd : first) fd = dial();
  char step = 0;
  (void)!write(report, &step, 1);
  // The parent has accepted what the cap allows: the rest were closed.
  (void)!read(go, &step, 1);
  char closed = static_cast<char>(closedByServer(first, 80));
  (void)!write(report, &closed, 1);
  // The parent's table is full now.
  (void)!read(go, &step, 1);
  for (int& fd : second) fd = dial();
  (void)!write(report, &step, 1);
  (void)!read(go, &step, 1);
  closed = static_cast<char>(closedByServer(second, 20));
  (void)!write(report, &closed, 1);
  // The parent's table has room again.
  (void)!read(go, &step, 1);
  int last = dial();
  (void)!write(report, &step, 1);
  (void)!read(go, &step, 1);
  (void)last;
  _exit(0);
}

// Each accepted connection is known by its peer's name, as gRPC names it, until it is closed.
TEST(DescriptorGuardTest, AcceptedConnectionsAreKnownByTheirPeerUntilClosed) {
  outer::testing::LogLines log;
  GuardDescriptors(OpenFileLimit(), log.Logger());
  TestListener test;
  const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&test.Address), sizeof(test.Address)), 0);
  sockaddr_in own{};
  socklen_t length = sizeof(own);
  ASSERT_EQ(getsockname(caller, reinterpret_cast<sockaddr*>(&own), &length), 0);
  const std::string name = gateway::PeerName(reinterpret_cast<sockaddr*>(&own), length);
  EXPECT_FALSE(gateway::PeerTrafficOf(name));

  int accepted = -1;
  for (int tries = 0; accepted < 0 && tries < 1000; ++tries) {
    accepted = accept4(test.Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(gateway::PeerTrafficOf(name));
  ::close(accepted);
  EXPECT_FALSE(gateway::PeerTrafficOf(name));
  ::close(caller);
}

// A limit of 128 descriptors leaves 64 to accepted connections: connections over that are
// closed at once, and so is a waiting one when no descriptor is left at all; either way the
// listener keeps accepting once there is room.
TEST(DescriptorGuardTest, ConnectionsOverTheCapAreClosedAndTheListenerGoesOn) {
  if (openDescriptors() > 32) {
    GTEST_SKIP() << "too many descriptors open already for a limit of 128";
  }
  SmallFileLimit small;
  outer::testing::LogLines log;
  GuardDescriptors(128, log.Logger());

  TestListener test;
  const int listener = test.Fd;
  int go[2];
  int report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clientProcess(test.Port(), go[0], report[1]);
  }
  char byte = 0;
  auto next = [&]() {
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    EXPECT_EQ(read(report[0], &byte, 1), 1);
    return static_cast<int>(byte);
  };
  ASSERT_EQ(read(report[0], &byte, 1), 1);

  // 80 connections wait: 64 are accepted, 16 closed, and the caller sees "try again".
  std::vector<int> accepted;
  for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    accepted.push_back(fd);
  }
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(accepted.size(), 64u);
  EXPECT_EQ(AcceptedConnections(), 64u);
  EXPECT_EQ(next(), 16);
  EXPECT_EQ(log.Matching({"\"level\":\"[WARN]\"", "incoming connections refused",
                          "1 refused so far, 64 accepted connections open, at most 64 allowed"})
                .size(),
            1u)
      << ::testing::PrintToString(log.Lines());
  for (int i = 0; i < 10; ++i) {
    ::close(accepted.back());
    accepted.pop_back();
  }
  EXPECT_EQ(AcceptedConnections(), 54u);

  // No descriptor left at all: the waiting connections are closed, and accept says "try again"
  // rather than "too many open files".
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    filler.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  EXPECT_EQ(write(go[1], &byte, 1), 1);
  EXPECT_EQ(read(report[0], &byte, 1), 1);  // the 20 are connected
  EXPECT_EQ(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(next(), 20);

  // Room again: the listener accepts.
  for (int fd : filler) {
    ::close(fd);
  }
  EXPECT_EQ(write(go[1], &byte, 1), 1);
  EXPECT_EQ(read(report[0], &byte, 1), 1);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  int last = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(last, 0);
  EXPECT_EQ(AcceptedConnections(), 55u);

  EXPECT_EQ(write(go[1], &byte, 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(last);
  for (int fd : accepted) {
    ::close(fd);
  }
  EXPECT_EQ(AcceptedConnections(), 0u);
}

// The system's accept4 with faults put in on purpose: the next `injectedCount` calls fail with
// `injectedError`. For an error that the system reports for a connection it has dequeued, the
// waiting connection is taken and closed first, as the system does. Records the address length
// each call is given.
std::atomic<int> injectedError{0};
std::atomic<int> injectedCount{0};
std::atomic<int> fired{0};
std::atomic<socklen_t> shortestLength{~socklen_t{0}};

int systemAccept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  return static_cast<int>(syscall(SYS_accept4, listener, address, length, flags));
}

bool dequeues(int error) {
  return error != ENOBUFS && error != ENOMEM && error != EPERM && error != EMFILE &&
         error != ENFILE && error != EAGAIN && error != EINTR;
}

int faultyAccept(int listener, sockaddr* address, socklen_t* length, int flags) {
  if (length != nullptr) {
    socklen_t seen = shortestLength.load();
    while (*length < seen && !shortestLength.compare_exchange_weak(seen, *length)) {
    }
  }
  if (injectedCount.load() <= 0 || injectedCount.fetch_sub(1) <= 0) {
    return systemAccept4(listener, address, length, flags);
  }
  const int error = injectedError.load();
  if (dequeues(error)) {
    const int taken = systemAccept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (taken >= 0) {
      syscall(SYS_close, taken);
    }
  }
  if (length != nullptr) {
    *length = 0;  // as the system may leave it
  }
  fired.fetch_add(1);
  errno = error;
  return -1;
}

bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A connection to 127.0.0.1:`port` that sends nothing; -1 on failure.
int dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True once the peer has closed `fd`, false after `ms` without.
bool closedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return poll(&p, 1, ms) == 1 && read(fd, &byte, 1) <= 0;
}

// A gRPC listener of the serving layer goes on accepting after every error that accept4 may
// report: gRPC 1.51 itself stops for good on all but EINTR, EAGAIN and ECONNABORTED.
TEST(DescriptorGuardTest, AGRPCListenerSurvivesEveryAcceptError) {
  outer::testing::LogLines log;
  GuardDescriptors(OpenFileLimit(), log.Logger(), faultyAccept);
  gateway::ServerOptions options;
  options.Threads = 2;
  gateway::Server server(std::move(options));
  auto table = gateway::NewServiceTable("dmz_proxy.DmzProxyOuter");
  ASSERT_TRUE(table.ok());
  gateway::Service service(std::move(*table));
  ASSERT_TRUE(service
                  .Handle("HealthCheck",
                          [](gateway::CallView& call) {
                            return gateway::Answer::Reply(*call.Method().ResponsePrototype);
                          })
                  .ok());
  ASSERT_TRUE(server.Register(std::move(service)).ok());
  ASSERT_TRUE(server.Start("127.0.0.1:0").ok());
  const std::string address = "127.0.0.1:" + std::to_string(server.Port());
  auto call = [&] {
    auto stub = dmz_proxy::DmzProxyOuter::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    dmz_proxy::HealthCheckRequest request;
    dmz_proxy::HealthCheckResponse response;
    return stub->HealthCheck(&context, request, &response);
  };
  ASSERT_TRUE(call().ok());

  const int errors[] = {ENOBUFS,     ENOMEM,      EPERM,        EMFILE, ENFILE,       EPROTO,
                        ENETDOWN,    ENOPROTOOPT, EHOSTDOWN,    ENONET, EHOSTUNREACH, EOPNOTSUPP,
                        ENETUNREACH, ETIMEDOUT,   ECONNABORTED, EINTR};
  for (int error : errors) {
    SCOPED_TRACE(strerror(error));
    fired.store(0);
    injectedError.store(error);
    injectedCount.store(1);
    const int waiting = dial(server.Port());
    ASSERT_GE(waiting, 0);
    ASSERT_TRUE(eventually([] { return fired.load() == 1; }));
    grpc::Status status = call();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    ::close(waiting);
  }
  EXPECT_FALSE(log.Matching({"\"level\":\"[WARN]\"", "accept on listener",
                             "failed: No buffer space available; the connection waits, the "
                             "listener tries again"})
                   .empty())
      << ::testing::PrintToString(log.Lines());
  server.Shutdown();
}

// One accept() call refuses or loses a bounded number of connections, then says "try again";
// each pass gets the caller's address length anew; the errors make one Warn line.
TEST(DescriptorGuardTest, OneAcceptLosesABoundedNumberOfConnections) {
  outer::testing::LogLines log;
  GuardDescriptors(OpenFileLimit(), log.Logger(), faultyAccept);
  TestListener listener;
  const int waiting = dial(listener.Port());

  injectedError.store(ENETDOWN);
  injectedCount.store(100);
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof(peer);
  shortestLength.store(~socklen_t{0});
  EXPECT_EQ(accept4(listener.Fd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC),
            -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(fired.load(), 64);
  EXPECT_EQ(shortestLength.load(), sizeof(peer));
  EXPECT_TRUE(closedByPeer(waiting, 5000)) << "the connection that the system dropped";
  EXPECT_EQ(log.Matching({"accept on listener",
                          "failed: Network is down; that connection is "
                          "lost, the listener goes on"})
                .size(),
            1u)
      << ::testing::PrintToString(log.Lines());
  ::close(waiting);
}

// A connection closed without close() leaves its number marked; the next connection that gets
// the number takes its place instead of counting twice, so the cap is never reached by ghosts.
TEST(DescriptorGuardTest, AStaleMarkCountsOnce) {
  outer::testing::LogLines log;
  GuardDescriptors(128, log.Logger());  // at most 64 accepted connections
  TestListener listener;
  constexpr int kConnections = 200;
  std::thread clients([port = listener.Port()] {
    for (int i = 0; i < kConnections; ++i) {
      const int fd = dial(port);
      closedByPeer(fd, 5000);
      ::close(fd);
    }
  });
  int accepted = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (accepted < kConnections && std::chrono::steady_clock::now() < deadline) {
    pollfd p{listener.Fd, POLLIN, 0};
    poll(&p, 1, 100);
    for (int fd; (fd = accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      ++accepted;
      syscall(SYS_close, fd);  // past the guard, as dup2 over it would be
    }
  }
  clients.join();
  EXPECT_EQ(accepted, kConnections);
  EXPECT_LE(AcceptedConnections(), 2u);
  EXPECT_TRUE(log.Matching({"incoming connections refused"}).empty())
      << ::testing::PrintToString(log.Lines());
}

// A spare that could not be opened at start is opened once a descriptor is free, so that a
// connection waiting at the limit is taken and closed rather than left for the poller to find
// again at once.
TEST(DescriptorGuardTest, ASpareMissingAtStartIsOpenedOnceADescriptorIsFree) {
  if (openDescriptors() > 32) {
    GTEST_SKIP() << "too many descriptors open already for a limit of 128";
  }
  SmallFileLimit small;
  TestListener listener;
  sockaddr_in addr = listener.Address;
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int later = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  outer::testing::LogLines log;
  auto logger = log.Logger();
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    filler.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  GuardDescriptors(128, logger);  // no descriptor for the spare
  ::close(filler.back());         // the spare takes it
  filler.pop_back();
  ASSERT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);

  std::atomic<bool> closed{false};
  std::thread caller([&] {
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      closed.store(closedByPeer(client, 5000));
    }
  });
  pollfd p{listener.Fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EAGAIN);
  caller.join();
  EXPECT_TRUE(closed.load()) << "the waiting connection was taken with the spare and closed";

  for (int fd : filler) {
    ::close(fd);
  }
  ASSERT_EQ(connect(later, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  const int accepted = accept4(listener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(later);
  ::close(client);
}

}  // namespace
}  // namespace dmzproxy::app
