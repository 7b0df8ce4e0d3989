// Prints the request's retransmission schedule from its one home, so the
// driver judges the measured intervals against the code that is built.
#include <cstdio>

#include "stun/stun_schedule.h"

int main() {
  std::printf("[");
  for (unsigned i = 0; i < NQelClient::StunSchedule::kAttempts; ++i) {
    std::printf("%s%u", i == 0 ? "" : ", ", NQelClient::StunSchedule::kAttemptWaits[i]);
  }
  std::printf("]\n");
  return 0;
}
