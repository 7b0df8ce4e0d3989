#include "support/seam_rules.h"

#include <gtest/gtest.h>

namespace QelcTest {
namespace {

void ReportMissedRule(const Os::Seam::Rule& rule, unsigned calls) {
  ADD_FAILURE() << "seam rule on " << Os::Seam::Name(rule.hook) << " never fired (" << calls
                << " matching calls, skip " << rule.skip << ", times " << rule.times
                << (rule.inject ? "" : ", counting only") << "); mark it MayNotFire if that is allowed";
}

}  // namespace

bool InstallSeamReport() noexcept {
  Os::Seam::SetMissedRuleReport(&ReportMissedRule);
  return true;
}

}  // namespace QelcTest
