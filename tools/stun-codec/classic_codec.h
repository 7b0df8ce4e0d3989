// The tools' road to the library's own codec, CStunMessage: classic requests
// and answers are encoded and judged exactly as the library does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/stun-codec/stun_kit.h"

namespace StunKit {

// A Binding Request: classic (the 16 ID bytes as given, encoded by the
// library's codec) or newer (the cookie, then 12 of the ID bytes). A
// CHANGE-REQUEST follows when flags are set.
std::vector<std::uint8_t> BindingRequest(bool cookie, const std::uint8_t* randomId16, std::uint32_t changeFlags);

// A classic Binding Response with MAPPED-, SOURCE- and CHANGED-ADDRESS.
std::vector<std::uint8_t> ClassicResponse(const std::uint8_t* id16, const Endpoint& mapped, const Endpoint& source,
                                          const Endpoint& changed);
// A classic Binding Error Response; 420 lists the unknown types.
std::vector<std::uint8_t> ClassicError(const std::uint8_t* id16, int code, const std::vector<std::uint16_t>& unknown);

// How the library's decoder takes a datagram.
struct ClassicReading {
  bool complete = false;   // the library would use it
  bool malformed = false;  // refused as broken
  std::uint32_t type = 0;
  int errorCode = 0;
  bool hasMapped = false, hasSource = false, hasChanged = false;
  Endpoint mapped, source, changed;
};
ClassicReading ReadClassic(const std::uint8_t* bytes, std::size_t length);

}  // namespace StunKit
