// The socket container: ownership of the socket, event selection, the stored
// error and the classification of transfer results.
#include <gtest/gtest.h>

#include <string>

#include "support/net_test_support.h"
#include "platform/os_net.h"
#include "platform/os_sync.h"
#include "runtime/socket_container.h"
#include "runtime/wait_set.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using KivRT::CSocketContainer;
using KivRT::TSocket;
using NetTest::UdpSocket;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::ScopedRule;
using Socket = TSocket<CSocketContainer>;

// Drives one socket container over real UDP and TCP sockets and uses seam rules to count platform
// calls or make them fail. A second argument of 1 lends the container a socket that the test's
// UdpSocket keeps, while 0 hands over ownership. To raise FD_READ, a host sends a datagram to its
// own port. Selecting events ties the socket to the container's event, so tests end that tie with
// mask 0 before the container goes away.
bool IsOpen(Os::SOCKET s) {
  int type = 0;
  int length = sizeof type;
  // Reading the type leaves the socket unchanged and fails once the handle is closed, so success
  // means open.
  return Os::getsockopt(s, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

Os::SOCKET NewSocket(int type) {
  return Os::socket(Os::WS_AF_INET, type, type == Os::WS_SOCK_STREAM ? Os::WS_IPPROTO_TCP : Os::WS_IPPROTO_UDP);
}

TEST(SocketContainer, DefaultHoldsNothing) {
  Socket socket;
  EXPECT_FALSE(socket.IsValid());
  EXPECT_EQ(socket.GetStoredError(), Os::WSAENOTSOCK);
  EXPECT_EQ(socket.GetSocketType(), 0);
  EXPECT_EQ(socket.GetSocket(), Os::INVALID_SOCKET);
  // The event exists before any socket is attached.
  EXPECT_NE(socket.GetEventHandle(), nullptr);
}

TEST(SocketContainer, BorrowedSocketSurvivesCloseAndDestruction) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  {
    Socket socket(host.Get(), 1);
    EXPECT_TRUE(socket.IsValid());
    EXPECT_EQ(socket.GetStoredError(), 0u);
    EXPECT_EQ(socket.GetSocketType(), Os::WS_SOCK_DGRAM);
    // 777 is only a marker: finding it after Close shows that the caller's last error is left
    // alone.
    Os::SetLastError(777);
    socket.Close();
    EXPECT_EQ(Os::GetLastError(), 777u);
    EXPECT_FALSE(socket.IsValid());
    EXPECT_EQ(socket.GetStoredError(), Os::WSAENOTSOCK);
  }
  EXPECT_TRUE(IsOpen(host.Get()));
}

TEST(SocketContainer, OwnedSocketIsClosedOnce) {
  // Counting still lets the real call through, as the IsOpen check at the end confirms.
  ScopedRule closes(Os::Seam::CountCalls(Hook::closesocket));
  const Os::SOCKET raw = NewSocket(Os::WS_SOCK_DGRAM);
  ASSERT_NE(raw, Os::INVALID_SOCKET);
  Socket socket;
  socket.Attach(raw, 0);
  EXPECT_EQ(socket.GetStoredError(), 0u);
  socket.Close();
  // The second call finds no socket left, so the count stays at 1.
  socket.Close();
  EXPECT_EQ(closes.Calls(), 1u);
  EXPECT_FALSE(IsOpen(raw));
}

TEST(SocketContainer, DestructionClosesAnOwnedSocketAndKeepsTheLastError) {
  Os::SOCKET raw;
  {
    Socket socket;
    ASSERT_TRUE(socket.Create(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP));
    // The handle is copied out because the container is gone when it is checked.
    raw = socket.GetSocket();
    EXPECT_TRUE(IsOpen(raw));
    // Set as the last step of the scope, so only the destructor runs between this marker and the
    // check.
    Os::SetLastError(4242);
  }
  EXPECT_EQ(Os::GetLastError(), 4242u);
  EXPECT_FALSE(IsOpen(raw));
}

TEST(SocketContainer, DetachedSocketIsNeverClosed) {
  const Os::SOCKET raw = NewSocket(Os::WS_SOCK_DGRAM);
  ASSERT_NE(raw, Os::INVALID_SOCKET);
  {
    Socket socket(raw, 0);
    // The container owned this socket. Detach gives that up, so neither Close nor the destructor
    // may close it, and the test has to do so itself.
    EXPECT_EQ(socket.Detach(), raw);
    EXPECT_FALSE(socket.IsValid());
    socket.Close();
  }
  EXPECT_TRUE(IsOpen(raw));
  Os::closesocket(raw);
}

TEST(SocketContainer, FailedCreateLeavesTheContainerAsItWas) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  // Starting with a borrowed socket gives the failing Create something it could wrongly replace.
  Socket socket(host.Get(), 1);
  {
    // The third argument is what the failing call returns; socket reports failure with
    // INVALID_SOCKET, not with zero.
    ScopedRule rule(FailCall(Hook::socket, Os::WSAEMFILE, static_cast<std::intptr_t>(Os::INVALID_SOCKET)));
    EXPECT_FALSE(socket.Create(Os::WS_AF_INET, Os::WS_SOCK_DGRAM, Os::WS_IPPROTO_UDP));
    EXPECT_EQ(Os::GetLastError(), Os::WSAEMFILE);
  }
  EXPECT_TRUE(socket.IsValid());
  EXPECT_EQ(socket.GetSocket(), host.Get());
  EXPECT_EQ(socket.GetStoredError(), 0u);
}

