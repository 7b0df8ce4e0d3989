#include "tools/probe/probe_binding.h"

#include "tools/probe/probe_net.h"
#include "tools/stun-codec/socket_endpoint.h"

namespace Probe {

bool OpenPair(const std::string& localAddress, Socket& a, Socket& b, std::string& error) {
  a = OpenSocket(localAddress, 0, error);
  b = a == kNoSocket ? kNoSocket : OpenSocket(localAddress, 0, error);
  if (b != kNoSocket) return true;
  CloseSocket(a);
  a = kNoSocket;
  return false;
}

Binding BindFrom(Socket fd, const StunKit::Endpoint& server, unsigned waitMs, Form known) {
  Binding b;
  for (const Form form : {Form::Classic, Form::ClassicChangeRequest, Form::Newer}) {
    if (known != Form::None && form != known) continue;
    CTransactions x;
    const std::size_t id = x.Add(fd, server, FormRequest(form, 0));
    x.Run(waitMs);
    const Transaction& t = x[id];
    if (!t.answered()) continue;
    const Reading r = ReadAnswer(t.firstAnswer.data(), t.firstAnswer.size());
    if (!r.response) continue;
    b.answered = true;
    b.form = form;
    b.mapped = r.mapped;
    b.rttMs = x.RttMs().value_or(0);
    return b;
  }
  return b;
}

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
