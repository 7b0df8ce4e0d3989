// The failure-injection seam as the tests use it: including this header makes
// a rule that never fired a failure of the test that installed it.
#pragma once

#include "platform/seam.h"

namespace QelcTest {

// Routes the seam's missed-rule reports to the running test. Idempotent.
bool InstallSeamReport() noexcept;

// Every program that includes this header installs the report before main.
[[maybe_unused]] static const bool kSeamReportInstalled = InstallSeamReport();

}  // namespace QelcTest