TEST(SocketContainer, FailedTypeQueryMakesTheSocketInvalid) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  // The container learns the type through getsockopt while it takes the socket, so the rule has to
  // be in place before the constructor runs.
  ScopedRule rule(FailCall(Hook::getsockopt, Os::WSAENOTSOCK, Os::SOCKET_ERROR));
  Socket socket(host.Get(), 1);
  EXPECT_EQ(socket.GetSocketType(), 0);
  // The handle itself is good, yet without a known type the container does not count as valid.
  EXPECT_FALSE(socket.IsValid());
}

TEST(SocketContainer, AttachingNothingKeepsNotASocket) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  // The 0 describes the incoming socket, not the one being replaced: the host's socket was
  // borrowed and must stay open.
  socket.Attach(Os::INVALID_SOCKET, 0);
  EXPECT_FALSE(socket.IsValid());
  EXPECT_EQ(socket.GetStoredError(), Os::WSAENOTSOCK);
  EXPECT_TRUE(IsOpen(host.Get()));
}

struct SelectCase {
  const char* name;
  Os::BOOL manualReset;
  // Number of CreateEventW calls that SelectEvents may make for this reset mode.
  unsigned creations;
};

class SelectEvents : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectEvents, ReplacesTheEventOnlyForTheOtherResetMode) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  // Declared after the socket, so an event made by the constructor is not counted. MayNotFire
  // allows for the SameMode case, which expects no call at all.
  ScopedRule creations(Os::Seam::MayNotFire(Os::Seam::CountCalls(Hook::CreateEventW)));
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, GetParam().manualReset));
  EXPECT_EQ(creations.Calls(), GetParam().creations);
  EXPECT_EQ(socket.GetSelectedEvents(), static_cast<std::uint32_t>(Os::FD_READ));
  ASSERT_EQ(host.SendTo(host.Port(), "r", 1), 1);
  EXPECT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 2000), Os::WAIT_OBJECT_0);
  // The wait has already used up the auto-reset signal in the SameMode case, so this answer cannot
  // rest on the event alone.
  EXPECT_TRUE(socket.HasPendingData());
  EXPECT_TRUE(socket.SelectEvents(0, GetParam().manualReset));
}

