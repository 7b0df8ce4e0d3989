// The name of a parameterised case, taken from the `name` member of its
// record, so that a failure names the case rather than its index.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace TestSupport {

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace TestSupport
