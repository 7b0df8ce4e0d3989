// The POSIX random source behind CryptGenRandom: the kernel's bytes, through
// a small cache of each thread's own. Distinct bytes across threads, a fork
// child that never repeats its parent's bytes, each cached byte handed out
// once, and a refill the kernel refuses, which must fail the call rather than
// hand out bytes already handed out or never filled.
#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_random.h"
#include "platform/posix/errors.h"
#include "runtime/random.h"

namespace {

using Id = std::array<unsigned char, 16>;

std::string Hex(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

Id Draw() {
  Id id{};
  EXPECT_NE(KivRT::GenerateRandomBytes(id.data(), id.size()), 0);
  return id;
}

// Many refills per thread (each gives 16 IDs): threads that share a cache,
// or a cache that hands out a byte twice, repeat IDs.
TEST(RandomGenerator, ThreadsNeverDrawTheSameBytes) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  std::vector<std::vector<Id>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(Draw());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Id> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kDraws));
}

// Requests of every size that the generator serves or hands to the kernel
// fill the whole buffer, one after the other without overlap.
TEST(RandomGenerator, FillsEveryLengthWithoutRepeating) {
  for (std::size_t length : {1u, 15u, 16u, 63u, 64u, 65u, 300u}) {
    std::vector<unsigned char> a(length + 1, 0xA5), b(length + 1, 0xA5);
    // Forty rounds, so that requests straddling a refill are among them.
    for (int round = 0; round < 40; ++round) {
      ASSERT_NE(Os::CryptGenRandom(1, static_cast<Os::DWORD>(length), a.data()), Os::FALSE_);
      ASSERT_NE(Os::CryptGenRandom(1, static_cast<Os::DWORD>(length), b.data()), Os::FALSE_);
      EXPECT_EQ(a[length], 0xA5) << "wrote past the end, length " << length;
      if (length >= 8) {
        EXPECT_NE(a, b) << "length " << length;
      }
    }
  }
}

// Without the fork handler the child's first IDs are exactly the parent's next.
TEST(RandomGenerator, AForkChildDoesNotRepeatTheParentsNextBytes) {
  constexpr int kDraws = 40;  // more than one refill
  Draw();                     // the parent's generator is seeded
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    bool ok = true;
    for (int i = 0; i < kDraws && ok; ++i) {
      Id id{};
      ok = KivRT::GenerateRandomBytes(id.data(), id.size()) != 0 &&
           write(pipeFds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  close(pipeFds[1]);
  std::set<Id> parent;
  for (int i = 0; i < kDraws; ++i) parent.insert(Draw());
  std::vector<Id> inChild;
  Id id{};
  while (read(pipeFds[0], id.data(), id.size()) == static_cast<ssize_t>(id.size())) inChild.push_back(id);
  close(pipeFds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(inChild.size(), static_cast<std::size_t>(kDraws));
  for (const Id& c : inChild) EXPECT_EQ(parent.count(c), 0u) << "the child repeated " << Hex(c.data(), c.size());
}

// Threads that drew and ended leave nothing in the list of caches that
// a fork child wipes: a stale entry (the exit hook not run, or not
// unlisting) is memory a later thread reuses, and the child's wipe then
// loops or writes into it. The child must draw and end well within a bound.
TEST(RandomGenerator, EndedThreadsLeaveNothingForAForkChild) {
  for (int round = 0; round < 8; ++round) {
    std::thread drawer([] { Draw(); });
    drawer.join();
  }
  const pid_t child = fork();
  if (child == 0) {
    Id id{};
    _exit(KivRT::GenerateRandomBytes(id.data(), id.size()) != 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  pid_t done = 0;
  for (int waited = 0; waited < 500 && done == 0; ++waited) {
    done = waitpid(child, &status, WNOHANG);
    if (done == 0) usleep(10000);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the fork child did not finish within 5 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Makes every getrandom of the calling thread fail with EIO.
bool RefuseGetrandom() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_I386;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// In a fork child, whose cache the fork has wiped, with the kernel's source
// refused: every size fails with the kernel's reason and leaves the buffer
// as it was, twice in a row (a failed refill must not leave bytes behind to
// hand out), while the GUID source still works.
TEST(RandomGenerator, ARefusedRefillFailsTheCallAndHandsOutNothing) {
  Draw();  // seeded before the fork, so the child's state is an inherited one
  const pid_t child = fork();
  if (child == 0) {
    if (!RefuseGetrandom()) _exit(77);
    int failures = 0;
    for (Os::DWORD length : {16u, 64u, 65u}) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<unsigned char> buffer(length, 0xA5);
        Os::SetLastError(0);
        const bool failed = Os::CryptGenRandom(1, length, buffer.data()) == Os::FALSE_ &&
                            Os::GetLastError() == Os::PosixErrors::FromSystemErrno(EIO) &&
                            buffer == std::vector<unsigned char>(length, 0xA5);
        failures += failed ? 1 : 0;
      }
    }
    unsigned char id[16];
    const bool libraryFails = KivRT::GenerateRandomBytes(id, sizeof id) == 0;
    Os::GUID guid{};
    const bool guidWorks = Os::CoCreateGuid(&guid) == Os::S_OK;
    _exit(failures == 6 && libraryFails && guidWorks ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused refill did not fail every call cleanly";
  // The parent's generator is untouched by the child's refusal.
  Draw();
}

// Every byte handed out comes from the kernel once: with the kernel refused
// after the first refill, the 256 bytes of that refill come out as 16 IDs
// and the next call fails, rather than hand out bytes again or stretch them.
TEST(RandomGenerator, EachCachedByteIsHandedOutOnce) {
  const pid_t child = fork();
  if (child == 0) {
    Id id{};
    if (KivRT::GenerateRandomBytes(id.data(), id.size()) == 0) _exit(2);  // the child's own refill
    if (!RefuseGetrandom()) _exit(77);
    long drawn = 1;
    while (drawn < 1000 && KivRT::GenerateRandomBytes(id.data(), id.size()) != 0) ++drawn;
    _exit(drawn == 256 / 16 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not exactly one cache of IDs from one refill";
}

}  // namespace
