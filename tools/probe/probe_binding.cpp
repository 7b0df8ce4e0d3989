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

}  // namespace Probe
