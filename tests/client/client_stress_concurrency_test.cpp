// Requests from many threads for a bounded time (QELC_STRESS_SECONDS, set by
// the build: seconds natively, tens of seconds under TSan) against a
// responder in this process, while the host around them does what hosts do:
// threads come and go, handles are shut down and freed during calls, and on
// POSIX signals interrupt the sleeps, children are forked and close every
// descriptor, and the library's own wake descriptors are taken over by the
// host's sockets. Every request must end as it should (answered with its own
// socket's port, or interrupted), and the host's descriptors keep their data
// but for the one receive a race between a check and its use can take.
#include "qelclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_net.h"
#include "support/net_test_support.h"

#if !defined(_WIN32)
#include <csignal>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
using WString = std::basic_string<Os::WCHAR>;

double StressSeconds() {
  const char* text = std::getenv("QELC_STRESS_SECONDS");
  const double seconds = text != nullptr ? std::atof(text) : 0;
  return seconds > 0 ? seconds : 2;
}

// Answers every Binding Request with the sender's address as MAPPED-ADDRESS,
// on its own thread, until told to stop.
class CResponder {
 public:
  CResponder() {
    m_thread = std::thread([this] { Serve(); });
  }
  ~CResponder() {
    m_stop = true;
    NetTest::UdpSocket poke;
    poke.SendTo(m_socket.Port(), "stop", 4);
    m_thread.join();
  }
  bool Ok() const { return m_socket.Ok(); }
  std::uint16_t Port() const { return m_socket.Port(); }

 private:
  void Serve() {
    while (!m_stop) {
      unsigned char in[2048];
      Os::SOCKADDR_IN from{};
      int fromLength = sizeof from;
      const int n = Os::recvfrom(m_socket.Get(), reinterpret_cast<char*>(in), sizeof in, 0,
                                 reinterpret_cast<Os::SOCKADDR*>(&from), &fromLength);
      if (n < 20 || in[0] != 0x00 || in[1] != 0x01) continue;
      unsigned char out[32];
      std::memcpy(out, in, 20);
      out[0] = 0x01;
      out[1] = 0x01;
      out[2] = 0x00;
      out[3] = 12;
      const unsigned char attribute[4] = {0x00, 0x01, 0x00, 0x08};
      std::memcpy(out + 20, attribute, 4);
      out[24] = 0;
      out[25] = 1;
      std::memcpy(out + 26, &from.sin_port, 2);
      std::memcpy(out + 28, &from.sin_address, 4);
      Os::sendto(m_socket.Get(), reinterpret_cast<const char*>(out), sizeof out, 0,
                 reinterpret_cast<Os::SOCKADDR*>(&from), fromLength);
    }
  }

  NetTest::UdpSocket m_socket;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

struct CTally {
  std::atomic<long> answered{0};
  std::atomic<long> interrupted{0};
  std::atomic<long> flooded{0};   // interrupted while flooded
  std::atomic<long> shutDown{0};  // ended by a shutdown for reading
  std::atomic<long> wrong{0};
  std::mutex mutex;
  std::string firstWrong;

