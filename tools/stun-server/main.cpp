// Test STUN server: one thread, two or four UDP sockets (two ports, and with
// an alternate address two addresses), a fixed queue for delayed answers, and
// a stop handle so that signals (Ctrl+C on Windows) end the wait at once.
#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"
#include "tools/stun-codec/utf8_system.h"
#include "tools/stun-server/answer_builder.h"
#include "tools/stun-server/server_options.h"

#ifndef QELC_SERVER_VERSION
#define QELC_SERVER_VERSION "unknown"
#endif

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace StunServer {
namespace {

using StunKit::EndpointText;
using StunKit::kNoSocket;
using StunKit::LastSocketError;
using StunKit::NowMs;
using StunKit::Socket;

const char* KindName(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::Ok: return "ok";
    case AnswerKind::Silent: return "silent";
    case AnswerKind::Error: return "error";
    case AnswerKind::Foreign: return "foreign";
    case AnswerKind::Short: return "short";
    case AnswerKind::Junk: return "junk";
    case AnswerKind::Oversized: return "oversized";
    case AnswerKind::NoMapped: return "no-mapped";
    case AnswerKind::Second: return "second";
    case AnswerKind::Empty: return "empty";
  }
  return "?";
}

// A request waiting for its delayed answer. The queue is a fixed ring, so a
// flood cannot make the server grow; when it is full the oldest entry is
// answered early rather than lost silently.
struct Pending {
  std::uint64_t due = 0;
  StunKit::Request request;
  Endpoint client;
  int socket = 0;       // index of the socket it arrived on
  std::uint32_t local = 0;  // the address it arrived on (host order)
  std::size_t step = 0;
};
constexpr std::size_t kQueueSize = 1024;

// Socket index: bit 0 the port (PORT, PORT2), bit 1 the address (ADDRESS, ADDRESS2).
constexpr int kOtherPort = 1;
constexpr int kOtherAddress = 2;
constexpr int kSockets = 4;

class Server {
 public:
  explicit Server(const Options& options) : m_options(options) {}
  ~Server() {
    CloseAll();
    if (m_log != nullptr && m_log != stdout) std::fclose(m_log);
  }

  bool Open();
  int Run(Socket stop);

 private:
  bool OpenSockets(std::string& error);
  bool BindOne(int index, std::uint32_t address, std::uint16_t port, std::string& error);
  void CloseAll();
  bool Exists(int index) const { return m_fd[index] != kNoSocket; }
  Endpoint Local(int index, std::uint32_t arrivedOn) const;
  void Receive(int index);
  void Answer(const Pending& request);
  void Send(int index, std::uint32_t localAddress, const Endpoint& to, const std::uint8_t* bytes, std::size_t length,
            const char* what);
  long BuildSuccess(const Pending& p, int from, std::uint8_t* out);
  long BuildUnknown(const Pending& p, std::uint8_t* out);
  // Whether a successful answer becomes a 420: an unknown attribute, or a
  // change of address without an alternate address to answer from.
  bool Refused(const StunKit::Request& r) const {
    return !r.unknown.empty() || ((ChangeFlags(r) & StunKit::kChangeIp) && !Exists(kOtherAddress));
  }
  // The CHANGE-REQUEST flags the server acts on.
  std::uint32_t ChangeFlags(const StunKit::Request& r) const {
    return m_options.style == Style::IgnoresChangeRequest && !r.cookie ? 0 : r.changeFlags;
  }
  // Requests the style leaves unanswered.
  bool Ignores(const StunKit::Request& r) const;
  void Flush(bool all);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void LogAt(std::uint64_t ms, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void VLog(std::uint64_t ms, const char* format, va_list args);

  const Options& m_options;
  Socket m_fd[kSockets] = {kNoSocket, kNoSocket, kNoSocket, kNoSocket};
  Endpoint m_bound[kSockets];
  bool m_wildcard = false;
  std::FILE* m_log = stdout;
  std::uint64_t m_start = 0;
  std::uint64_t m_requests = 0;
  bool m_quit = false;
  unsigned m_junkSeed = 0x2545F491u;
  Pending m_queue[kQueueSize];
  std::size_t m_head = 0;
  std::size_t m_count = 0;
  std::uint8_t m_receive[65536];
  std::uint8_t m_answer[kMaxAnswer];
};

void Server::CloseAll() {
  for (Socket& fd : m_fd) {
    StunKit::CloseSocket(fd);
    fd = kNoSocket;
  }
}

bool Server::BindOne(int index, std::uint32_t address, std::uint16_t port, std::string& error) {
  const Socket fd = StunKit::OpenUdp();
  if (fd == kNoSocket || !StunKit::SetNonBlocking(fd)) {
    error = "cannot create a UDP socket: " + LastSocketError();
    StunKit::CloseSocket(fd);
    return false;
  }
  m_fd[index] = fd;
  // Tells each request's destination address, to name it and answer from it.
  if (address == 0) StunKit::ReportDestination(fd);
  // The log tells when each request came, not when a busy machine let the server read it.
  StunKit::StampArrivals(fd);
  if (!StunKit::BindPaired(fd, Endpoint{address, port})) {
    error = "cannot bind " + EndpointText(Endpoint{address, port}) + ": " + LastSocketError();
    return false;
  }
  m_bound[index] = Endpoint{address, port};
  StunKit::LocalEndpointOf(fd, m_bound[index]);
  return true;
}

bool Server::OpenSockets(std::string& error) {
  std::uint32_t address1 = 0, address2 = 0;
  if (!StunKit::ParseAddress(m_options.address, address1)) {
    error = "not an IPv4 address: " + m_options.address;
    return false;
  }
  const bool alternate = !m_options.alternateAddress.empty();
  if (alternate && !StunKit::ParseAddress(m_options.alternateAddress, address2)) {
    error = "not an IPv4 address: " + m_options.alternateAddress;
    return false;
  }
  m_wildcard = address1 == 0;
  if (alternate && (m_wildcard || address2 == 0 || address1 == address2)) {
    error = "--alternate needs two different addresses, neither of them 0.0.0.0";
    return false;
  }
  std::uint16_t port2 = m_options.alternatePort;
  if (!m_options.alternatePortGiven) port2 = m_options.port != 0 && m_options.port != 65535 ? m_options.port + 1 : 0;
  if (!alternate) port2 = 0;
  if (m_options.port != 0 && port2 == m_options.port) {
    error = "the alternate port must differ from the primary port";
    return false;
  }
  // A free port on the first address may be taken on the second: a few tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    CloseAll();
    if (!BindOne(0, address1, m_options.port, error)) {
      if (m_options.port != 0) return false;
      continue;
    }
    if (!BindOne(kOtherPort, address1, port2, error) || m_bound[kOtherPort].port == m_bound[0].port) {
      if (port2 != 0) return false;
      continue;
    }
    if (!alternate) return true;
    const bool fixed = m_options.port != 0 && port2 != 0;
    if (BindOne(kOtherAddress, address2, m_bound[0].port, error) &&
        BindOne(kOtherAddress | kOtherPort, address2, m_bound[kOtherPort].port, error))
      return true;
    if (fixed) return false;
  }
  CloseAll();
  return false;
}

bool Server::Open() {
  if (!m_options.logFile.empty()) {
    m_log = StunKit::OpenFile(m_options.logFile, "w");
    if (m_log == nullptr) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s: %s\n", m_options.logFile.c_str(), std::strerror(errno));
      return false;
    }
  }
  std::string error;
  if (!OpenSockets(error)) {
    std::fprintf(stderr, "qelc-stun-server: %s\n", error.c_str());
    return false;
  }
  m_start = NowMs();
  if (Exists(kOtherAddress)) {
    std::printf("listening on %s (alternate %s; sockets %s %s %s %s)\n", EndpointText(m_bound[0]).c_str(),
                EndpointText(m_bound[3]).c_str(), EndpointText(m_bound[0]).c_str(), EndpointText(m_bound[1]).c_str(),
                EndpointText(m_bound[2]).c_str(), EndpointText(m_bound[3]).c_str());
  } else {
    std::printf("listening on %s (second socket %s)\n", EndpointText(m_bound[0]).c_str(), EndpointText(m_bound[1]).c_str());
  }
  std::fflush(stdout);
  if (!m_options.portFile.empty()) {
    // Written under another name and renamed, so a reader never sees half a file.
    const std::string temp = m_options.portFile + ".tmp";
    std::FILE* f = StunKit::OpenFile(temp, "wb");  // binary: one line end on every system
    if (f == nullptr || std::fprintf(f, "%u\n", m_bound[0].port) < 0 || std::fclose(f) != 0 ||
        !StunKit::RenameReplacing(temp, m_options.portFile)) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s\n", m_options.portFile.c_str());
      return false;
    }
  }
  return true;
}

