// A host that closes or reuses descriptor numbers it did not open (closefrom
// after a fork, the "close everything above 2" loop of a daemon, its own
// sockets taking the freed numbers) must not reach the descriptors a thread
// sleeps on in the library: no spinning, no sleep that a set event cannot
// end, no byte read from or written to the host's descriptors, and no
// descriptor of the library left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_sync.h"
#include "support/case_name.h"
#include "support/host_sockets.h"
#include "support/seam_rules.h"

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

// The calling thread's wake pair, which its first sleep makes: the numbers a
// host would hit. waited, when given, gets that sleep's result.
std::vector<int> FirstSleepsPair(Os::HANDLE event, Os::DWORD* waited = nullptr) {
  const std::vector<int> before = OpenDescriptors();
  const Os::DWORD result = Os::WaitForSingleObject(event, 1);
  if (waited != nullptr) *waited = result;
  return Added(before, OpenDescriptors());
}

// Joins the sleeper once its result is in. A wait that a set event did not
// end is a failure, and its thread, asleep for good, is left to the process's
// end.
template <class T>
bool JoinedOnceDone(std::thread& sleeper, const std::future<T>& result) {
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the set event did not end the wait";
    sleeper.detach();
    return false;
  }
  sleeper.join();
  return true;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

using TestSupport::CHostSocketPair;
using TestSupport::EHostSocket;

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
    pairPromise.set_value(FirstSleepsPair(event));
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
  auto host = std::make_unique<CHostSocketPair>(c.reuse == Reuse::NonBlockingSocket ? EHostSocket::NonBlockingUdp
                                                                                     : EHostSocket::BlockingUdp);
  auto takeOver = [&] {
    for (int fd : targets) {
      if (c.reuse == Reuse::None) {
        ::close(fd);
      } else {
        ::dup2(host->End(), fd);  // closes ours and gives the number to the host's socket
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

  std::printf("%s: the set event ended the wait after %.1f ms of it, %.2f ms of CPU\n", c.name, waitMs.load(),
              cpuMs.load());
  EXPECT_EQ(result.load(), Os::WAIT_OBJECT_0);
  EXPECT_LT(waitMs.load(), 1000.0) << "the set event ended the wait";
  EXPECT_LT(cpuMs.load(), 30.0) << "the wait slept instead of spinning";
  if (c.reuse != Reuse::None) {
    EXPECT_EQ(CHostSocketPair::Pending(host->End()), host->Queued()) << "the host's queued datagrams are all there";
    EXPECT_EQ(CHostSocketPair::Pending(host->Peer()), 0u) << "nothing was sent through the host's socket";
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
    pairPromise.set_value(FirstSleepsPair(event));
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

// The same quiet take-over while the event is set during the wait: the wait
// checks its pair after at most one short first sleep, so the set event ends
// it within milliseconds, an infinite wait included.
class WakePairTakenOverQuietlyWhileSet : public ::testing::TestWithParam<Os::DWORD> {};

TEST_P(WakePairTakenOverQuietlyWhileSet, EndsWithinMilliseconds) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(quiet, 0);
  std::promise<std::vector<int>> pairPromise;
  std::promise<void> takenOver;
  std::promise<double> waited;
  std::thread sleeper([&, limit = GetParam()] {
    pairPromise.set_value(FirstSleepsPair(event));
    takenOver.get_future().wait();
    const auto start = Clock::now();
    const Os::DWORD result = Os::WaitForSingleObject(event, limit);
    waited.set_value(result == Os::WAIT_OBJECT_0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count()
                                                 : -1);
  });
  const std::vector<int> pair = pairPromise.get_future().get();
  ASSERT_FALSE(pair.empty());
  for (int fd : pair) ::dup2(quiet, fd);  // every number of the pair is the host's quiet socket now
  takenOver.set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Os::SetEvent(event));
  std::future<double> result = waited.get_future();
  if (!JoinedOnceDone(sleeper, result)) return;
  const double ms = result.get();
  EXPECT_GE(ms, 0) << "the wait did not take the event";
  EXPECT_LT(ms, 600.0) << "the set event ended the wait late";
  for (int fd : pair) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the host's number was closed";
    ::close(fd);
  }
  ::close(quiet);
  Os::CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Limits, WakePairTakenOverQuietlyWhileSet, ::testing::Values(Os::DWORD{3000}, Os::INFINITE));

// A quiet take-over of the read end while a wait sleeps, long after its
// first sleep: the wake goes to a file the poll no longer looks at, and the
// set event is still seen within one short sleep, an infinite wait included.
class WakePairTakenOverQuietlyLater : public ::testing::TestWithParam<Os::DWORD> {};

TEST_P(WakePairTakenOverQuietlyLater, TheSetEventIsSeenWithinOneShortSleep) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  const int quiet = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(quiet, 0);
  std::promise<std::vector<int>> pairPromise;
  std::promise<void> asleep;
  std::promise<Clock::time_point> ended;
  std::thread sleeper([&, limit = GetParam()] {
    pairPromise.set_value(FirstSleepsPair(event));
    asleep.set_value();
    const Os::DWORD result = Os::WaitForSingleObject(event, limit);
    ended.set_value(result == Os::WAIT_OBJECT_0 ? Clock::now() : Clock::time_point{});
  });
  const std::vector<int> pair = pairPromise.get_future().get();
  ASSERT_FALSE(pair.empty());
  asleep.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well past any first sleep
  ::dup2(quiet, pair.front());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto set = Clock::now();
  ASSERT_TRUE(Os::SetEvent(event));
  std::future<Clock::time_point> result = ended.get_future();
  if (!JoinedOnceDone(sleeper, result)) return;
  const Clock::time_point end = result.get();
  ASSERT_NE(end, Clock::time_point{}) << "the wait did not take the event";
  const double late = std::chrono::duration<double, std::milli>(end - set).count();
  std::printf("the set event ended the wait %.1f ms after it was set\n", late);
  // 20 ms by design; the rest is room for a loaded machine.
  EXPECT_LT(late, 250.0) << "the wait slept on after the wake was lost";
  EXPECT_NE(::fcntl(pair.front(), F_GETFD), -1) << "the host's number is still open";
  ::close(pair.front());
  ::close(quiet);
  Os::CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Limits, WakePairTakenOverQuietlyLater, ::testing::Values(Os::DWORD{3000}, Os::INFINITE));

