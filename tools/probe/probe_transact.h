// The probe's one way to exchange datagrams: requests sent again and again
// until answered, each copy with a fresh transaction ID, and every datagram
// that reaches a watched socket matched against every copy ever sent. An
// answer therefore counts whichever wait it was sent for, and its round
// trip is known exactly, even when copies are lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// A copy goes out this often while its request is unanswered.
constexpr unsigned kResendMs = 100;

// Random bytes for a transaction ID, from the system's source (or, without
// it, a clock-seeded mix: still unique enough for a probe).
void RandomId(std::uint8_t* id, std::size_t length = StunKit::kTransactionIdSize);

// Whether a datagram carries the request's transaction ID (the 16 bytes
// after the length field, the magic cookie included).
bool SameTransaction(const std::uint8_t* bytes, std::size_t length, const std::uint8_t* request, std::size_t requestLength);

struct Transaction {
  StunKit::Socket from = StunKit::kNoSocket;
  StunKit::Endpoint to;
  std::vector<std::uint8_t> request;  // the last copy sent
  // Where its answers may land besides the sending socket (kNoSocket: none).
  StunKit::Socket alsoOn = StunKit::kNoSocket;
  bool sending = true;         // false once stopped: late answers still count
  bool control = false;        // sent on after answers, for their count; never waited for
  unsigned maxSends = 0;       // 0: as many as the waits allow
  unsigned sends = 0;
  std::uint64_t firstSendMs = 0, nextSendMs = 0;
  // Every answer, one per copy answered.
  struct Answer {
    std::uint64_t sentMs, arrivedMs;
    StunKit::Socket on;
    StunKit::Endpoint from;
  };
  std::vector<Answer> answers;
  std::vector<std::uint8_t> firstAnswer;  // the bytes of the first

  bool answered() const { return !answers.empty(); }
  // Whether an answer landed on that socket.
  bool AnsweredOn(StunKit::Socket s) const;
  // How many answers came to copies sent at or after atMs.
  unsigned AnsweredSince(std::uint64_t atMs) const;
};

class CTransactions {
 public:
  // A request that goes out from `from` to `to` at the next Run; answers may
  // also land on alsoOn. Returns its index.
  std::size_t Add(StunKit::Socket from, const StunKit::Endpoint& to, std::vector<std::uint8_t> request,
                  StunKit::Socket alsoOn = StunKit::kNoSocket, unsigned maxSends = 0);
  // No more copies; answers to those sent still count.
  void Stop(std::size_t i) { m_all[i].sending = false; }
  void StopAll();
  // Sent on after it is answered, while others are waited for: a control
  // whose answers show the path alive in the same window.
  void KeepSending(std::size_t i) { m_all[i].control = true; }
  // Sends every unanswered sending request (and every control) now and
  // every kResendMs after, and reads what comes back, until enough() says so
  // or, without it, none but controls is left unanswered; or until waitMs
  // have passed. Answers to stopped requests count too.
  void Run(unsigned waitMs, const std::function<bool()>& enough = {});
  // One step for callers with a schedule of their own: sends the copies
  // that are due, then waits until untilMs at most for something to read,
  // and reads it.
  void Poll(std::uint64_t untilMs);
  // A socket about to close: nothing more is read from it or sent on it.
  void Forget(StunKit::Socket fd);

  const Transaction& operator[](std::size_t i) const { return m_all[i]; }
  std::size_t size() const { return m_all.size(); }
  // The shortest round trip of any answer, when one came.
  std::optional<unsigned> RttMs() const;
  // A datagram that matched no request, while watched (for callers that
  // look at strays: a redirected answer lost its way, say).
  std::function<void(StunKit::Socket, const std::uint8_t*, std::size_t, const StunKit::Endpoint&)> onStray;
  // An error a watched socket reported in place of a datagram: on a
  // connected socket, the ICMP port unreachable for an earlier copy.
  std::function<void(StunKit::Socket)> onError;

 private:
  struct SentCopy {
    std::array<std::uint8_t, StunKit::kTransactionIdSize> id;
    std::size_t transaction;
    std::uint64_t atMs;
    bool answered;
  };
  void Send(Transaction& t, std::size_t index, std::uint64_t now);
  bool Due(const Transaction& t) const;
  void Drain(StunKit::Socket fd);
  bool Waiting() const;

  std::vector<Transaction> m_all;
  std::vector<SentCopy> m_sent;
  std::vector<StunKit::Socket> m_forgotten;
};

}  // namespace Probe
