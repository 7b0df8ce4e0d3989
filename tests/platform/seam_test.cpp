// The failure-injection seam itself: what a rule matches, and that a rule
// which had to act and never did is reported.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "platform/os_net.h"
#include "platform/os_sync.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::CountCalls;
using Os::Seam::FailCall;
using Os::Seam::Hook;
using Os::Seam::MayNotFire;
using Os::Seam::ScopedRule;

// The report lambda captures nothing, so it reaches the running fixture's vector through this
// pointer. It is set only between the fixture's constructor and destructor.
std::vector<std::string>* g_missed = nullptr;

// Collects the reports instead of failing, for the length of one test.
class MissedRules : public ::testing::Test {
 protected:
  // The pointer is set before the report is installed, so the lambda never runs with it null. Each
  // report becomes one string of hook name and calls seen, such as "MemAlloc/1".
  MissedRules() {
    g_missed = &m_missed;
    Os::Seam::SetMissedRuleReport([](const Os::Seam::Rule& rule, unsigned calls) {
      g_missed->push_back(std::string(Os::Seam::Name(rule.hook)) + "/" + std::to_string(calls));
    });
  }
  // The usual report goes back in before the pointer is cleared; in the other order a late report
  // would write through null.
  ~MissedRules() override {
    QelcTest::InstallSeamReport();
    g_missed = nullptr;
  }
  std::vector<std::string> m_missed;
};

TEST_F(MissedRules, ReportsRulesThatNeverActed) {
  {
    ScopedRule unused(FailCall(Hook::getnameinfo, 5));
    ScopedRule counted(CountCalls(Hook::timeEndPeriod));
    ScopedRule skippedPast(FailCall(Hook::MemAlloc, 8, 0, /*skip=*/1));
    // With skip 1 this one allocation passes the failing rule untouched, so the rule has seen a
    // call but injected nothing, which still counts as missed.
    Os::MemFree(Os::MemAlloc(4));  // seen, skipped, nothing injected
  }
  // The rules end in reverse order of declaration, so skippedPast reports first, then counted,
  // then unused.
  EXPECT_EQ(m_missed, (std::vector<std::string>{"MemAlloc/1", "timeEndPeriod/0", "getnameinfo/0"}));
}

TEST_F(MissedRules, QuietForRulesThatActedOrMayNotFire) {
  {
    ScopedRule failing(FailCall(Hook::MemAlloc, 8));
    ScopedRule optional(MayNotFire(FailCall(Hook::getnameinfo, 5)));
    ScopedRule counted(CountCalls(Hook::MemRealloc));
    Os::SetLastError(0);
    EXPECT_EQ(Os::MemAlloc(4), nullptr);
    EXPECT_EQ(Os::GetLastError(), 8u);
    // This call is what keeps the counting rule quiet: with no call seen it would be reported, as
    // timeEndPeriod is in the test above.
    Os::MemFree(Os::MemRealloc(nullptr, 4));
  }
  EXPECT_TRUE(m_missed.empty());
}

TEST(SeamRules, NewestFirstAndOtherThreadsOnlyWhenAsked) {
  ScopedRule older(FailCall(Hook::MemAlloc, 1));
  // The trailing arguments are result 0, no skipped calls and one injection at most, so this rule
  // can act just once, and only on the thread running the test.
  ScopedRule newer(Os::Seam::OnThisThread(FailCall(Hook::MemAlloc, 2, 0, 0, 1)));
  // The other thread runs and is joined while the newer rule is still unspent. Its error 1
  // therefore shows that the thread limit passed the call to the older rule, not that the newer
  // one was used up.
  std::thread other([] {
    Os::SetLastError(0);
    EXPECT_EQ(Os::MemAlloc(4), nullptr);
    EXPECT_EQ(Os::GetLastError(), 1u);
  });
  other.join();
  EXPECT_EQ(Os::MemAlloc(4), nullptr);
  EXPECT_EQ(Os::GetLastError(), 2u);
  EXPECT_EQ(Os::MemAlloc(4), nullptr);  // the newer rule is used up
  EXPECT_EQ(Os::GetLastError(), 1u);
  EXPECT_EQ(newer.Injections(), 1u);
  // One injection on the other thread and one here after the newer rule was spent.
  EXPECT_EQ(older.Injections(), 2u);
}

// The hooks of calls that only the tests make (see seam.h): each backend
// asks the right hook, so a rule on one of them fails that call.
struct CTestOnlyHookCase {
  const char* name;
  Hook hook;
  // Serves both as the value the rule injects and as the value the call must return. The
  // pointer-sized integer holds handles, wait results and socket results alike.
  std::intptr_t result;
  std::intptr_t (*call)();
};

std::intptr_t AsValue(Os::HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// The lambdas pass null handles and invalid sockets, so no real object has to be set up or closed.
const CTestOnlyHookCase kTestOnlyHooks[] = {
    {"CreateMutexW", Hook::CreateMutexW, 0, [] { return AsValue(Os::CreateMutexW(nullptr, Os::FALSE_, nullptr)); }},
    {"ReleaseMutex", Hook::ReleaseMutex, 0, [] { return std::intptr_t{Os::ReleaseMutex(nullptr)}; }},
    {"WaitForSingleObject", Hook::WaitForSingleObject, static_cast<std::intptr_t>(Os::WAIT_FAILED),
     [] { return static_cast<std::intptr_t>(Os::WaitForSingleObject(nullptr, 0)); }},
    {"WSAStartup", Hook::WSAStartup, 10091, [] { return std::intptr_t{Os::WSAStartup(0x0202)}; }},
    {"WSACleanup", Hook::WSACleanup, Os::SOCKET_ERROR, [] { return std::intptr_t{Os::WSACleanup()}; }},
    {"bind", Hook::bind, Os::SOCKET_ERROR, [] {
       Os::SOCKADDR_IN local{};
       return std::intptr_t{Os::bind(Os::INVALID_SOCKET, reinterpret_cast<Os::SOCKADDR*>(&local), sizeof local)};
     }},
    {"setsockopt", Hook::setsockopt, Os::SOCKET_ERROR, [] {
       int on = 1;
       return std::intptr_t{Os::setsockopt(Os::INVALID_SOCKET, Os::WS_SOL_SOCKET, Os::WS_SO_TYPE,
                                           reinterpret_cast<const char*>(&on), sizeof on)};
     }},
    {"getsockname", Hook::getsockname, Os::SOCKET_ERROR, [] {
       Os::SOCKADDR_IN local{};
       int length = sizeof local;
       return std::intptr_t{Os::getsockname(Os::INVALID_SOCKET, reinterpret_cast<Os::SOCKADDR*>(&local), &length)};
     }},
};

class TestOnlyHook : public ::testing::TestWithParam<CTestOnlyHookCase> {};

TEST_P(TestOnlyHook, FailsItsCall) {
  const CTestOnlyHookCase& c = GetParam();
  // With such arguments some calls fail with the same result on their own, so the result alone
  // proves little. The made-up error 4321 and the injection count show that the rule on this hook
  // answered.
  ScopedRule rule(FailCall(c.hook, 4321, c.result));
  Os::SetLastError(0);
  EXPECT_EQ(c.call(), c.result);
  EXPECT_EQ(Os::GetLastError(), 4321u);
  EXPECT_EQ(rule.Injections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Each, TestOnlyHook, ::testing::ValuesIn(kTestOnlyHooks), TestSupport::CaseName());

}  // namespace