// A new container has an auto-reset event: FALSE_ can keep it, while TRUE_ needs a manual-reset
// event in its place.
INSTANTIATE_TEST_SUITE_P(Modes, SelectEvents,
                         ::testing::Values(SelectCase{"SameMode", Os::FALSE_, 0},
                                           SelectCase{"OtherMode", Os::TRUE_, 1}),
                         TestSupport::CaseName());

TEST(SelectEvents, MaskZeroEndsTheAssociation) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  ASSERT_TRUE(socket.SelectEvents(0, Os::FALSE_));
  EXPECT_EQ(socket.GetSelectedEvents(), 0u);
  ASSERT_EQ(host.SendTo(host.Port(), "r", 1), 1);
  // A missing signal can only be shown by waiting for it; 100 ms is spent here on every good run.
  EXPECT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 100), Os::WAIT_TIMEOUT);
}

TEST(SelectEvents, FailuresKeepTheRequestedMask) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  {
    ScopedRule rule(FailCall(Hook::WSAEventSelect, Os::WSAENETDOWN, Os::SOCKET_ERROR));
    EXPECT_FALSE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
    EXPECT_EQ(Os::GetLastError(), Os::WSAENETDOWN);
    // The mask records what was asked for, not what is in force: it reads FD_READ although the
    // association failed.
    EXPECT_EQ(socket.GetSelectedEvents(), static_cast<std::uint32_t>(Os::FD_READ));
  }
  {
    // Asking for the other reset mode forces a new event. When that cannot be made the container
    // is left with none, and the old event is not kept as a fallback.
    ScopedRule rule(FailCall(Hook::CreateEventW, Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(socket.SelectEvents(Os::FD_READ, Os::TRUE_));
    EXPECT_EQ(socket.GetEventHandle(), nullptr);
    EXPECT_FALSE(socket.EnumNetworkEvents());
  }
  // Losing the event is not final: the next selection works again once the rule is gone.
  EXPECT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  EXPECT_TRUE(socket.SelectEvents(0, Os::FALSE_));
}

struct TransferCase {
  const char* name;
  int socketType;
  // Raw return value of a send or receive call: -1 for failure, otherwise the byte count.
  int result;
  Os::DWORD lastError;
  // True also covers failures that the caller may treat as a transfer of zero bytes.
  bool expected;
  std::uint32_t transferred;
  // What the container remembers afterwards; 0 means that the socket is still usable.
  Os::DWORD storedError;
};

class CheckTransferResult : public ::testing::TestWithParam<TransferCase> {};

TEST_P(CheckTransferResult, Classifies) {
  const TransferCase& c = GetParam();
  Socket socket;
  ASSERT_TRUE(socket.Create(Os::WS_AF_INET, c.socketType,
                            c.socketType == Os::WS_SOCK_STREAM ? Os::WS_IPPROTO_TCP : Os::WS_IPPROTO_UDP));
  // A marker, so a case that expects 0 proves that the output was really written.
  std::uint32_t transferred = 12345;
  Os::SetLastError(c.lastError);
  EXPECT_EQ(socket.CheckTransferResult(c.result, &transferred), c.expected);
  // After a false result the test makes no demand on the output.
  if (c.expected) {
    EXPECT_EQ(transferred, c.transferred);
  }
  EXPECT_EQ(Os::GetLastError(), c.lastError);
  EXPECT_EQ(socket.GetStoredError(), c.storedError);
}

constexpr int kUdp = Os::WS_SOCK_DGRAM;
constexpr int kTcp = Os::WS_SOCK_STREAM;

// A lost connection is final for a stream, so TcpReset turns -1 into true with 0 bytes and stores
// the error. A datagram socket has no connection to lose, so UdpReset gives the same answer but
// stores nothing. WouldBlock is no error either, while TooLong is a plain failure that is not
// stored.
INSTANTIATE_TEST_SUITE_P(
    Results, CheckTransferResult,
    ::testing::Values(TransferCase{"UdpReset", kUdp, -1, Os::WSAECONNRESET, true, 0, 0},
                      TransferCase{"TcpReset", kTcp, -1, Os::WSAECONNRESET, true, 0, Os::WSAECONNRESET},
                      TransferCase{"TcpNetReset", kTcp, -1, Os::WSAENETRESET, true, 0, Os::WSAENETRESET},
                      TransferCase{"TcpAborted", kTcp, -1, Os::WSAECONNABORTED, true, 0, Os::WSAECONNABORTED},
                      TransferCase{"TcpShutdown", kTcp, -1, Os::WSAESHUTDOWN, true, 0, Os::WSAESHUTDOWN},
                      TransferCase{"TcpTimedOut", kTcp, -1, Os::WSAETIMEDOUT, true, 0, Os::WSAETIMEDOUT},
                      TransferCase{"WouldBlock", kUdp, -1, Os::WSAEWOULDBLOCK, true, 0, 0},
                      TransferCase{"TooLong", kUdp, -1, Os::WSAEMSGSIZE, false, 0, 0},
                      TransferCase{"Empty", kUdp, 0, 0, true, 0, 0},
                      TransferCase{"Seventeen", kUdp, 17, 0, true, 17, 0}),
    TestSupport::CaseName());

TEST(CheckTransferResult, FirstStreamErrorStaysAndOutputIsRequired) {
  Socket socket;
  ASSERT_TRUE(socket.Create(Os::WS_AF_INET, kTcp, Os::WS_IPPROTO_TCP));
  std::uint32_t transferred = 0;
  Os::SetLastError(Os::WSAECONNRESET);
  ASSERT_TRUE(socket.CheckTransferResult(-1, &transferred));
  // A different error, to show that the stored one is not overwritten while the last error follows
  // the newest call.
  Os::SetLastError(Os::WSAECONNABORTED);
  ASSERT_TRUE(socket.CheckTransferResult(-1, &transferred));
  EXPECT_EQ(Os::GetLastError(), Os::WSAECONNABORTED);
  EXPECT_EQ(socket.GetStoredError(), Os::WSAECONNRESET);
  // Five bytes would be a success, so the null output alone causes the false result.
  EXPECT_FALSE(socket.CheckTransferResult(5, nullptr));
}

TEST(NetworkEvents, LowestSelectedBitWithAnErrorWins) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ | Os::FD_CLOSE, Os::FALSE_));
  // This points at the container's own record, so writing through it sets up what
  // GetNetworkEventError reads.
  Os::WSANETWORKEVENTS* record = socket.GetNetworkEvents();
  EXPECT_FALSE(socket.GetNetworkEventError());
  // The error index is the event's bit number: read is 0, write is 1 and close is 5. With read at
  // 0 the scan goes on to 5555; once read holds 1000, that lower bit wins. The 1111 of write is
  // passed over both times.
  record->lNetworkEvents = Os::FD_WRITE | Os::FD_READ | Os::FD_CLOSE;
  record->iErrorCode[1] = 1111;  // FD_WRITE: not selected
  record->iErrorCode[0] = 0;
  record->iErrorCode[5] = 5555;
  EXPECT_TRUE(socket.GetNetworkEventError());
  EXPECT_EQ(Os::GetLastError(), 5555u);
  record->iErrorCode[0] = 1000;
  EXPECT_TRUE(socket.GetNetworkEventError());
  EXPECT_EQ(Os::GetLastError(), 1000u);
  EXPECT_TRUE(socket.SelectEvents(0, Os::FALSE_));
}

