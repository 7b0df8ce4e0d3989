// A host that closes or reuses descriptor numbers it did not open (closefrom
// after a fork, the "close everything above 2" loop of a daemon, its own
// sockets taking the freed numbers) must not reach the descriptors a thread
// sleeps on in the library: no spinning, no sleep that a set event cannot
// end, no byte read from or written to the host's descriptors, and no
// descriptor of the library left behind.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_sync.h"
#include "support/case_name.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::vector<int> Added(const std::vector<int>& before, const std::vector<int>& after) {
  std::vector<int> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  return added;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// A connected pair of host UDP sockets on loopback: the one that takes over a
// library number, with datagrams queued for the host, and its peer, which
// must receive nothing from the library.
struct HostSockets {
  int socket = -1;
  int peer = -1;

  explicit HostSockets(bool nonBlocking) {
    socket = ::socket(AF_INET, SOCK_DGRAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in b = a;
    socklen_t length = sizeof a;
    ::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &length);
    ::bind(peer, reinterpret_cast<sockaddr*>(&b), sizeof b);
    length = sizeof b;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&b), &length);
    ::connect(socket, reinterpret_cast<sockaddr*>(&b), sizeof b);
    ::connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (int i = 0; i < 3; ++i) ::send(peer, "host", 4, 0);
  }
  ~HostSockets() {
    ::close(socket);
    ::close(peer);
  }

  static int Pending(int fd) {
    int count = 0;
    char buffer[64];
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
  }
};

enum class When { BeforeTheWait, DuringTheSleep };
enum class Which { ReadEnd, WriteEnd, Both };
enum class Reuse { None, BlockingSocket, NonBlockingSocket };

struct TakeOverCase {
  const char* name;
  When when;
  Which which;
  Reuse reuse;
};

class WakePairTakenOver : public ::testing::TestWithParam<TakeOverCase> {};

TEST_P(WakePairTakenOver, NeverSpinsReachesNoHostDescriptorAndStillWakes) {
  const TakeOverCase& c = GetParam();
  const std::vector<int> baseline = OpenDescriptors();
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);

  std::promise<std::vector<int>> pairPromise;
  std::promise<void> takenOver;
  std::promise<void> asleep;
  std::atomic<double> waitMs{0}, cpuMs{0};
  std::atomic<Os::DWORD> result{0};
  std::thread sleeper([&] {
    // The thread's first sleep makes its wake pair: the numbers a host would hit.
    const std::vector<int> before = OpenDescriptors();
    Os::WaitForSingleObject(event, 1);
    pairPromise.set_value(Added(before, OpenDescriptors()));
    takenOver.get_future().wait();
    const double cpu = ThreadCpuMs();
    const auto start = Clock::now();
    asleep.set_value();
    result = Os::WaitForSingleObject(event, 3000);
    waitMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    cpuMs = ThreadCpuMs() - cpu;
  });
  const std::vector<int> pair = pairPromise.get_future().get();
  ASSERT_FALSE(pair.empty()) << "a thread that slept holds its wake descriptors";

  // The first made is the one a sleep polls, the last the one a wake writes.
  std::vector<int> targets;
  if (c.which != Which::WriteEnd) targets.push_back(pair.front());
  if (c.which != Which::ReadEnd && pair.back() != pair.front()) targets.push_back(pair.back());
  if (targets.empty()) targets.push_back(pair.back());
  auto host = std::make_unique<HostSockets>(c.reuse == Reuse::NonBlockingSocket);
  auto takeOver = [&] {
    for (int fd : targets) {
      if (c.reuse == Reuse::None) {
        ::close(fd);
      } else {
        ::dup2(host->socket, fd);  // closes ours and gives the number to the host's socket
      }
    }
  };
  std::future<void> asleepFuture = asleep.get_future();
  if (c.when == When::BeforeTheWait) takeOver();
  takenOver.set_value();
  asleepFuture.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (c.when == When::DuringTheSleep) takeOver();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Os::SetEvent(event));
  sleeper.join();

  EXPECT_EQ(result.load(), Os::WAIT_OBJECT_0);
  EXPECT_LT(waitMs.load(), 1000.0) << "the set event ended the wait";
  EXPECT_LT(cpuMs.load(), 30.0) << "the wait slept instead of spinning";
  if (c.reuse != Reuse::None) {
    EXPECT_EQ(HostSockets::Pending(host->socket), 3) << "the host's queued datagrams are all there";
    EXPECT_EQ(HostSockets::Pending(host->peer), 0) << "nothing was sent through the host's socket";
    for (int fd : targets) {
      EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the host's number " << fd << " is still open";
      ::close(fd);
    }
  }
  host.reset();
  Os::CloseHandle(event);
  EXPECT_EQ(OpenDescriptors(), baseline) << "the exited thread's pairs are closed, the host's numbers untouched";
}

