// The report's measurements: the discovery twice and the hairpin and
// lifetime tests through their own entry points, and beside them the tests
// of the report itself, each on sockets of its own, every exchange on the
// probe's transaction engine.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "tools/probe/probe_binding.h"
#include "tools/probe/probe_redirect.h"
#include "tools/probe/probe_nat.h"
#include "tools/probe/probe_net.h"
#include "tools/probe/probe_report.h"
#include "tools/probe/probe_transact.h"
#include "tools/stun-codec/socket_endpoint.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

namespace Probe {
namespace {

using StunKit::Endpoint;

void CloseAll(std::vector<Socket>& sockets) {
  for (const Socket s : sockets) CloseSocket(s);
  sockets.clear();
}

// The mapping a transaction's first answer names, when it is a Binding
// Response that names one.
std::optional<Endpoint> MappedBy(const Transaction& t) {
  if (!t.answered()) return std::nullopt;
  const Reading r = ReadAnswer(t.firstAnswer.data(), t.firstAnswer.size());
  if (!r.response || !r.hasMapped) return std::nullopt;
  return r.mapped;
}

// kPortSockets sockets on consecutive local ports from an even one, so that
// both parities are tried: from the port given, or from a random one.
bool OpenConsecutive(const Options& options, std::vector<Socket>& out, std::string& error) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint16_t base = options.localPort;
    if (base == 0) {
      std::uint8_t random[16];
      RandomId(random);
      base = static_cast<std::uint16_t>(20000 + (StunKit::Read16(random) % 20000) * 2);
    }
    bool bound = true;
    for (int i = 0; i < kPortSockets && bound; ++i) {
      const Socket fd = OpenSocket(options.localAddress.empty() ? "0.0.0.0" : options.localAddress,
                                   static_cast<std::uint16_t>(base + i), error);
      bound = fd != kNoSocket;
      if (bound) out.push_back(fd);
    }
    if (bound) return true;
    CloseAll(out);
    if (options.localPort != 0) return false;  // the ports asked for are taken
  }
  return false;
}

// The host's other IPv4 addresses, loopback's aside: where it has them, a
// second local endpoint on the same port, as a second host behind the NAT.
std::vector<std::uint32_t> OtherAddresses(std::uint32_t primary) {
  std::vector<std::uint32_t> out;
#if !defined(_WIN32)
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in;
    std::memcpy(&in, i->ifa_addr, sizeof in);
    const std::uint32_t a = ntohl(in.sin_addr.s_addr);
    if (a >> 24 != 127 && a != primary && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeifaddrs(list);
#else
  (void)primary;  // not looked for on Windows
#endif
  return out;
}

// The first of the other addresses whose socket on port is answered.
void MeasureOtherHost(const Endpoint& server, unsigned waitMs, Form form, std::uint32_t primary, std::uint16_t port,
                      ReportObservations& seen) {
  std::vector<Socket> sockets;
  CTransactions x;
  std::string error;
  for (const std::uint32_t a : OtherAddresses(primary)) {
    if (sockets.size() == 3) break;
    const Socket fd = OpenSocket(StunKit::AddressText(a), port, error);
    if (fd == kNoSocket) continue;
    sockets.push_back(fd);
    x.Add(fd, server, FormRequest(form, 0));
  }
  seen.otherHostTried = !sockets.empty();
  const auto first = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (MappedBy(x[i])) return i;
    return std::nullopt;
  };
  x.Run(waitMs, [&] { return first().has_value(); });
  if (const auto i = first()) seen.otherHost = PortSample{LocalEndpoint(sockets[*i], server), true, *MappedBy(x[*i])};
  CloseAll(sockets);
}

struct Parsed {
  bool response = false, cookie = false;
  bool hasPlain = false, hasXor = false, hasPadding = false;
  Endpoint plain, xored;
};

Parsed Parse(const std::vector<std::uint8_t>& bytes) {
  Parsed p;
  if (bytes.size() < StunKit::kHeaderSize) return p;
  const std::uint16_t type = StunKit::Read16(bytes.data());
  p.response = type == StunKit::kBindingResponse;
  p.cookie = StunKit::HasCookie(bytes.data(), bytes.size());
  std::vector<StunKit::Attribute> attributes;
  if (!StunKit::ReadAttributes(bytes.data(), bytes.size(), true, attributes) &&
      (p.cookie || !StunKit::ReadAttributes(bytes.data(), bytes.size(), false, attributes)))
    return p;
  for (const auto& a : attributes) {
    if (a.type == StunKit::kMappedAddress) p.hasPlain = StunKit::ReadAddress(a, p.plain);
    // Only the newer format's XOR-MAPPED-ADDRESS is masked with the cookie.
    if (p.cookie && a.type == StunKit::kXorMappedAddress) p.hasXor = StunKit::ReadAddress(a, p.xored);
    if (a.type == StunKit::kPadding) p.hasPadding = true;
  }
  return p;
}