  void Wrong(const std::string& what) {
    if (wrong.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      firstWrong = what;
    }
  }
};

const WString kLoopbackName = {'1', '2', '7', '.', '0', '.', '0', '.', '1'};

// Held while the test makes a socket of its own and while the host's take-over
// below picks a number and strikes it: a wake descriptor the library closes
// in between may get a new wake pair, never one of the test's sockets. A
// socket swapped under a call is tested on its own; here it would only make
// the outcome depend on timing.
std::mutex g_numbers;

void MakeSocket(std::optional<NetTest::UdpSocket>& socket) {
  std::lock_guard<std::mutex> lock(g_numbers);
  socket.emplace();
}

// A few requests on a handle and a socket of this thread's, then it ends.
void Worker(std::uint16_t port, Clock::time_point end, CTally& tally) {
  std::uint64_t handle = 0;
  if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1) return tally.Wrong("init");
  for (int i = 0; i < 20 && Clock::now() < end; ++i) {
    std::optional<NetTest::UdpSocket> socket;
    MakeSocket(socket);
    if (!socket->Ok()) continue;
    std::uint32_t address = 0;
    std::uint16_t mapped = 0;
    const int result = QELC_GetAddress(handle, kLoopbackName.c_str(), port, socket->Get(), &address, &mapped);
    const Os::DWORD error = Os::GetLastError();
    if (result == 1 && address == NetTest::kLoopback && mapped == socket->Port()) {
      ++tally.answered;
    } else {
      tally.Wrong("request ended with " + std::to_string(result) + ", error " + std::to_string(error) +
                  ", port " + std::to_string(mapped) + " for " + std::to_string(socket->Port()));
    }
  }
  QELC_Free(handle);
}

// Requests to a port that never answers, shut down or freed while they wait.
void Interrupter(Clock::time_point end, CTally& tally, unsigned seed) {
  std::mt19937 random(seed);
  std::optional<NetTest::UdpSocket> silent;
  MakeSocket(silent);
  while (Clock::now() < end) {
    std::uint64_t handle = 0;
    if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1) return tally.Wrong("init");
    const bool freeAtOnce = random() % 2 == 0;
    std::thread caller([&] {
      std::optional<NetTest::UdpSocket> socket;
      MakeSocket(socket);
      Os::SetLastError(0x0BADF00D);
      std::uint32_t address = 0;
      std::uint16_t mapped = 0;
      const int result = QELC_GetAddress(handle, kLoopbackName.c_str(), silent->Port(), socket->Get(), &address, &mapped);
      const Os::DWORD error = Os::GetLastError();
      if (result == 0 && error == QELC_ERROR_INTERRUPTED) {
        ++tally.interrupted;
      } else if (!(result == 0 && error == 0x0BADF00D)) {  // freed before it began: an unknown handle
        tally.Wrong("interrupted request ended with " + std::to_string(result) + ", error " + std::to_string(error));
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 5000));
    QELC_Shutdown(handle);
    // Freed at once, the instance lives on until the call ends.
    if (freeAtOnce) QELC_Free(handle);
    const auto started = Clock::now();
    caller.join();
    if (Clock::now() - started > std::chrono::milliseconds(1000)) tally.Wrong("a shut-down request went on");
    if (!freeAtOnce) QELC_Free(handle);
  }
}

// The same with the request's socket flooded from another socket: the
// shut-down still ends it at once.
void FloodedInterrupter(Clock::time_point end, CTally& tally, unsigned seed) {
  std::mt19937 random(seed);
  std::optional<NetTest::UdpSocket> silent, flooder;
  MakeSocket(silent);
  MakeSocket(flooder);
  while (Clock::now() < end) {
    std::uint64_t handle = 0;
    if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1) return tally.Wrong("init");
    std::optional<NetTest::UdpSocket> socket;
    MakeSocket(socket);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const char junk[20] = {1, 1};
      while (flooding.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k) flooder->SendTo(socket->Port(), junk, sizeof junk);
        std::this_thread::yield();
      }
    });
    std::thread caller([&] {
      std::uint32_t address = 0;
      std::uint16_t mapped = 0;
      const int result = QELC_GetAddress(handle, kLoopbackName.c_str(), silent->Port(), socket->Get(), &address, &mapped);
      const Os::DWORD error = Os::GetLastError();
      if (result == 0 && error == QELC_ERROR_INTERRUPTED) {
        ++tally.flooded;
      } else {
        tally.Wrong("flooded request ended with " + std::to_string(result) + ", error " + std::to_string(error));
      }
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 20000));
    QELC_Shutdown(handle);
    const auto started = Clock::now();
    caller.join();
    if (Clock::now() - started > std::chrono::milliseconds(1000)) tally.Wrong("a flooded request went on");
    flooding = false;
    flood.join();
    QELC_Free(handle);
  }
}

