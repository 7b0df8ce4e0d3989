// The retransmission schedule of a binding request: the wait after each
// send. A header of its own, so that the tools can quote the schedule
// without the socket class behind it.
#pragma once

#include <cstdint>

namespace NQelClient::StunSchedule {

// In milliseconds; nine sends at most.
inline constexpr std::uint32_t kAttemptWaits[] = {100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600};
inline constexpr std::uint32_t kAttempts = sizeof(kAttemptWaits) / sizeof(kAttemptWaits[0]);

}  // namespace NQelClient::StunSchedule