std::vector<std::uint8_t> Padded(Form form, std::uint16_t length) {
  StunKit::CMessageWriter writer(FormRequest(form, 0));
  const std::vector<std::uint8_t> padding(length, 0);
  writer.Add(StunKit::kPadding, padding.data(), length, true);
  return writer.Bytes();
}

void MeasurePorts(const Options& options, const Endpoint& server, unsigned waitMs, Form& form,
                  ReportObservations& seen) {
  std::vector<Socket> sockets;
  std::string error;
  if (!OpenConsecutive(options, sockets, error)) {
    seen.portsNote = "the port test could not bind its sockets: " + error;
    return;
  }
  // The first finds the form; the rest ask at once.
  const Binding first = BindFrom(sockets[0], server, waitMs, form);
  CTransactions x;
  if (first.answered) {
    form = first.form;
    for (std::size_t i = 1; i < sockets.size(); ++i) x.Add(sockets[i], server, FormRequest(form, 0));
    x.Run(waitMs);
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    PortSample sample;
    sample.local = LocalEndpoint(sockets[i], server);
    if (i == 0) {
      sample.answered = first.answered;
      sample.mapped = first.mapped;
    } else if (first.answered) {  // no requests without a first answer
      const std::optional<Endpoint> mapped = MappedBy(x[i - 1]);
      sample.answered = mapped.has_value();
      if (mapped) sample.mapped = *mapped;
    }
    seen.ports.push_back(sample);
  }
  const Endpoint first0 = seen.ports.front().local;
  CloseAll(sockets);
  if (first.answered) MeasureOtherHost(server, waitMs, form, first0.address, first0.port, seen);
}

// A newer-format request, and a classic one where the server answers
// classic requests, from one socket: a NAT's mapping of it is one, so any
// difference between the plain and the masked address is a rewrite.
void MeasureAlg(const Options& options, const Endpoint& server, unsigned waitMs, Form form, ReportObservations& seen) {
  std::string error;
  const Socket fd = OpenSocket(options.localAddress, 0, error);
  if (fd == kNoSocket) return;
  CTransactions x;
  x.Add(fd, server, FormRequest(Form::Newer, 0));
  if (form != Form::Newer && form != Form::None) x.Add(fd, server, FormRequest(form, 0));
  x.Run(waitMs);
  CloseSocket(fd);
  bool hasPlain = false, hasXor = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!x[i].answered()) continue;
    const Parsed p = Parse(x[i].firstAnswer);
    if (!p.response) continue;
    if (p.hasXor && !hasXor) {
      hasXor = true;
      seen.xored = p.xored;
    }
    // The plain address of the answer that also carries the masked one first.
    if (p.hasPlain && (!hasPlain || p.hasXor)) {
      hasPlain = true;
      seen.plain = p.plain;
    }
  }
  seen.alg = !hasPlain || !hasXor ? AlgSeen::NotBoth : seen.plain == seen.xored ? AlgSeen::Same : AlgSeen::Rewritten;
}

void MeasureIcmp(const Options& options, const Endpoint& server, unsigned waitMs, ReportObservations& seen) {
  seen.closedPort = server.port == kClosedPort ? kClosedPort - 1 : kClosedPort;
#if defined(_WIN32)
  // Winsock reports a port unreachable only as a reset of the next receive,
  // which the socket layer turns off.
  (void)options;
  (void)waitMs;
  seen.icmp = IcmpSeen::NotReported;
#else
  std::string error;
  const Socket fd = OpenSocket(options.localAddress, 0, error);
  const Endpoint closed{server.address, seen.closedPort};
  // Linux reports ICMP errors to connected UDP sockets only.
  if (fd == kNoSocket || !StunKit::Connect(fd, closed)) {
    CloseSocket(fd);
    return;
  }
  seen.icmp = IcmpSeen::Nothing;
  CTransactions x;
  // Anything from the port, an answer or not, shows it open.
  x.onStray = [&](Socket, const std::uint8_t*, std::size_t, const Endpoint&) { seen.icmp = IcmpSeen::Answered; };
  x.onError = [&](Socket) { seen.icmp = IcmpSeen::Came; };
  const std::size_t request = x.Add(fd, closed, FormRequest(Form::Newer, 0));
  x.Run(waitMs, [&] { return seen.icmp != IcmpSeen::Nothing || x[request].answered(); });
  if (seen.icmp == IcmpSeen::Nothing && x[request].answered()) seen.icmp = IcmpSeen::Answered;
  CloseSocket(fd);
#endif
}