#if !defined(_WIN32)
// Requests whose socket the host shuts down for reading, before the call or
// during it: each ends at once with WSAESHUTDOWN.
void ReadShutter(Clock::time_point end, CTally& tally, unsigned seed) {
  std::mt19937 random(seed);
  std::optional<NetTest::UdpSocket> silent;
  MakeSocket(silent);
  std::uint64_t handle = 0;
  if (QELC_Init(QELC_INTERFACE_VERSION, &handle) != 1) return tally.Wrong("init");
  while (Clock::now() < end) {
    std::optional<NetTest::UdpSocket> socket;
    MakeSocket(socket);
    const auto delay = std::chrono::microseconds(random() % 3 == 0 ? 0 : random() % 20000);
    if (delay.count() == 0) ::shutdown(socket->Get(), SHUT_RD);
    std::thread host([&] {
      if (delay.count() == 0) return;
      std::this_thread::sleep_for(delay);
      ::shutdown(socket->Get(), SHUT_RD);
    });
    const auto started = Clock::now();
    std::uint32_t address = 0;
    std::uint16_t mapped = 0;
    const int result = QELC_GetAddress(handle, kLoopbackName.c_str(), silent->Port(), socket->Get(), &address, &mapped);
    const Os::DWORD error = Os::GetLastError();
    host.join();
    if (result != 0 || error != QELC_WSAESHUTDOWN) {
      tally.Wrong("request on a socket shut down for reading ended with " + std::to_string(result) + ", error " +
                  std::to_string(error));
    } else if (Clock::now() - started > delay + std::chrono::milliseconds(1000)) {
      tally.Wrong("a request on a socket shut down for reading went on");
    } else {
      ++tally.shutDown;
    }
  }
  QELC_Free(handle);
}

void OnSignal(int) {}

// Descriptors of local sockets: in this program only the library makes them
// (its wake pairs). Listed from /proc, since the library numbers them high.
std::vector<int> LocalSockets() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  std::vector<int> open;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') open.push_back(std::atoi(entry->d_name));
  }
  ::closedir(dir);
  for (const int fd : open) {
    if (fd < 3) continue;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int domain = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX) fds.push_back(fd);
  }
  return fds;
}
#endif

TEST(ClientStressConcurrency, RequestsEndAsTheyShouldWhateverTheHostDoes) {
  CResponder responder;
  ASSERT_TRUE(responder.Ok());
  const auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(StressSeconds() * 1000));
  CTally tally;
  std::vector<std::thread> actors;

  // Half the workers stay (and take the signals); the other half churn:
  // each worker thread makes a few requests and ends, a new one takes its place.
  constexpr int kWorkers = 8;
  std::vector<std::thread> staying;
  for (int w = 0; w < kWorkers / 2; ++w) {
    staying.emplace_back([&] {
      while (Clock::now() < end) Worker(responder.Port(), end, tally);
    });
  }
  for (int w = 0; w < kWorkers / 2; ++w) {
    actors.emplace_back([&] {
      while (Clock::now() < end) std::thread(Worker, responder.Port(), end, std::ref(tally)).join();
    });
  }
  for (unsigned i = 0; i < 2; ++i) actors.emplace_back(Interrupter, end, std::ref(tally), 17 + i);
  actors.emplace_back(FloodedInterrupter, end, std::ref(tally), 23);
#if !defined(_WIN32)
  actors.emplace_back(ReadShutter, end, std::ref(tally), 29);
#endif