TEST(NetworkEvents, EventWithoutNetworkEventIsNotReady) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  // Signals the event by hand, so a wait would wake although the socket has nothing to report.
  ASSERT_TRUE(socket.SignalEvent());
  EXPECT_FALSE(socket.FetchNetworkEvents());
  ASSERT_EQ(host.SendTo(host.Port(), "r", 1), 1);
  // A manual signal still set here would end the wait at once, and the next fetch could run before
  // the datagram has arrived.
  ASSERT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 2000), Os::WAIT_OBJECT_0);
  EXPECT_TRUE(socket.FetchNetworkEvents());
  EXPECT_EQ(socket.GetNetworkEvents()->lNetworkEvents, Os::FD_READ);
  EXPECT_TRUE(socket.SelectEvents(0, Os::FALSE_));
}

// Attaching resets the container's event. When that fails, a signal left
// from the socket held before wakes a wait once, without a network event of
// the new socket: the wait goes on and ends at its time limit.
TEST(NetworkEvents, FailedEventResetAtAttachLeavesOnlyAStaleWakeUp) {
  UdpSocket first;
  UdpSocket second;
  ASSERT_TRUE(first.Ok() && second.Ok());
  Socket socket(first.Get(), 1);
  // Manual reset matters here: the successful wait below must not use up the signal.
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::TRUE_));
  ASSERT_EQ(first.SendTo(first.Port(), "r", 1), 1);
  ASSERT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 2000), Os::WAIT_OBJECT_0);
  // Ends the association but leaves the event signalled, so the signal outlives its cause.
  ASSERT_TRUE(socket.SelectEvents(0, Os::TRUE_));
  {
    ScopedRule rule(FailCall(Hook::ResetEvent, Os::ERROR_INVALID_HANDLE));
    socket.Attach(second.Get(), 1);
  }
  ASSERT_TRUE(socket.IsValid());
  ASSERT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 0), Os::WAIT_OBJECT_0) << "no stale signal to test with";
  // The same reset mode keeps the same event, and with it the stale signal that the wait set must
  // see through.
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::TRUE_));
  KivRT::CWaitSet waitSet;
  ASSERT_TRUE(waitSet.AddSocket(&socket, 1));
  std::uint32_t ready = 0;
  // Running out of time counts as a successful wait and is reported through the id.
  ASSERT_TRUE(waitSet.Wait(&ready, 200));
  EXPECT_EQ(ready, Os::WAIT_TIMEOUT) << "the first socket's datagram made the second one ready";
  EXPECT_TRUE(socket.SelectEvents(0, Os::TRUE_));
}