void Server::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(NowMs(), format, args);
  va_end(args);
}

void Server::LogAt(std::uint64_t ms, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLog(ms, format, args);
  va_end(args);
}

void Server::VLog(std::uint64_t ms, const char* format, va_list args) {
  std::fprintf(m_log, "%llu ", static_cast<unsigned long long>(ms > m_start ? ms - m_start : 0));
  std::vfprintf(m_log, format, args);
  std::fputc('\n', m_log);
  std::fflush(m_log);
}

// The endpoint a socket stands for: bound to the wildcard, the address the
// request arrived on (every socket then shares the one address).
Endpoint Server::Local(int index, std::uint32_t arrivedOn) const {
  Endpoint e = m_bound[index];
  if (m_wildcard) e.address = arrivedOn;
  return e;
}

void Server::Send(int index, std::uint32_t localAddress, const Endpoint& to, const std::uint8_t* bytes,
                  std::size_t length, const char* what) {
  // From the address the request went to, or the client sees another peer.
  const bool sent = m_wildcard ? StunKit::SendFromAddress(m_fd[index], bytes, length, to, localAddress)
                               : StunKit::SendTo(m_fd[index], bytes, length, to);
  if (!sent) Log("send of '%s' to %s failed: %s", what, EndpointText(to).c_str(), LastSocketError().c_str());
}

