// POSIX backend: the wake pairs that sleeping waits are woken through.
//
// A thread that has slept holds one connected pair of local stream sockets:
// its waits poll the read end, a waker sends one byte into the write end.
// The host may close or reuse any descriptor number, ours included, so every
// use of a number is preceded by a check that it still is the socket we made
// (its device and inode), and nothing is read from, written to or closed
// otherwise:
// - the poll itself sees a read end closed (POLLNVAL), a write end closed
//   (the read end hangs up, so a sleep that cannot be reached by a write is
//   woken by the close itself) and a number the host reused for a descriptor
//   that becomes readable; the pair is then abandoned and a new one made;
// - a read end whose number the host gave to a quiet descriptor, before a
//   sleep or during it, is the one change the poll cannot see: no sleep is
//   longer than 20 ms (wait.cpp), and a wake whose byte is not found on the
//   read end afterwards tells that the pair is lost;
// - a wake checks the write end before it sends, a drain the read end before
//   it receives; both use MSG_DONTWAIT, so even a reused number never blocks.
// The ends are close-on-exec and moved to high numbers, away from those a
// host reuses first.
// The pairs are listed, so that an unload closes those of threads that are
// still alive, and a fork child closes the ones it inherited (they are shared
// with the parent's threads).
#include "platform/posix/errors.h"
#include "platform/posix/kernel.h"
#include "platform/seam.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Os::PosixKernel {
namespace {

pthread_mutex_t g_pairsLock = PTHREAD_MUTEX_INITIALIZER;
Sleeper* g_pairs = nullptr;  // sleepers that hold a pair
std::atomic<unsigned> g_forkGeneration{0};

bool SameFile(int fd, const FileIdentity& identity) noexcept {
  FileIdentity now;
  return IdentityOf(fd, now) && SameIdentity(now, identity);
}

void CloseIfOurs(int& fd, const FileIdentity& identity) noexcept {
  if (SameFile(fd, identity)) ::close(fd);
  fd = -1;
}

// With g_pairsLock held.
void Unlist(Sleeper* sleeper) noexcept {
  if (!sleeper->listed) return;
  if (sleeper->prevListed != nullptr) {
    sleeper->prevListed->nextListed = sleeper->nextListed;
  } else {
    g_pairs = sleeper->nextListed;
  }
  if (sleeper->nextListed != nullptr) sleeper->nextListed->prevListed = sleeper->prevListed;
  sleeper->prevListed = sleeper->nextListed = nullptr;
  sleeper->listed = false;
}

void CloseListedLocked() noexcept {
  while (Sleeper* sleeper = g_pairs) {
    CloseIfOurs(sleeper->readFd, sleeper->readIdentity);
    CloseIfOurs(sleeper->writeFd, sleeper->writeIdentity);
    Unlist(sleeper);
  }
}

// The child of a fork has copies of every thread's pair, shared with the
// parent: it closes them, and the thread that forked makes a new one when it
// next sleeps.
void BeforeFork() { pthread_mutex_lock(&g_pairsLock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_pairsLock); }
void AfterForkInChild() {
  CloseListedLocked();
  g_forkGeneration.fetch_add(1, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_pairsLock);
}
[[maybe_unused]] const int g_forkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

// A descriptor moved to a number well above those a host takes first
// (descriptors are handed out lowest first); where there is no room, it
// stays where it is. Not above 1024, so that the process's descriptor table
// need not grow for it.
void MoveHigh(int& fd) noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t floor = limit.rlim_cur / 2 < 1024 ? limit.rlim_cur / 2 : 1024;
  if (floor <= static_cast<rlim_t>(fd)) return;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(floor));
  if (high < 0) return;
  ::close(fd);
  fd = high;
}

}  // namespace

unsigned ForkGeneration() noexcept { return g_forkGeneration.load(std::memory_order_relaxed); }

bool MakeWakePair(Sleeper* sleeper) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::socketpair)) return Seam::Fail<int>(*f) != 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    SetLastError(PosixErrors::FromSystemErrno(errno));
    return false;
  }
  MoveHigh(fds[0]);
  MoveHigh(fds[1]);
  FileIdentity read{}, write{};
  if (!IdentityOf(fds[0], read) || !IdentityOf(fds[1], write)) {
    const int error = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    SetLastError(PosixErrors::FromSystemErrno(error));
    return false;
  }
  sleeper->readFd = fds[0];
  sleeper->writeFd = fds[1];
  sleeper->readIdentity = read;
  sleeper->writeIdentity = write;
  sleeper->woken.store(false, std::memory_order_relaxed);
  Guard lock(g_pairsLock);
  sleeper->prevListed = nullptr;
  sleeper->nextListed = g_pairs;
  if (g_pairs != nullptr) g_pairs->prevListed = sleeper;
  g_pairs = sleeper;
  sleeper->listed = true;
  return true;
}

bool OwnsReadEnd(const Sleeper* sleeper) noexcept { return SameFile(sleeper->readFd, sleeper->readIdentity); }

void DropWakePair(Sleeper* sleeper) noexcept {
  Guard lock(g_pairsLock);
  if (!sleeper->listed) return;  // closed by an unload or in a fork child
  CloseIfOurs(sleeper->readFd, sleeper->readIdentity);
  CloseIfOurs(sleeper->writeFd, sleeper->writeIdentity);
  Unlist(sleeper);
}

void Wake(Sleeper* sleeper) noexcept {
  if (sleeper->woken.exchange(true, std::memory_order_acq_rel)) return;
  // A write end that is not ours any more was closed, and its close has hung
  // up the read end the sleeper polls.
  if (!SameFile(sleeper->writeFd, sleeper->writeIdentity)) return;
  const char byte = 1;
  while (::send(sleeper->writeFd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

bool TakeWake(Sleeper* sleeper) noexcept {
  if (!sleeper->woken.exchange(false, std::memory_order_acq_rel)) return false;
  if (!OwnsReadEnd(sleeper)) return false;
  char bytes[8];
  ssize_t n;
  while ((n = ::recv(sleeper->readFd, bytes, sizeof bytes, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

void CloseAllWakePairs() noexcept {
  Guard lock(g_pairsLock);
  CloseListedLocked();
}

namespace {

// glibc's fstat is newfstatat(fd, "", AT_EMPTY_PATH), which costs the
// kernel an empty-path check on top of the fstat itself (about 130 ns here,
// twice per request); where the kernel's struct stat is the C library's, the
// fstat system call is asked directly.
int FileStatus(int fd, struct stat& st) noexcept {
#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__)) && defined(SYS_fstat)
  return static_cast<int>(::syscall(SYS_fstat, fd, &st));
#else
  return ::fstat(fd, &st);
#endif
}

}  // namespace

bool IdentityOf(int fd, FileIdentity& identity) noexcept {
  struct stat st;
  if (fd < 0 || FileStatus(fd, st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  identity.device = static_cast<std::uint64_t>(st.st_dev);
  identity.inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace Os::PosixKernel
