#include "tools/probe/probe_transact.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace Probe {
namespace {

using StunKit::kNoSocket;
using StunKit::NowMs;
using StunKit::Socket;

// A fresh ID in the copy; the newer format's cookie stays.
void Refresh(std::vector<std::uint8_t>& request) {
  if (request.size() < StunKit::kHeaderSize) return;
  const bool cookie = StunKit::HasCookie(request.data(), request.size());
  std::uint8_t* id = request.data() + 4 + (cookie ? 4 : 0);
  RandomId(id, cookie ? 12 : 16);
  // A classic ID must not pass for the cookie.
  if (!cookie && StunKit::Read32(id) == StunKit::kMagicCookie) id[0] ^= 0xFF;
}

}  // namespace

void RandomId(std::uint8_t* id, std::size_t length) {
  if (StunKit::RandomBytes(id, length)) return;
  static std::uint64_t x = NowMs() ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&x)) << 16);
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    id[i] = static_cast<std::uint8_t>(x >> 56);
  }
}

bool Transaction::AnsweredOn(Socket s) const {
  for (const auto& a : answers)
    if (a.on == s) return true;
  return false;
}

bool SameTransaction(const std::uint8_t* bytes, std::size_t length, const std::uint8_t* request,
                     std::size_t requestLength) {
  return length >= StunKit::kHeaderSize && requestLength >= StunKit::kHeaderSize &&
         std::memcmp(bytes + 4, request + 4, StunKit::kTransactionIdSize) == 0;
}

unsigned Transaction::AnsweredSince(std::uint64_t atMs) const {
  unsigned n = 0;
  for (const auto& a : answers) n += a.sentMs >= atMs ? 1 : 0;
  return n;
}

std::size_t CTransactions::Add(Socket from, const StunKit::Endpoint& to, std::vector<std::uint8_t> request,
                               Socket alsoOn, unsigned maxSends) {
  // A socket number closed and opened again is a new socket.
  for (const Socket s : {from, alsoOn})
    m_forgotten.erase(std::remove(m_forgotten.begin(), m_forgotten.end(), s), m_forgotten.end());
  Transaction t;
  t.from = from;
  t.to = to;
  t.request = std::move(request);
  t.alsoOn = alsoOn;
  t.maxSends = maxSends;
  m_all.push_back(std::move(t));
  return m_all.size() - 1;
}

void CTransactions::StopAll() {
  for (auto& t : m_all) t.sending = false;
}

void CTransactions::Forget(Socket fd) {
  for (auto& t : m_all)
    if (t.from == fd) t.sending = false;
  m_forgotten.push_back(fd);
}

std::optional<unsigned> CTransactions::RttMs() const {
  std::optional<unsigned> best;
  for (const auto& t : m_all)
    for (const auto& a : t.answers) {
      const unsigned rtt = static_cast<unsigned>(a.arrivedMs - a.sentMs);
      if (!best || rtt < *best) best = rtt;
    }
  return best;
}

bool CTransactions::Due(const Transaction& t) const {
  return t.sending && (t.control || !t.answered()) && (t.maxSends == 0 || t.sends < t.maxSends) &&
         std::find(m_forgotten.begin(), m_forgotten.end(), t.from) == m_forgotten.end();
}

void CTransactions::Send(Transaction& t, std::size_t index, std::uint64_t now) {
  // The first copy keeps the ID it was built with; callers may know it.
  if (t.sends > 0) Refresh(t.request);
  SentCopy copy;
  std::memcpy(copy.id.data(), t.request.data() + 4, copy.id.size());
  copy.transaction = index;
  copy.atMs = now;
  copy.answered = false;
  m_sent.push_back(copy);
  if (t.sends == 0) t.firstSendMs = now;
  ++t.sends;
  t.nextSendMs = now + kResendMs;
  StunKit::SendTo(t.from, t.request.data(), t.request.size(), t.to);
}

bool CTransactions::Waiting() const {
  // Sent out its copies or not, an unanswered request is still awaited.
  for (const auto& t : m_all)
    if (t.sending && !t.control && !t.answered() &&
        std::find(m_forgotten.begin(), m_forgotten.end(), t.from) == m_forgotten.end())
      return true;
  return false;
}

void CTransactions::Drain(Socket fd) {
  std::uint8_t buffer[4096];
  while (true) {
    StunKit::Endpoint from;
    const long n = StunKit::ReceiveFrom(fd, buffer, sizeof buffer, from);
    if (n == StunKit::kNothingWaiting) return;
    if (n == StunKit::kErrorRead) {
      if (onError) onError(fd);
      continue;  // more may wait behind it
    }
    if (n < static_cast<long>(StunKit::kHeaderSize)) continue;  // not STUN
    const std::uint64_t now = NowMs();
    bool matched = false;
    for (auto& copy : m_sent) {
      if (std::memcmp(buffer + 4, copy.id.data(), copy.id.size()) != 0) continue;
      Transaction& t = m_all[copy.transaction];
      if (t.from != fd && t.alsoOn != fd) continue;  // not where its answers go
      matched = true;
      if (copy.answered) break;  // a duplicate: one answer per copy
      copy.answered = true;
      if (t.answers.empty()) t.firstAnswer.assign(buffer, buffer + n);
      t.answers.push_back(Transaction::Answer{copy.atMs, now, fd, from});
      break;
    }
    if (!matched && onStray) onStray(fd, buffer, static_cast<std::size_t>(n), from);
  }
}

void CTransactions::Poll(std::uint64_t untilMs) {
  const std::uint64_t now = NowMs();
  std::uint64_t wake = untilMs;
  std::vector<Socket> watched;
  const auto forgotten = [&](Socket s) {
    return std::find(m_forgotten.begin(), m_forgotten.end(), s) != m_forgotten.end();
  };
  for (std::size_t i = 0; i < m_all.size(); ++i) {
    Transaction& t = m_all[i];
    if (Due(t)) {
      if (now >= t.nextSendMs) Send(t, i, now);
      wake = std::min(wake, t.nextSendMs);
    }
    for (const Socket s : {t.from, t.alsoOn})
      if (s != kNoSocket && !forgotten(s) && std::find(watched.begin(), watched.end(), s) == watched.end())
        watched.push_back(s);
  }
  const int timeout = wake > now ? static_cast<int>(std::min<std::uint64_t>(wake - now, 60000)) : 0;
  if (watched.empty()) {
    // Nothing to read (Winsock refuses a poll of no sockets): just the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
    return;
  }
  std::unique_ptr<bool[]> readable(new bool[watched.size()]);
  if (StunKit::WaitReadable(watched.data(), watched.size(), timeout, readable.get()) <= 0) return;
  for (std::size_t w = 0; w < watched.size(); ++w)
    if (readable[w]) Drain(watched[w]);
}

void CTransactions::Run(unsigned waitMs, const std::function<bool()>& enough) {
  const std::uint64_t end = NowMs() + waitMs;
  while ((enough ? !enough() : Waiting()) && NowMs() < end) Poll(end);
}

}  // namespace Probe