long Server::BuildUnknown(const Pending& p, std::uint8_t* out) {
  std::vector<std::uint8_t> bytes;
  if (p.request.cookie) {
    StunKit::CMessageWriter writer(StunKit::kBindingErrorResponse, p.request.header + 4);
    writer.AddErrorCode(420, "Unknown Attribute");
    std::vector<std::uint8_t> list;
    for (const auto type : p.request.unknown) {
      list.push_back(static_cast<std::uint8_t>(type >> 8));
      list.push_back(static_cast<std::uint8_t>(type));
    }
    writer.Add(StunKit::kUnknownAttributes, list.data(), static_cast<std::uint16_t>(list.size()), true);
    bytes = writer.Bytes();
  } else {
    bytes = StunKit::ClassicError(p.request.header + 4, StunKit::kErrorUnknownAttribute, p.request.unknown);
  }
  if (bytes.empty() || bytes.size() > kMaxAnswer) return -1;
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

// PADDING (RFC 5780): a request that carries it is answered with a PADDING
// as long as its own, within the largest answer, so that an answer grows
// past the path's MTU exactly as its request did.
void AddPadding(StunKit::CMessageWriter& writer, const StunKit::Request& request) {
  if (!request.padding || writer.Bytes().size() + 4 > kMaxAnswer) return;
  const std::size_t room = kMaxAnswer - writer.Bytes().size() - 4;
  const std::size_t length = std::min<std::size_t>(request.paddingLength, room) / 4 * 4;
  const std::vector<std::uint8_t> zeros(length, 0);
  writer.Add(StunKit::kPadding, zeros.data(), static_cast<std::uint16_t>(length), true);
}

long Server::BuildSuccess(const Pending& p, int from, std::uint8_t* out) {
  const Endpoint& mapped = p.client;
  const Endpoint origin = Local(from, p.local);
  // The socket with the other address and the other port; without an
  // alternate address, the other port.
  const int otherIndex = Exists(p.socket ^ (kOtherAddress | kOtherPort)) ? p.socket ^ (kOtherAddress | kOtherPort)
                                                                          : p.socket ^ kOtherPort;
  const Endpoint changed = Local(otherIndex, p.local);
  // 22 bytes, whatever the version: two of padding follow.
  static const char kSoftwareName[] = "qelc-stun-server 1.0.0";
  std::vector<std::uint8_t> bytes;
  if (p.request.cookie) {
    const bool rfc5780 = m_options.style == Style::Rfc5780;
    StunKit::CMessageWriter writer(StunKit::kBindingResponse, p.request.header + 4);
    writer.AddXorAddress(mapped);
    // Such a server has left MAPPED-ADDRESS behind, and names an OTHER-ADDRESS
    // only when it has another address to name.
    if (!rfc5780) writer.AddAddress(StunKit::kMappedAddress, mapped);
    writer.AddAddress(StunKit::kResponseOrigin, origin);
    if (!rfc5780 || Exists(kOtherAddress)) writer.AddAddress(StunKit::kOtherAddress, changed);
    if (m_options.style == Style::PaddedSoftware || rfc5780)
      writer.Add(StunKit::kSoftware, kSoftwareName, sizeof kSoftwareName - 1, true);
    AddPadding(writer, p.request);
    bytes = writer.Bytes();
  } else {
    // Straight from the codec into the send buffer: the bench servers answer
    // this way by the hundred thousand.
    AnswerContext context;
    context.request = p.request.header;
    context.client = p.client;
    context.server = origin;
    context.changed = changed;
    const long length = BuildAnswer(StunServer::Answer{}, context, out, m_junkSeed);
    if (length < 0 || (m_options.style == Style::Classic && !p.request.padding)) return length;
    StunKit::CMessageWriter writer(std::vector<std::uint8_t>(out, out + length));
    if (m_options.style == Style::XorExtra) writer.AddXorAddress(mapped);
    if (m_options.style == Style::PaddedSoftware)
      writer.Add(StunKit::kSoftware, kSoftwareName, sizeof kSoftwareName - 1, true);
    AddPadding(writer, p.request);
    bytes = writer.Bytes();
  }
  if (bytes.size() <= StunKit::kHeaderSize || bytes.size() > kMaxAnswer) return -1;
  std::memcpy(out, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

void Server::Answer(const Pending& p) {
  const Step& step = m_options.script[p.step < m_options.script.size() ? p.step : m_options.script.size() - 1];
  AnswerContext context;
  context.request = p.request.header;
  context.client = p.client;
  context.server = Local(p.socket, p.local);
  context.changed = Local(p.socket ^ kOtherPort, p.local);
  context.errorCode = m_options.errorCode;
  context.hasPhrase = m_options.hasPhrase;
  context.phrase = &m_options.phrase;
  for (const auto& answer : step) {
    if (answer.kind == AnswerKind::Silent) continue;
    int from = p.socket;
    long length = -1;
    if (answer.kind == AnswerKind::Ok || answer.kind == AnswerKind::Second) {
      const std::uint32_t flags = ChangeFlags(p.request);
      if (Refused(p.request)) {
        // Without an alternate address a change of address cannot be honoured;
        // an answer from the same address would be taken for one that passed.
        Pending refused = p;
        if (refused.request.unknown.empty()) refused.request.unknown.push_back(StunKit::kChangeRequest);
        length = BuildUnknown(refused, m_answer);
      } else {
        if (answer.kind == AnswerKind::Second) {
          from = p.socket ^ kOtherPort;
        } else {
          if (flags & StunKit::kChangeIp) from ^= kOtherAddress;
          if (flags & StunKit::kChangePort) from ^= kOtherPort;
        }
        length = BuildSuccess(p, from, m_answer);
      }
    } else {
      length = BuildAnswer(answer, context, m_answer, m_junkSeed);
    }
    if (length < 0) {
      Log("cannot build a '%s' answer for %s", KindName(answer.kind), EndpointText(p.client).c_str());
      continue;
    }
    // RESPONSE-PORT moves the answer to another port of the same host; the
    // address is always the request's source.
    Endpoint to = p.client;
    if (p.request.responsePort != 0 && p.request.unknown.empty()) to.port = p.request.responsePort;
    Send(from, p.local, to, m_answer, static_cast<std::size_t>(length), KindName(answer.kind));
  }
}

bool Server::Ignores(const StunKit::Request& r) const {
  switch (m_options.style) {
    case Style::CookieOnly:
    case Style::Rfc5780:
      return !r.cookie;
    case Style::ChangeRequestOnly:
      return !r.changeRequest;
    case Style::BareOnly:
      return r.changeRequest;
    default:
      return false;
  }
}

void Server::Flush(bool all) {
  const std::uint64_t now = NowMs();
  while (m_count > 0 && (all || m_queue[m_head].due <= now)) {
    const Pending p = m_queue[m_head];
    m_head = (m_head + 1) % kQueueSize;
    --m_count;
    Answer(p);
  }
}

// What the log says was sent: a successful answer refused is a 420.
std::string StepText(const Step& step, bool refused) {
  std::string text;
  for (const auto& a : step) {
    if (!text.empty()) text += '+';
    const bool success = a.kind == AnswerKind::Ok || a.kind == AnswerKind::Second;
    text += success && refused ? "420" : KindName(a.kind);
    if (a.kind == AnswerKind::Error && a.errorCode != 0) text += "=" + std::to_string(a.errorCode);
  }
  return text;
}

std::string RequestNotes(const StunKit::Request& r) {
  std::string notes;
  if (r.cookie) notes += " cookie";
  if (r.changeFlags & StunKit::kChangeIp) notes += " change-address";
  if (r.changeFlags & StunKit::kChangePort) notes += " change-port";
  if (r.responseAddress) notes += " response-address-ignored";
  if (r.responsePort != 0) notes += " response-port=" + std::to_string(r.responsePort);
  if (r.padding) notes += " padding=" + std::to_string(r.paddingLength);
  for (const auto type : r.unknown) notes += " unknown " + StunKit::AttributeLabel(type);
  return notes;
}

void Server::Receive(int index) {
  // Bounded: a flood cannot starve the stop handle or the delayed answers.
  for (int round = 0; round < 256; ++round) {
    Endpoint client;
    std::uint32_t local = m_bound[index].address;
    const long n = m_wildcard ? StunKit::ReceiveWithDestination(m_fd[index], m_receive, sizeof m_receive, client, local)
                              : StunKit::ReceiveFrom(m_fd[index], m_receive, sizeof m_receive, client);
    if (n < 0) return;  // would block, or an ICMP error for an earlier answer
    if (!m_options.quitToken.empty() && static_cast<std::size_t>(n) == m_options.quitToken.size() &&
        std::memcmp(m_receive, m_options.quitToken.data(), static_cast<std::size_t>(n)) == 0) {
      Log("quit token from %s", EndpointText(client).c_str());
      m_quit = true;
      return;
    }
    Pending p;
    if (!StunKit::ParseRequest(m_receive, static_cast<std::size_t>(n), p.request)) {
      if (!m_options.quiet) Log("ignored %ld bytes from %s", n, EndpointText(client).c_str());
      continue;
    }
    if (Ignores(p.request)) {
      if (!m_options.quiet)
        Log("ignored a %s request from %s (%s)", p.request.cookie ? "newer-format" : "classic",
            EndpointText(client).c_str(), StyleName(m_options.style));
      continue;
    }
    p.client = client;
    p.socket = index;
    p.local = local;
    p.step = m_requests < m_options.script.size() ? static_cast<std::size_t>(m_requests) : m_options.script.size() - 1;
    p.due = NowMs() + m_options.delayMs;
    ++m_requests;
    if (!m_options.quiet) {
      char id[33];
      for (int i = 0; i < 16; ++i) std::snprintf(id + 2 * i, 3, "%02x", m_receive[4 + i]);
      LogAt(StunKit::ArrivalMs(m_fd[index]), "request %llu from %s id %s -> %s to %s%s",
            static_cast<unsigned long long>(m_requests),
          EndpointText(client).c_str(), id, StepText(m_options.script[p.step], Refused(p.request)).c_str(), EndpointText(Local(index, local)).c_str(),
          RequestNotes(p.request).c_str());
    }
    if (m_options.delayMs == 0) {
      Answer(p);
      continue;
    }
    if (m_count == kQueueSize) Flush(true);
    m_queue[(m_head + m_count) % kQueueSize] = p;
    ++m_count;
  }
}

int Server::Run(Socket stop) {
  const std::uint64_t end = m_options.lifetimeMs ? m_start + m_options.lifetimeMs : 0;
  while (!m_quit) {
    int timeout = -1;
    const std::uint64_t now = NowMs();
    if (m_count > 0) timeout = m_queue[m_head].due > now ? static_cast<int>(m_queue[m_head].due - now) : 0;
    if (end != 0) {
      if (now >= end) break;
      const int left = static_cast<int>(end - now);
      if (timeout < 0 || left < timeout) timeout = left;
    }
    Socket fds[kSockets + 1];
    bool readable[kSockets + 1];
    int indexOf[kSockets + 1];
    std::size_t count = 0;
    for (int i = 0; i < kSockets; ++i) {
      if (!Exists(i)) continue;
      fds[count] = m_fd[i];
      indexOf[count++] = i;
    }
    fds[count] = stop;
    const int r = StunKit::WaitReadable(fds, count + 1, timeout, readable);
    if (r < 0) {
      std::fprintf(stderr, "qelc-stun-server: waiting failed: %s\n", LastSocketError().c_str());
      return 1;
    }
    if (r > 0 && readable[count]) break;
    for (std::size_t i = 0; r > 0 && i < count; ++i)
      if (readable[i]) Receive(indexOf[i]);
    Flush(false);
  }
  Log("stopping after %llu requests", static_cast<unsigned long long>(m_requests));
  return 0;
}

}  // namespace
}  // namespace StunServer

int main(int argc, char** argv) {
  using namespace StunServer;
  StunKit::CUtf8Arguments arguments(argc, argv);  // file names outside the ANSI code page on Windows
  argc = arguments.Argc();
  argv = arguments.Argv();
  Options options;
  std::string error;
  bool help = false;
  if (!StunKit::StartNetworking(error)) {
    std::fprintf(stderr, "qelc-stun-server: %s\n", error.c_str());
    return 1;
  }
  if (!ParseOptions(argc, argv, options, error, help)) {
    std::fprintf(stderr, "qelc-stun-server: %s\ntry 'qelc-stun-server --help'\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("qelc-stun-server %s\n", QELC_SERVER_VERSION);
    return 0;
  }
  const Socket stop = StunKit::StopRequests();
  if (stop == kNoSocket) {
    std::fprintf(stderr, "qelc-stun-server: cannot set up the stop handler: %s\n", LastSocketError().c_str());
    return 1;
  }
  static Server server(options);  // static: its buffers stay off the stack
  if (!server.Open()) return 1;
  return server.Run(stop);
}