// The one take-over the poll cannot see: the read end closed before a sleep
// and its number given to a host socket that stays quiet. That sleep cannot
// be woken and runs to its limit (no spin, the host's socket untouched); it
// is noticed there, and the next wait is woken by a set event again.
TEST(WakePairTakenOverQuietly, DelaysOneSleepAtMost) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(quiet, 0);
  std::promise<std::vector<int>> pairPromise;
  std::promise<void> takenOver, secondWait;
  std::atomic<Os::DWORD> first{0}, second{0};
  std::atomic<double> firstCpuMs{0}, secondMs{0};
  std::thread sleeper([&] {
    const std::vector<int> before = OpenDescriptors();
    Os::WaitForSingleObject(event, 1);
    pairPromise.set_value(Added(before, OpenDescriptors()));
    takenOver.get_future().wait();
    const double cpu = ThreadCpuMs();
    first = Os::WaitForSingleObject(event, 300);
    firstCpuMs = ThreadCpuMs() - cpu;
    const auto start = Clock::now();
    secondWait.set_value();
    second = Os::WaitForSingleObject(event, 3000);
    secondMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
  const std::vector<int> pair = pairPromise.get_future().get();
  ASSERT_FALSE(pair.empty());
  ::dup2(quiet, pair.front());  // the read end's number is the host's quiet socket now
  std::future<void> secondFuture = secondWait.get_future();
  takenOver.set_value();
  secondFuture.wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(Os::SetEvent(event));
  sleeper.join();
  EXPECT_EQ(first.load(), Os::WAIT_TIMEOUT);
  EXPECT_LT(firstCpuMs.load(), 30.0) << "the sleep that could not be woken slept";
  EXPECT_EQ(second.load(), Os::WAIT_OBJECT_0);
  EXPECT_LT(secondMs.load(), 1000.0) << "the next wait has a working pair";
  EXPECT_NE(::fcntl(pair.front(), F_GETFD), -1) << "the host's number is still open";
  ::close(pair.front());
  ::close(quiet);
  Os::CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(
    Host, WakePairTakenOver,
    ::testing::Values(
        TakeOverCase{"ReadEndClosed", When::BeforeTheWait, Which::ReadEnd, Reuse::None},
        TakeOverCase{"WriteEndClosed", When::BeforeTheWait, Which::WriteEnd, Reuse::None},
        TakeOverCase{"BothClosed", When::BeforeTheWait, Which::Both, Reuse::None},
        TakeOverCase{"ReadEndReusedBlocking", When::BeforeTheWait, Which::ReadEnd, Reuse::BlockingSocket},
        TakeOverCase{"BothReusedBlocking", When::BeforeTheWait, Which::Both, Reuse::BlockingSocket},
        TakeOverCase{"BothReusedNonBlocking", When::BeforeTheWait, Which::Both, Reuse::NonBlockingSocket},
        TakeOverCase{"WriteEndReusedNonBlocking", When::BeforeTheWait, Which::WriteEnd, Reuse::NonBlockingSocket},
        TakeOverCase{"ReadEndClosedAsleep", When::DuringTheSleep, Which::ReadEnd, Reuse::None},
        TakeOverCase{"BothClosedAsleep", When::DuringTheSleep, Which::Both, Reuse::None},
        TakeOverCase{"ReadEndReusedAsleep", When::DuringTheSleep, Which::ReadEnd, Reuse::NonBlockingSocket},
        TakeOverCase{"WriteEndReusedAsleep", When::DuringTheSleep, Which::WriteEnd, Reuse::NonBlockingSocket},
        TakeOverCase{"BothReusedAsleep", When::DuringTheSleep, Which::Both, Reuse::BlockingSocket}),
    TestSupport::CaseName());

}  // namespace
#endif