// The server asked by asker to answer to mapped, the classic and the newer
// way at once (RESPONSE-PORT, RESPONSE-ADDRESS naming it); true when an answer
// reaches target, with the way that worked in used. Only the ways in tried.
bool RedirectReaches(Socket asker, Socket target, const Endpoint& server, Form form, const Endpoint& mapped,
                     const std::vector<Redirect>& tried, unsigned waitMs, Redirect& used) {
  CTransactions x;
  for (const Redirect how : tried) x.Add(asker, server, RedirectedRequest(form, how, mapped), target);
  const auto reached = [&]() -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].AnsweredOn(target)) return i;
    return std::nullopt;
  };
  // An answer to the asker itself ends its request: that server ignores the way.
  const auto allAnswered = [&] {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!x[i].answered()) return false;
    return true;
  };
  x.Run(waitMs, [&] { return reached().has_value() || allAnswered(); });
  const std::optional<std::size_t> i = reached();
  if (i) used = tried[*i];
  return i.has_value();
}

// A socket to ask the server for answers to mapped: RESPONSE-PORT sends them
// to the asking socket's own public address, so it must share mapped's, which
// a NAT with a pool of addresses may give only some sockets. Candidates on
// consecutive ports (both parities), bound at once; the first that shares it.
Socket AskerFor(const Options& options, const Endpoint& server, unsigned waitMs, Form form, const Endpoint& mapped) {
  Options anyPort = options;
  anyPort.localPort = 0;
  std::vector<Socket> candidates;
  std::string error;
  if (!OpenConsecutive(anyPort, candidates, error)) return kNoSocket;
  CTransactions x;
  for (const Socket c : candidates) x.Add(c, server, FormRequest(form, 0));
  const auto shares = [&](std::size_t i) {
    const std::optional<Endpoint> m = MappedBy(x[i]);
    return m && m->address == mapped.address;
  };
  x.Run(waitMs, [&] {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (shares(i)) return true;
    return false;
  });
  Socket chosen = kNoSocket;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (chosen == kNoSocket && shares(i)) {
      chosen = candidates[i];
    } else {
      CloseSocket(candidates[i]);
    }
  }
  return chosen;
}

// Datagrams a mapping sends to the closed port, kResendMs apart: one error
// coming back is enough, and three make that likely.
constexpr unsigned kIcmpSends = 3;

// Whether a mapping still takes the server's answers after an ICMP error
// for a datagram it sent: first proven to take them, then sent to the
// closed port, then asked again. Only where ICMP errors are seen to pass.
void MeasureIcmpSurvival(const Options& options, const Endpoint& server, unsigned waitMs, Form form,
                         ReportObservations& seen) {
  std::string error;
  if (form == Form::None) return;
  const Socket target = OpenSocket(options.localAddress, 0, error);
  if (target == kNoSocket) return;
  const Binding b = BindFrom(target, server, waitMs, form);
  const Socket asker = b.answered ? AskerFor(options, server, waitMs, form, b.mapped) : kNoSocket;
  Redirect how = Redirect::ResponsePort;
  if (asker == kNoSocket) {
    seen.icmpSurvival = IcmpSurvival::NoRedirect;
  } else if (!RedirectReaches(asker, target, server, form, b.mapped,
                              {Redirect::ResponsePort, Redirect::ResponseAddress}, waitMs, how)) {
    seen.icmpSurvival = IcmpSurvival::NoRedirect;
  } else {
    // A few sends, so that at least one error comes back; the socket is not
    // connected, so the errors pass unseen.
    CTransactions closed;
    closed.Add(target, Endpoint{server.address, seen.closedPort}, FormRequest(form, 0), kNoSocket, kIcmpSends);
    closed.Run(kIcmpSends * kResendMs);
    seen.icmpSurvival = RedirectReaches(asker, target, server, form, b.mapped, {how}, waitMs, how) ? IcmpSurvival::Lived
                                                                                                   : IcmpSurvival::Gone;
  }
  CloseSocket(target);
  CloseSocket(asker);
}

