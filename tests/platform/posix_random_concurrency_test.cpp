// The POSIX random source behind CryptGenRandom: a per-thread ChaCha20
// generator seeded from the kernel. Its cipher against the published test
// vectors, distinct bytes across threads, a fork child that never repeats its
// parent's bytes, and a seed the kernel refuses, which must fail the call
// rather than hand out bytes of an unseeded key.
#include <gtest/gtest.h>

#if !defined(_WIN32)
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
#include "platform/posix/chacha20.h"
#include "platform/posix/errors.h"
#include "runtime/random.h"
#include "support/case_name.h"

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

// RFC 8439: the block function's example (2.3.2) and the first, second and
// fourth block tests of appendix A.1. Key and nonce as the RFC's bytes.
struct BlockCase {
  const char* name;
  unsigned char key[32];
  std::uint32_t counter;
  unsigned char nonce[12];
  const char* block;
};

const BlockCase kBlocks[] = {
    {"Example",
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
      29, 30, 31},
     1,
     {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0},
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"ZeroKeyFirstBlock",
     {},
     0,
     {},
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"ZeroKeySecondBlock",
     {},
     1,
     {},
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
     "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"SecondKeyByte",
     {0, 0xff},
     2,
     {},
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
     "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
};

std::uint32_t LittleEndian(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

class ChaCha20 : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ChaCha20, BlockMatchesTheRfc) {
  const BlockCase& c = GetParam();
  std::uint32_t key[Os::PosixRandom::kChaChaKeyWords];
  std::uint32_t nonce[Os::PosixRandom::kChaChaNonceWords];
  for (unsigned i = 0; i < Os::PosixRandom::kChaChaKeyWords; ++i) key[i] = LittleEndian(c.key + 4 * i);
  for (unsigned i = 0; i < Os::PosixRandom::kChaChaNonceWords; ++i) nonce[i] = LittleEndian(c.nonce + 4 * i);
  unsigned char block[Os::PosixRandom::kChaChaBlockBytes];
  Os::PosixRandom::ChaCha20Block(key, c.counter, nonce, block);
  EXPECT_EQ(Hex(block, sizeof block), c.block);
}

INSTANTIATE_TEST_SUITE_P(Rfc8439, ChaCha20, ::testing::ValuesIn(kBlocks), TestSupport::CaseName());

// Many refills per thread (each gives 14 IDs): a key that is not replaced,
// or threads that share a seed or a state, repeat IDs.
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

// Threads that drew and ended leave nothing in the list of generators that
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

// In a fork child, whose generator the fork has wiped, with the kernel's
// source refused: every size fails with the kernel's reason and leaves the
// buffer as it was, twice in a row (a failed seed must not leave a usable
// key behind), while the GUID source still works.
TEST(RandomGenerator, ARefusedSeedFailsTheCallAndHandsOutNothing) {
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
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a refused seed did not fail every call cleanly";
  // The parent's generator is untouched by the child's refusal.
  Draw();
}

// The key is replaced from the kernel after each MiB handed out: with the
// kernel refused after the first seed, exactly a MiB of IDs comes out, and
// the next call fails rather than go on with the old key.
TEST(RandomGenerator, TheKeyComesFromTheKernelAgainAfterEachMebibyte) {
  const pid_t child = fork();
  if (child == 0) {
    Id id{};
    if (KivRT::GenerateRandomBytes(id.data(), id.size()) == 0) _exit(2);  // the child's own seed
    if (!RefuseGetrandom()) _exit(77);
    long drawn = 1;
    while (drawn < 70000 && KivRT::GenerateRandomBytes(id.data(), id.size()) != 0) ++drawn;
    _exit(drawn == (1L << 20) / 16 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filter could be installed";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not exactly a MiB between seeds";
}

}  // namespace
#endif