struct EnumFailureCase {
  const char* name;
  Os::DWORD error;
  // A failed call that leaves 0 is stored as ERROR_INTERNAL_ERROR, because a stored 0 would read
  // as no error.
  Os::DWORD stored;
};

class EnumFailure : public ::testing::TestWithParam<EnumFailureCase> {};

TEST_P(EnumFailure, IsStoredAndReportsReady) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket socket(host.Get(), 1);
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  {
    ScopedRule rule(FailCall(Hook::WSAEnumNetworkEvents, GetParam().error, Os::SOCKET_ERROR));
    // Failure counts as ready, so that a waiting caller wakes up and finds the stored error.
    EXPECT_TRUE(socket.FetchNetworkEvents());
  }
  EXPECT_EQ(socket.GetStoredError(), GetParam().stored);
  // The rule has ended and the real call works again, so only the stored error can make this true.
  EXPECT_TRUE(socket.FetchNetworkEvents()) << "a stored error stays ready";
  EXPECT_TRUE(socket.SelectEvents(0, Os::FALSE_));
}

INSTANTIATE_TEST_SUITE_P(Errors, EnumFailure,
                         ::testing::Values(EnumFailureCase{"WithError", Os::WSAENETDOWN, Os::WSAENETDOWN},
                                           EnumFailureCase{"WithoutError", 0, Os::ERROR_INTERNAL_ERROR}),
                         TestSupport::CaseName());

struct PrepareCase {
  const char* name;
  int socketType;
  // Whether PrepareWait sets the event when an error is already stored.
  bool signals;
};