#if !defined(_WIN32)
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  // Signals: the staying workers' sleeps are interrupted every 200 µs, until
  // the first of them ends.
  std::vector<pthread_t> targets;
  for (auto& t : staying) targets.push_back(t.native_handle());
  std::atomic<bool> signalling{true};
  std::thread signaller([&] {
    while (signalling.load()) {
      for (pthread_t t : targets) pthread_kill(t, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Forks whose children close every descriptor above 2, as a daemon does.
  std::atomic<long> children{0};
  actors.emplace_back([&] {
    while (Clock::now() < end) {
      const pid_t child = fork();
      if (child == 0) {
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        _exit(0);
      }
      int status = 0;
      if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) ++children;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // The host takes over the library's wake descriptors with sockets of its
  // own that hold datagrams for it; none of them may be read or written.
  // ThreadSanitizer would report each take-over (a descriptor replaced while
  // another thread uses it) as a race: that is the host's fault under test,
  // so under it the take-overs are left to the other builds.
#if defined(__SANITIZE_THREAD__)
  constexpr bool kTakeOver = false;
#else
  constexpr bool kTakeOver = true;
#endif
  NetTest::UdpSocket hostSocket, hostPeer;
  ASSERT_TRUE(hostSocket.Ok() && hostPeer.Ok());
  // Datagrams the host keeps for itself. A library that read a wake number
  // without checking it took 17-31 of them in 4 s here; a check and its use
  // are two system calls, so a take-over that lands between them may take
  // one, which a loaded machine makes likelier (once in about 200 take-overs).
  constexpr int kQueued = 64;
  constexpr int kRacesWon = 3;
  for (int i = 0; i < kQueued; ++i) hostPeer.SendTo(hostSocket.Port(), "host", 4);
  std::atomic<long> takenOver{0};
  std::vector<int> hostNumbers;
  if (kTakeOver) actors.emplace_back([&] {
    std::mt19937 random(5);
    while (Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard<std::mutex> lock(g_numbers);
      const std::vector<int> ours = LocalSockets();
      if (ours.empty()) continue;
      const int fd = ours[random() % ours.size()];
      if (::dup2(static_cast<int>(hostSocket.Get()), fd) == fd) {
        hostNumbers.push_back(fd);
        ++takenOver;
      }
    }
  });
#endif

  while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#if !defined(_WIN32)
  signalling = false;
  signaller.join();
#endif
  for (auto& t : staying) t.join();
  for (auto& a : actors) a.join();

#if !defined(_WIN32)
  sigaction(SIGUSR1, &previous, nullptr);
  int queued = 0;
  char buffer[64];
  while (::recv(static_cast<int>(hostSocket.Get()), buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++queued;
  // Nothing is read from a wake descriptor the host took over, but for a race won.
  EXPECT_GE(queued, kQueued - kRacesWon) << "the host's datagrams were read through a taken-over number";
  EXPECT_LT(::recv(static_cast<int>(hostPeer.Get()), buffer, sizeof buffer, MSG_DONTWAIT), 0)
      << "something was sent to the host's peer";
  struct stat host {};
  ::fstat(static_cast<int>(hostSocket.Get()), &host);
  for (int fd : hostNumbers) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_ino == host.st_ino) ::close(fd);
  }
  EXPECT_GT(children.load(), 0);
  if (kTakeOver) {
    EXPECT_GT(takenOver.load(), 0);
  }
  std::printf("%ld wake descriptors taken over, %d of the host's datagrams taken through them, %ld children forked\n",
              takenOver.load(), kQueued - queued, children.load());
#endif
  std::printf("%ld requests answered, %ld interrupted (%ld of them flooded), %ld ended by a shutdown for reading, "
              "%ld wrong\n",
              tally.answered.load(), tally.interrupted.load() + tally.flooded.load(), tally.flooded.load(),
              tally.shutDown.load(),
              tally.wrong.load());
  EXPECT_EQ(tally.wrong.load(), 0) << tally.firstWrong;
  EXPECT_GT(tally.answered.load(), 0);
  EXPECT_GT(tally.interrupted.load(), 0);
  EXPECT_GT(tally.flooded.load(), 0);
#if !defined(_WIN32)
  EXPECT_GT(tally.shutDown.load(), 0);
#endif
}

}  // namespace
