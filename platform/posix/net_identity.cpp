// POSIX backend: socket identity (device and inode) and the call-order
// cache: what this thread last learned of one descriptor, so that the calls
// of a borrow that follow each other on it need not ask again (os_net.h).
#include "platform/posix/net_internal.h"
#include "platform/seam.h"

namespace Os::PosixNet {

using PosixKernel::Guard;
using PosixKernel::IdentityOf;
using PosixKernel::SameIdentity;

namespace {

thread_local KnownSocket t_known;

// Whether the socket last selected at the watch's number has this identity;
// read without the watch's lock.
bool LastSelectedAs(const SocketWatch* watch, const PosixKernel::FileIdentity& identity) noexcept {
  return watch->identityDevice.load(std::memory_order_relaxed) == identity.device &&
         watch->identityInode.load(std::memory_order_relaxed) == identity.inode;
}

}  // namespace

void Remember(int s, int type) noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  if (t_known.fd != s) t_known = KnownSocket{};
  t_known.fd = s;
  t_known.type = type;
}

void RememberSelected(int s, int type, bool identified, const PosixKernel::FileIdentity& identity) noexcept {
  Remember(s, type);
  t_known.identified = identified;
  t_known.identity = identity;
}

void RememberIdentity(int s, const PosixKernel::FileIdentity& identity) noexcept {
  t_known = KnownSocket{s, 0, true, identity};
}

void ForgetIfKnown(int s) noexcept {
  if (t_known.fd == s) t_known = KnownSocket{};
}

void Forget() noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  t_known = KnownSocket{};
}

KnownSocket TakeKnown(int s) noexcept {
  Seam::Count(Seam::Tally::ThreadLocal);
  const KnownSocket known = t_known;
  t_known = KnownSocket{};
  return known.fd == s ? known : KnownSocket{};
}

int TakeKnownType(int s) noexcept { return TakeKnown(s).type; }

// The type of a socket whose identity was just taken, when the same socket
// was selected at its number before: a socket's type never changes.
bool KnownType(int s, int& type) noexcept {
  if (t_known.fd != s || !t_known.identified) return false;
  SocketWatch* watch = PosixKernel::FindWatch(s);
  if (watch == nullptr || !watch->identified.load(std::memory_order_acquire)) return false;
  // Read without the watch's lock: a selection changing meanwhile can only
  // make the identity differ, and the type is then asked for.
  const int known = watch->type.load(std::memory_order_relaxed);
  if (!LastSelectedAs(watch, t_known.identity) || known == 0) return false;
  type = known;
  t_known.type = type;
  return true;
}

// The selection of a socket that is no longer at its number (the host closed
// it, and perhaps gave the number to another descriptor) ends with it, as on
// Windows, and nothing touches the number; watch lock held.
void ForgetSelection(SocketWatch* watch) noexcept {
  Unselect(watch);
  watch->recvErrTurnedOn = false;
  watch->identified = false;
}

}  // namespace Os::PosixNet

namespace Os {

using namespace PosixNet;

BOOL GetSocketIdentity(SOCKET s, SOCKET_IDENTITY* identity) noexcept {
  if (auto* f = Seam::Intercept(Seam::Hook::GetSocketIdentity)) return Seam::Fail<BOOL>(*f);
  if (identity == nullptr) {
    SetLastError(WSAEFAULT);
    return FALSE_;
  }
  PosixKernel::FileIdentity now{};
  const bool open = IdentityOf(s, now);
  SocketWatch* watch = PosixKernel::FindWatch(s);
  // Only a selection left by another socket has to end, under the watch's
  // lock; the usual cases (not selected, or still the same socket) need none.
  const bool selected = watch != nullptr && watch->selected.load(std::memory_order_acquire);
  const bool same = selected && open && LastSelectedAs(watch, now);
  if (selected && !same) {
    Guard lock(watch->lock);
    if (watch->selected && (!open || !SameIdentity(watch->identity, now))) ForgetSelection(watch);
  }
  if (!open) {
    ForgetIfKnown(s);
    SetLastError(WSAENOTSOCK);
    return FALSE_;
  }
  RememberIdentity(s, now);
  identity->first = now.device;
  identity->second = now.inode;
  return TRUE_;
}

bool SameSocket(const SOCKET_IDENTITY& before, const SOCKET_IDENTITY& now) noexcept {
  return before.first == now.first && before.second == now.second;
}

}  // namespace Os