class PrepareWait : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(PrepareWait, StoredErrorWakesOnlyStreamSockets) {
  Socket socket;
  ASSERT_TRUE(socket.Create(Os::WS_AF_INET, GetParam().socketType,
                            GetParam().socketType == kTcp ? Os::WS_IPPROTO_TCP : Os::WS_IPPROTO_UDP));
  ASSERT_TRUE(socket.SelectEvents(Os::FD_READ, Os::FALSE_));
  // With no stored error there is nothing to announce, so the event stays unsignalled for both
  // types.
  ASSERT_TRUE(socket.PrepareWait());
  EXPECT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 0), Os::WAIT_TIMEOUT);
  ASSERT_TRUE(socket.SelectEvents(0, Os::FALSE_));
  socket.Close();  // stores WSAENOTSOCK for either type
  // Cleared so that the check below shows PrepareWait putting a last error in place, which it does
  // for both types.
  Os::SetLastError(0);
  ASSERT_TRUE(socket.PrepareWait());
  EXPECT_NE(Os::GetLastError(), 0u);
  // The two cases differ only in the type given to Create, so the container has to remember that
  // type after Close.
  EXPECT_EQ(Os::WaitForSingleObject(socket.GetEventHandle(), 0),
            GetParam().signals ? Os::WAIT_OBJECT_0 : Os::WAIT_TIMEOUT);
  // Only the stream case reaches SetEvent, so only there can its failure make PrepareWait fail.
  if (GetParam().signals) {
    ScopedRule rule(FailCall(Hook::SetEvent, Os::ERROR_INVALID_HANDLE));
    EXPECT_FALSE(socket.PrepareWait());
  }
}

INSTANTIATE_TEST_SUITE_P(Types, PrepareWait,
                         ::testing::Values(PrepareCase{"Stream", kTcp, true}, PrepareCase{"Datagram", kUdp, false}),
                         TestSupport::CaseName());

TEST(SocketContainer, SwapExchangesSocketsEventsAndStoredErrors) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  Socket holding(host.Get(), 1);
  ASSERT_TRUE(holding.SelectEvents(Os::FD_READ, Os::TRUE_));
  // Kept to show that the event handle itself moves across and is not made anew.
  const Os::HANDLE event = holding.GetEventHandle();
  Socket empty;
  empty.Swap(&holding);
  EXPECT_FALSE(holding.IsValid());
  EXPECT_EQ(holding.GetStoredError(), Os::WSAENOTSOCK);
  EXPECT_EQ(holding.GetSelectedEvents(), 0u);
  EXPECT_TRUE(empty.IsValid());
  EXPECT_EQ(empty.GetStoredError(), 0u);
  EXPECT_EQ(empty.GetEventHandle(), event);
  EXPECT_EQ(empty.GetSelectedEvents(), static_cast<std::uint32_t>(Os::FD_READ));
  EXPECT_EQ(empty.IsBorrowed(), 1u);
  // Swapping with null changes nothing.
  empty.Swap(nullptr);
  EXPECT_TRUE(empty.IsValid());
  // The association moved with the event, so it has to be ended through this container.
  EXPECT_TRUE(empty.SelectEvents(0, Os::TRUE_));
}

#if !defined(_WIN32)
TEST(SocketContainer, DescriptorZeroIsValidOnPosix) {
  UdpSocket host;
  ASSERT_TRUE(host.Ok());
  // Standard input is saved first, because descriptor 0 is about to be replaced for the whole
  // process and later tests need it back.
  const int savedInput = dup(0);
  ASSERT_GE(savedInput, 0);
  ASSERT_EQ(dup2(host.Get(), 0), 0);
  {
    // Borrowed, so the destructor leaves descriptor 0 open. A validity test for values above zero
    // would reject this socket.
    Socket socket(0, 1);
    EXPECT_TRUE(socket.IsValid());
    EXPECT_EQ(socket.GetSocketType(), Os::WS_SOCK_DGRAM);
  }
  // Putting standard input back also closes the socket's duplicate on descriptor 0.
  dup2(savedInput, 0);
  close(savedInput);
}
#endif

}  // namespace
