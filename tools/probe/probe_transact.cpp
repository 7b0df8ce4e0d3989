#include "tools/probe/probe_transact.h"

#include <algorithm>
#include <cstring>
#include <memory>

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
  const std::size_t length = cookie ? 12 : 16;
  if (!StunKit::RandomBytes(id, length)) {
    // Without the random source, a clock-seeded mix: still unique enough for a probe.
    static std::uint64_t x = NowMs() ^ (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&x)) << 16);
    for (std::size_t i = 0; i < length; ++i) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      id[i] = static_cast<std::uint8_t>(x >> 56);
    }
  }
  // A classic ID must not pass for the cookie.
  if (!cookie && StunKit::Read32(id) == StunKit::kMagicCookie) id[0] ^= 0xFF;
}

}  // namespace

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
  StunKit::SendTo(t.from, t.request.data(), t.request.size(), t.to);
}

bool CTransactions::Waiting() const {
  for (const auto& t : m_all)
    if (t.sending && !t.control && !t.answered()) return true;
  return false;
}

void CTransactions::Drain(Socket fd) {
  std::uint8_t buffer[4096];
  while (true) {
    StunKit::Endpoint from;
    const long n = StunKit::ReceiveFrom(fd, buffer, sizeof buffer, from);
    if (n == StunKit::kNothingWaiting) return;
    if (n < static_cast<long>(StunKit::kHeaderSize)) continue;  // an ICMP error, or not STUN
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

void CTransactions::Run(unsigned waitMs, const std::function<bool()>& enough) {
  const std::uint64_t start = NowMs();
  const std::uint64_t end = start + waitMs;
  std::uint64_t nextSend = start;
  std::vector<Socket> watched;
  const auto forgotten = [&](Socket s) {
    return std::find(m_forgotten.begin(), m_forgotten.end(), s) != m_forgotten.end();
  };
  for (const auto& t : m_all)
    for (const Socket s : {t.from, t.alsoOn})
      if (s != kNoSocket && !forgotten(s) && std::find(watched.begin(), watched.end(), s) == watched.end())
        watched.push_back(s);
  std::unique_ptr<bool[]> readable(new bool[watched.size() + 1]);
  while (enough ? !enough() : Waiting()) {
    std::uint64_t now = NowMs();
    if (now >= end) break;
    if (now >= nextSend) {
      for (std::size_t i = 0; i < m_all.size(); ++i) {
        Transaction& t = m_all[i];
        if (t.sending && (t.control || !t.answered()) && (t.maxSends == 0 || t.sends < t.maxSends)) Send(t, i, now);
      }
      nextSend = now + kResendMs;
    }
    const std::uint64_t until = std::min(nextSend, end);
    if (StunKit::WaitReadable(watched.data(), watched.size(), static_cast<int>(until - now), readable.get()) <= 0)
      continue;
    for (std::size_t w = 0; w < watched.size(); ++w)
      if (readable[w]) Drain(watched[w]);
  }
}

}  // namespace Probe
