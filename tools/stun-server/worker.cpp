#include "tools/stun-server/worker.h"

#include <cstring>

namespace StunServer {
namespace {

using StunKit::EndpointText;

constexpr std::size_t kQueueSize = 1024;
// Batches read from one socket before the others, the stop handle and the
// delayed answers get their turn: a flood cannot starve them.
constexpr int kRoundsPerWake = 8;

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

}  // namespace

void CLog::Line(std::uint64_t ms, const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(ms, format, args);
  va_end(args);
}

void CLog::Now(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(StunKit::NowMs(), format, args);
  va_end(args);
}

void CLog::Write(std::uint64_t ms, const char* format, va_list args) {
  char line[2048];
  int at = std::snprintf(line, sizeof line, "%llu ", static_cast<unsigned long long>(ms > m_start ? ms - m_start : 0));
  const int n = std::vsnprintf(line + at, sizeof line - static_cast<std::size_t>(at) - 1, format, args);
  at = n < 0 ? at : at + n < static_cast<int>(sizeof line) - 2 ? at + n : static_cast<int>(sizeof line) - 2;
  line[at] = '\n';
  line[at + 1] = '\0';
  std::fputs(line, m_file);
  std::fflush(m_file);
}

CWorker::CWorker(Shared& shared, std::size_t batch)
    : m_batch(batch),
      m_shared(shared),
      m_options(shared.options),
      m_builder(shared.options, shared.grid),
      m_limiter(shared.options.rateLimit, shared.options.rateLimit * 2),
      m_in(batch),
      // Room for a step of several answers to each request of a batch.
      m_out(batch * 2 + 8),
      m_what(batch * 2 + 8),
      m_queue(shared.options.delayMs != 0 ? kQueueSize : 0) {}

void CWorker::Fail(const std::string& why) {
  failure = why;
  StunKit::RequestStop();
}

void CWorker::Send() {
  const bool quiet = m_options.quiet;
  const std::size_t refused = m_out.Flush(sockets, m_shared.grid.wildcard, [this, quiet](std::size_t i) {
    if (!quiet)
      m_shared.log.Now("send of '%s' to %s failed: %s", m_what[i], EndpointText(m_out.To(i)).c_str(),
                       StunKit::LastSocketError().c_str());
  });
  if (refused != 0) Counters::Add(counters.sendFailures, refused);
}

void CWorker::Answer(const StunKit::Request& request, const Endpoint& client, int socket, std::uint32_t local,
                     std::size_t step) {
  const Arrival arrival{&request, client, socket, local};
  bool sent = false;
  for (const auto& answer : m_options.script[step]) {
    if (answer.kind == AnswerKind::Silent) continue;
    if (m_out.Full()) Send();
    const Outgoing o = m_builder.Build(answer, arrival, m_out.Next());
    if (o.length < 0) {
      m_shared.log.Now("cannot build a '%s' answer for %s", KindName(answer.kind), EndpointText(client).c_str());
      continue;
    }
    // Queued in the order of the step; the batch keeps that order.
    m_what[m_out.Count()] = KindName(answer.kind);
    m_out.Commit(o.from, o.to, static_cast<std::size_t>(o.length), local);
    sent = true;
    if (o.error) Counters::Add(counters.errors);
  }
  Counters::Add(sent ? counters.answered : counters.dropped);
}

void CWorker::Handle(const Received& d, int index, std::uint64_t now) {
  const bool quiet = m_options.quiet;
  if (d.truncated) {
    Counters::Add(counters.notRequests);
    if (!quiet)
      m_shared.log.Now("ignored a datagram of more than %lu bytes from %s", static_cast<unsigned long>(kMaxRequest),
                       EndpointText(d.from).c_str());
    return;
  }
  const std::string& token = m_options.quitToken;
  if (!token.empty() && d.length == token.size() && std::memcmp(d.bytes, token.data(), d.length) == 0) {
    m_shared.log.Now("quit token from %s", EndpointText(d.from).c_str());
    m_shared.quit.store(true);
    StunKit::RequestStop();
    return;
  }
  if (!StunKit::ParseRequest(d.bytes, d.length, m_request)) {
    Counters::Add(counters.notRequests);
    if (!quiet) m_shared.log.Now("ignored %lu bytes from %s", static_cast<unsigned long>(d.length), EndpointText(d.from).c_str());
    return;
  }
  if (m_builder.Ignores(m_request)) {
    Counters::Add(counters.dropped);
    if (!quiet)
      m_shared.log.Now("ignored a %s request from %s (%s)", m_request.cookie ? "newer-format" : "classic",
                       EndpointText(d.from).c_str(), StyleName(m_options.style));
    return;
  }
  Counters::Add(counters.requests);
  const CRateLimiter::Verdict verdict = m_limiter.Admit(d.from.address, now);
  if (verdict != CRateLimiter::Verdict::Pass) {
    Counters::Add(counters.dropped);
    if (verdict == CRateLimiter::Verdict::FirstDrop) {
      Counters::Add(counters.limited);
      if (!quiet) m_shared.log.Now("rate limit: %s sends more than %u requests a second; the excess goes unanswered",
                                   StunKit::AddressText(d.from.address).c_str(), m_options.rateLimit);
    }
    return;
  }
  const std::size_t steps = m_options.script.size();
  std::uint64_t number = 0;
  if (steps > 1 || !quiet) number = m_shared.numbered.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::size_t step = number == 0 || number > steps ? steps - 1 : static_cast<std::size_t>(number - 1);
  if (!quiet) {
    char id[33];
    for (int i = 0; i < 16; ++i) std::snprintf(id + 2 * i, 3, "%02x", d.bytes[4 + i]);
    m_shared.log.Line(StunKit::ArrivalMs(sockets[index]), "request %llu from %s id %s -> %s to %s%s",
                      static_cast<unsigned long long>(number), EndpointText(d.from).c_str(), id,
                      StepText(m_options.script[step], m_builder.Refused(m_request)).c_str(),
                      EndpointText(m_shared.grid.Local(index, d.local)).c_str(), RequestNotes(m_request).c_str());
  }
  if (m_options.delayMs == 0) {
    Answer(m_request, d.from, index, d.local, step);
    return;
  }
  if (m_count == m_queue.size()) AnswerDue(true);
  Pending& p = m_queue[(m_head + m_count) % m_queue.size()];
  p.due = now + m_options.delayMs;
  p.request = m_request;
  p.client = d.from;
  p.socket = index;
  p.local = d.local;
  p.step = step;
  ++m_count;
}

void CWorker::AnswerDue(bool all) {
  const std::uint64_t now = StunKit::NowMs();
  while (m_count > 0 && (all || m_queue[m_head].due <= now)) {
    const Pending& p = m_queue[m_head];
    Answer(p.request, p.client, p.socket, p.local, p.step);
    m_head = (m_head + 1) % m_queue.size();
    --m_count;
  }
  Send();
}

bool CWorker::Receive(int index, std::uint64_t now) {
  const Grid& grid = m_shared.grid;
  for (int round = 0; round < kRoundsPerWake; ++round) {
    const int n = m_in.Receive(sockets[index], grid.wildcard, grid.bound[index].address);
    if (n < 0) {
      Fail("reading " + EndpointText(grid.bound[index]) + " failed: " + StunKit::LastSocketError());
      return false;
    }
    for (int i = 0; i < n; ++i) Handle(m_in[static_cast<std::size_t>(i)], index, now);
    Send();
    if (m_shared.quit.load(std::memory_order_relaxed) || static_cast<std::size_t>(n) < m_batch) break;
  }
  return true;
}

void CWorker::Run() {
  StunKit::Socket fds[kSockets + 1];
  int indexOf[kSockets];
  std::size_t count = 0;
  for (int i = 0; i < kSockets; ++i) {
    if (!listens[i] || sockets[i] == StunKit::kNoSocket) continue;
    fds[count] = sockets[i];
    indexOf[count++] = i;
  }
  fds[count] = m_shared.stop;
  bool readable[kSockets + 1];
  while (!m_shared.quit.load(std::memory_order_relaxed)) {
    int timeout = -1;
    const std::uint64_t now = StunKit::NowMs();
    if (m_count > 0) timeout = m_queue[m_head].due > now ? static_cast<int>(m_queue[m_head].due - now) : 0;
    const int r = StunKit::WaitReadable(fds, count + 1, timeout, readable);
    if (r < 0) {
      Fail("waiting failed: " + StunKit::LastSocketError());
      return;
    }
    // The stop handle is never drained: every worker and the main thread see it.
    if (r > 0 && readable[count]) return;
    const std::uint64_t arrived = StunKit::NowMs();
    for (std::size_t i = 0; r > 0 && i < count; ++i)
      if (readable[i] && !Receive(indexOf[i], arrived)) return;
    if (m_count > 0) AnswerDue(false);
  }
}

}  // namespace StunServer