// A thread that cannot make a wake pair (no descriptor left, a sandbox that
// refuses socketpair) still waits: on its objects alone, in short sleeps, so
// that a set event ends the wait within one of them, the wait's own timeout
// still holds and the pair's failure is not left as the last-error value.
TEST(WakePairUnavailable, TheWaitStillEndsOnTheEventAndOnItsTimeout) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  std::thread waiter([event] {
    // A new thread: it has no pair yet, and its first sleep makes one.
    Os::Seam::ScopedRule refused(Os::Seam::OnThisThread(
        Os::Seam::FailCall(Os::Seam::Hook::socketpair, Os::ERROR_TOO_MANY_OPEN_FILES)));
    Os::SetLastError(0x0BADF00D);
    auto start = Clock::now();
    EXPECT_EQ(Os::WaitForSingleObject(event, 100), Os::WAIT_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(95)) << "the wait timed out early";
    EXPECT_EQ(Os::GetLastError(), 0x0BADF00Du) << "the failed pair's reason was left behind";
    std::thread setter([event] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Os::SetEvent(event);
    });
    start = Clock::now();
    EXPECT_EQ(Os::WaitForSingleObject(event, Os::INFINITE), Os::WAIT_OBJECT_0);
    // 100 ms and one short sleep; the rest is room for a loaded machine.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(700)) << "the set event was seen late";
    setter.join();
    EXPECT_GT(refused.Injections(), 0u);
  });
  waiter.join();
  Os::CloseHandle(event);
}

// The child of a fork shares the parent's wake pairs' files: it closes its
// copies, so that its waits never take a wake meant for the parent's, and a
// wait of its own makes a fresh pair.
TEST(WakePairFork, TheChildClosesTheInheritedPairsAndMakesItsOwn) {
  Os::HANDLE event = Os::CreateEventW(nullptr, Os::FALSE_, Os::FALSE_, nullptr);
  ASSERT_NE(event, nullptr);
  Os::DWORD waited = 0;
  const std::vector<int> pair = FirstSleepsPair(event, &waited);  // this thread's
  EXPECT_EQ(waited, Os::WAIT_TIMEOUT);
  ASSERT_FALSE(pair.empty());
  const pid_t child = fork();
  if (child == 0) {
    bool closed = true;
    for (int fd : pair) closed = closed && ::fcntl(fd, F_GETFD) == -1;
    const bool waits = Os::WaitForSingleObject(event, 1) == Os::WAIT_TIMEOUT;
    _exit(closed && waits ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept a pair or could not wait";
  for (int fd : pair) EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the parent's pair was closed";
  // The parent's pair still works: a set event from another thread wakes it.
  std::thread setter([event] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Os::SetEvent(event);
  });
  const auto start = Clock::now();
  EXPECT_EQ(Os::WaitForSingleObject(event, 2000), Os::WAIT_OBJECT_0);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  setter.join();
  Os::CloseHandle(event);
}

}  // namespace
