#include "internal/app/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/app/proto/outer/testLog.h"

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

// A limit of 128 descriptors leaves 64 to accepted connections: connections over that are
// closed at once, and so is a waiting one when no descriptor is left at all; either way the
// listener keeps accepting once there is room.
TEST(DescriptorGuardTest, ConnectionsOverTheCapAreClosedAndTheListenerGoesOn) {
  if (openDescriptors() > 32) {
    GTEST_SKIP() << "too many descriptors open already for a limit of 128";
  }
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  outer::testing::LogLines log;
  GuardDescriptors(128, log.Logger());

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 256), 0);
  socklen_t len = sizeof(addr);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int go[2];
  int report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    clientProcess(ntohs(addr.sin_port), go[0], report[1]);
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
  ::close(listener);
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace dmzproxy::app
