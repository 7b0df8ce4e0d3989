#include "tools/probe/probe_redirect.h"

#include "tools/probe/probe_net.h"

namespace Probe {

const char* RedirectName(Redirect how) {
  return how == Redirect::ResponsePort ? "RESPONSE-PORT" : "RESPONSE-ADDRESS";
}

std::vector<std::uint8_t> RedirectedRequest(Form form, Redirect how, const StunKit::Endpoint& target) {
  StunKit::CMessageWriter writer(FormRequest(form, 0));
  if (how == Redirect::ResponsePort) {
    // The port, then two bytes of padding inside the value.
    const std::uint8_t value[4] = {static_cast<std::uint8_t>(target.port >> 8), static_cast<std::uint8_t>(target.port),
                                   0, 0};
    writer.Add(StunKit::kResponsePort, value, sizeof value, false);
  } else {
    writer.AddAddress(StunKit::kResponseAddress, target);
  }
  return writer.Bytes();
}

}  // namespace Probe
