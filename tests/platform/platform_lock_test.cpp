// The platform's lock calls: their fault guard and their failure results.
#include "platform/os_lock.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/seam_rules.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using Os::Seam::Hook;

TEST(PlatformLock, InjectedFaultsBecomeFailures) {
  Os::CRITICAL_SECTION section;
  {
    Os::Seam::ScopedRule fault(Os::Seam::FaultCall(Hook::InitializeCriticalSectionAndSpinCount, 0, 1));
    EXPECT_EQ(Os::InitializeCriticalSectionAndSpinCount(&section, 4000), 0);
  }
  ASSERT_NE(Os::InitializeCriticalSectionAndSpinCount(&section, 4000), 0);
  {
    Os::Seam::ScopedRule fault(Os::Seam::FaultCall(Hook::EnterCriticalSection, 0, 1));
    Os::SetLastError(77);
    EXPECT_EQ(Os::EnterCriticalSection(&section), 0);
    EXPECT_EQ(Os::GetLastError(), 77u);
  }
  ASSERT_NE(Os::EnterCriticalSection(&section), 0);
  {
    Os::Seam::ScopedRule fault(Os::Seam::FaultCall(Hook::LeaveCriticalSection, 0, 1));
    EXPECT_EQ(Os::LeaveCriticalSection(&section), 0);
  }
  EXPECT_NE(Os::LeaveCriticalSection(&section), 0);
  Os::DeleteCriticalSection(&section);
  // Ordinary exception handling still works after the guard caught faults.
  EXPECT_THROW(throw std::runtime_error("after"), std::runtime_error);
}

#if defined(_WIN32)

// Memory that faults on every access: the system's own lock code takes an
// access violation inside the call.
class NoAccessPage : public ::testing::Test {
 protected:
  void SetUp() override {
    m_page = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_NE(m_page, nullptr);
  }
  void TearDown() override { ::VirtualFree(m_page, 0, MEM_RELEASE); }
  Os::CRITICAL_SECTION* Section() const { return static_cast<Os::CRITICAL_SECTION*>(m_page); }

 private:
  void* m_page = nullptr;
};

TEST_F(NoAccessPage, RealAccessViolationsInsideTheCallsAreCaught) {
  for (int round = 0; round < 3; ++round) {  // the guard re-arms every time
    EXPECT_EQ(Os::InitializeCriticalSectionAndSpinCount(Section(), 4000), 0);
    EXPECT_EQ(Os::EnterCriticalSection(Section()), 0);
    EXPECT_EQ(Os::LeaveCriticalSection(Section()), 0);
  }
}

#if !defined(_WIN64)
// The frame-based handler chain must not keep frames that the guard jumped
// over.
void* HandlerChainHead() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

TEST_F(NoAccessPage, HandlerChainIsRestoredAfterAFault) {
  void* before = HandlerChainHead();
  EXPECT_EQ(Os::EnterCriticalSection(Section()), 0);
  EXPECT_EQ(HandlerChainHead(), before);
  // The injected fault is raised below a handler frame of its own.
  Os::Seam::ScopedRule fault(Os::Seam::FaultCall(Hook::EnterCriticalSection, 0, 1));
  EXPECT_EQ(Os::EnterCriticalSection(Section()), 0);
  EXPECT_EQ(HandlerChainHead(), before);
}
#endif

// Exceptions outside a guarded call pass on to the process's own handlers.
constexpr DWORD kForeignCode = 0xE0000BAD;
volatile LONG g_foreignSeen = 0;

::LONG CALLBACK ForeignHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != kForeignCode) return EXCEPTION_CONTINUE_SEARCH;
  ::InterlockedIncrement(&g_foreignSeen);
  return EXCEPTION_CONTINUE_EXECUTION;  // RaiseException simply returns
}

TEST(PlatformLockGuard, LeavesOtherExceptionsAlone) {
  Os::CRITICAL_SECTION section;
  ASSERT_NE(Os::InitializeCriticalSectionAndSpinCount(&section, 4000), 0);  // installs the guard
  void* handler = ::AddVectoredExceptionHandler(0, &ForeignHandler);
  ASSERT_NE(handler, nullptr);
  ::RaiseException(kForeignCode, 0, 0, nullptr);
  ::RemoveVectoredExceptionHandler(handler);
  EXPECT_EQ(g_foreignSeen, 1);
  ASSERT_NE(Os::EnterCriticalSection(&section), 0);
  EXPECT_NE(Os::LeaveCriticalSection(&section), 0);
  Os::DeleteCriticalSection(&section);
}

#else

TEST(PlatformLock, PrimitiveFailureIsReported) {
  Os::CRITICAL_SECTION section;
  ASSERT_NE(Os::InitializeCriticalSectionAndSpinCount(&section, 4000), 0);
  EXPECT_EQ(Os::LeaveCriticalSection(&section), 0);  // not the owner
  ASSERT_NE(Os::EnterCriticalSection(&section), 0);
  ASSERT_NE(Os::EnterCriticalSection(&section), 0);  // recursive
  EXPECT_NE(Os::LeaveCriticalSection(&section), 0);
  EXPECT_NE(Os::LeaveCriticalSection(&section), 0);
  EXPECT_EQ(Os::LeaveCriticalSection(&section), 0);
  Os::DeleteCriticalSection(&section);
}

#endif

}  // namespace
