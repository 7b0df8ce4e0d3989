// Whether the test program runs under Wine, for the few socket behaviours
// that Wine does not reproduce.
#pragma once

namespace TestSupport {

bool RunningUnderWine();

}  // namespace TestSupport