// The two padded requests, and beside the large one on its socket a plain
// binding kept going as the control that makes its silence mean lost
// fragments. windowMs is the discovery's: the control needs about a second.
void MeasureFragments(const Options& options, const Endpoint& server, unsigned windowMs, Form form,
                      ReportObservations& seen) {
  // Nothing answered the port test: no control could be answered either.
  if (form == Form::None) return;
  std::string error;
  const Socket small = OpenSocket(options.localAddress, 0, error);
  const Socket large = small == kNoSocket ? kNoSocket : OpenSocket(options.localAddress, 0, error);
  if (large == kNoSocket) {
    CloseSocket(small);
    return;
  }
  CTransactions x;
  const std::size_t s = x.Add(small, server, Padded(form, kSmallPadding));
  const std::size_t l = x.Add(large, server, Padded(form, kLargePadding));
  const std::size_t control = x.Add(large, server, FormRequest(form, 0));
  x.KeepSending(control);
  seen.smallSize = x[s].request.size();
  seen.largeSize = x[l].request.size();
  const auto padded = [](const Transaction& t) {
    const Parsed p = Parse(t.firstAnswer);
    return p.response && p.hasPadding;
  };
  x.Run(windowMs, [&] {
    return (x[l].answered() && (x[s].answered() || padded(x[l]))) || SilenceBelieved(x[l], x[control]);
  });
  const bool believed = SilenceBelieved(x[l], x[control]);
  CloseSocket(small);
  CloseSocket(large);
  const bool smallAnswered = x[s].answered(), largeAnswered = x[l].answered();
  const Parsed smallAnswer = Parse(x[s].firstAnswer);
  const Parsed largeAnswer = Parse(x[l].firstAnswer);
  seen.smallAnswer = x[s].firstAnswer.size();
  seen.largeAnswer = x[l].firstAnswer.size();
  // The large exchange decides once it came back padded; the small one tells
  // whether the server supports PADDING at all. Some servers pad every
  // answer past the MTU, so silence to both is no proof either way.
  if (largeAnswered && largeAnswer.response && largeAnswer.hasPadding)
    seen.fragments = FragmentSeen::Arrived;
  else if (smallAnswered && !smallAnswer.response)
    seen.fragments = FragmentSeen::SmallRefused;
  else if (smallAnswered && !smallAnswer.hasPadding)
    seen.fragments = FragmentSeen::NoPadding;
  else if (largeAnswered)
    seen.fragments = FragmentSeen::LargeUnpadded;
  else if (smallAnswered)
    seen.fragments = believed ? FragmentSeen::Lost : FragmentSeen::Unproven;
  else
    seen.fragments = FragmentSeen::Unanswered;
}

// Three mappings kept past the lifetime the search found: one by datagrams
// it sends out (to the server, which ignores them), one by answers the
// server sends to it (asked for by another socket), one left idle, which
// must be gone for the others to mean anything. Then each is tested as the
// search tests one.
void MeasureRefresh(const Options& options, const Endpoint& server, unsigned waitMs, ReportObservations& seen) {
  const LifetimeResult& l = seen.lifetime;
  if (!l.measured || !l.highMs || !l.method || l.form == Form::None) return;
  const Redirect how = *l.method;
  std::string error;
  std::vector<Socket> sockets;  // outbound, inbound, idle, the asker
  for (int i = 0; i < 4; ++i) {
    const Socket fd = OpenSocket(options.localAddress, 0, error);
    if (fd == kNoSocket) {
      CloseAll(sockets);
      return;
    }
    sockets.push_back(fd);
  }
  Endpoint mapped[3];
  bool bound = true;
  for (int i = 0; i < 3 && bound; ++i) {
    const Binding b = BindFrom(sockets[i], server, waitMs, l.form);
    bound = b.answered;
    mapped[i] = b.mapped;
  }
  if (!bound) {
    CloseAll(sockets);
    return;
  }
  if (how == Redirect::ResponsePort) {
    // The answers go to the asker's public address: every mapping must share it.
    const bool one = mapped[0].address == mapped[1].address && mapped[1].address == mapped[2].address;
    const Socket asker = one ? AskerFor(options, server, waitMs, l.form, mapped[1]) : kNoSocket;
    if (asker == kNoSocket) {
      seen.refreshNote =
          "the NAT gave this host's sockets different public addresses, which RESPONSE-PORT cannot reach across";
      CloseAll(sockets);
      return;
    }
    CloseSocket(sockets[3]);
    sockets[3] = asker;
  }
  seen.refreshRun = true;
  // Past the shortest idle time after which a mapping was gone, by half;
  // a refresh every third of the longest it survived.
  const std::uint64_t keepMs = *l.highMs + *l.highMs / 2;
  seen.refreshIntervalMs = std::max<std::uint64_t>(l.lowMs / 3, 100);
  seen.refreshKeptMs = keepMs;
  const std::vector<std::uint8_t> junk(4, 0);  // no STUN message: ignored, never answered
  CTransactions x;
  const std::uint64_t end = StunKit::NowMs() + keepMs;
  for (std::uint64_t now = StunKit::NowMs(); now < end; now = StunKit::NowMs()) {
    SendDatagram(sockets[0], server, junk);
    // One copy a refresh: its answer is the inbound traffic.
    x.Add(sockets[3], server, RedirectedRequest(l.form, how, mapped[1]), sockets[1], 1);
    const std::uint64_t until = std::min(now + seen.refreshIntervalMs, end);
    while (StunKit::NowMs() < until) x.Poll(until);
  }
  // The test: the asker has the server answer to each mapping.
  std::size_t tests[3];
  for (int i = 0; i < 3; ++i) tests[i] = x.Add(sockets[3], server, RedirectedRequest(l.form, how, mapped[i]), sockets[i]);
  const auto alive = [&](int i) { return x[tests[i]].AnsweredOn(sockets[i]); };
  x.Run(waitMs, [&] { return alive(0) && alive(1) && alive(2); });
  CloseAll(sockets);
  seen.outboundRefresh = alive(0);
  seen.inboundRefresh = alive(1);
  seen.idleSurvived = alive(2);
}

