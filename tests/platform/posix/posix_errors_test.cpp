// The POSIX backend's translation of errno and resolver codes: whatever the
// system reports, the code a host reads is one the public header names.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_net.h"
#include "platform/posix/errors.h"
#include "qelclient.h"

namespace {

// Wider than any errno or EAI_* value a C library defines.
constexpr int kErrnoFirst = 0;
constexpr int kErrnoLast = 4095;
constexpr int kAddrInfoFirst = -4095;
constexpr int kAddrInfoLast = 4095;

bool Named(Os::DWORD code) { return code == 0 || std::strcmp(QELC_ErrorName(code), "(unknown)") != 0; }

struct Translation {
  const char* name;
  Os::DWORD (*translate)(int);
};

Os::DWORD AddrInfoSystem(int error) { return Os::PosixErrors::FromAddrInfoError(EAI_SYSTEM, error); }

class ErrnoTranslationTest : public ::testing::TestWithParam<Translation> {};

TEST_P(ErrnoTranslationTest, EveryResultIsInTheHeadersList) {
  for (int error = kErrnoFirst; error <= kErrnoLast; ++error) {
    const Os::DWORD code = GetParam().translate(error);
    EXPECT_TRUE(Named(code)) << "errno " << error << " (" << std::strerror(error) << ") gives " << code
                             << ", which qelclient.h does not list";
  }
}

INSTANTIATE_TEST_SUITE_P(Each, ErrnoTranslationTest,
                         ::testing::Values(Translation{"System", Os::PosixErrors::FromSystemErrno},
                                           Translation{"Socket", Os::PosixErrors::FromSocketErrno},
                                           Translation{"DatagramReceive", Os::PosixErrors::FromDatagramReceiveErrno},
                                           Translation{"AddrInfoSystem", AddrInfoSystem}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AddrInfoTranslationTest, EveryResultIsInTheHeadersList) {
  for (int code = kAddrInfoFirst; code <= kAddrInfoLast; ++code) {
    if (code == EAI_SYSTEM) continue;  // the errno cases above
    const Os::DWORD translated = Os::PosixErrors::FromAddrInfoError(code, 0);
    EXPECT_TRUE(Named(translated)) << "resolver code " << code << " gives " << translated;
  }
}

// The cases whose Windows counterpart is not the obvious one.
TEST(ErrnoTranslationTest, ShutDownAndConnectionCasesReadAsWindowsReportsThem) {
  EXPECT_EQ(Os::PosixErrors::FromSocketErrno(EPIPE), Os::WSAESHUTDOWN);
  EXPECT_EQ(Os::PosixErrors::FromSocketErrno(ESHUTDOWN), Os::WSAESHUTDOWN);
  EXPECT_EQ(Os::PosixErrors::FromSocketErrno(EISCONN), Os::WSAEISCONN);
  EXPECT_EQ(Os::PosixErrors::FromDatagramReceiveErrno(ECONNREFUSED), Os::WSAECONNRESET);
}

}  // namespace