// The discovery twice, each time on a new socket, one after the other: the
// library is asked from one thread at a time.
void Discover(const Options& options, const std::string& name, const Endpoint& server, const ReportWaits& waits,
              ReportObservations& seen, Form& form) {
  for (int run = 0; run < 2; ++run) {
    std::string error;
    const Socket fd = OpenSocket(options.localAddress, 0, error);
    if (fd == kNoSocket) return;
    const NatResult result = DiscoverNat(fd, name, server, waits.discoveryMs, waits.fixed);
    CloseSocket(fd);
    if (run == 0) {
      seen.discovered = result.form != Form::None || result.first.ok;
      seen.first = result.verdict;
      form = result.form;
      if (!seen.discovered) return;
    } else {
      seen.repeated = true;
      seen.second = result.verdict;
    }
  }
}

}  // namespace

ReportObservations MeasureReport(const Options& options, const Endpoint& server, const ReportWaits& waits) {
  ReportObservations seen;
  seen.server = server;
  Form discovered = Form::None;
  std::exception_ptr failure;
  std::thread discovery([&] {
    try {
      Discover(options, options.servers.front().host, server, waits, seen, discovered);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Joined however this thread leaves, an exception included.
  struct Joiner {
    std::thread& thread;
    ~Joiner() {
      if (thread.joinable()) thread.join();
    }
  } joiner{discovery};
  const unsigned waitMs = waits.testMs;
  Form form = Form::None;
  MeasurePorts(options, server, waitMs, form, seen);
  MeasureAlg(options, server, waitMs, form, seen);
  MeasureIcmp(options, server, waitMs, seen);
  if (seen.icmp == IcmpSeen::Came) MeasureIcmpSurvival(options, server, waitMs, form, seen);
  MeasureFragments(options, server, waits.discoveryMs, form, seen);
  seen.hairpinRun = true;
  seen.hairpin = TestHairpin(options.localAddress, server, waitMs, form);
  discovery.join();
  if (failure) std::rethrow_exception(failure);

  for (const auto& p : seen.ports) seen.answered = seen.answered || p.answered;
  seen.answered = seen.answered || seen.discovered;
  bool allOwn = true, any = false;
  for (const auto& p : seen.ports) {
    if (!p.answered) continue;
    any = true;
    allOwn = allOwn && p.mapped == p.local;
  }
  // An ALG that rewrote the plain address back to the socket's own would
  // pass for no NAT at all; the masked address tells.
  seen.noNat = any && allOwn && seen.alg != AlgSeen::Rewritten;
  if (options.lifetime && seen.answered && !seen.noNat) {
    seen.lifetimeRun = true;
    seen.lifetime = MeasureLifetime(options.localAddress, server, options.lifetimeMaxS, waitMs,
                                    discovered != Form::None ? discovered : form);
    MeasureRefresh(options, server, waitMs, seen);
  }
  return seen;
}

}  // namespace Probe
