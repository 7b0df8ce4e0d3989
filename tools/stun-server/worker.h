// One of the server's answering threads: it reads the sockets it listens
// on in batches, answers each request from the socket the request or its
// CHANGE-REQUEST names, and counts what it did.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-server/answer_builder.h"
#include "tools/stun-server/datagram_io.h"
#include "tools/stun-server/rate_limit.h"
#include "tools/stun-server/server_options.h"

namespace StunServer {

// The request log and the counter lines: whole lines, so that workers never
// interleave within one.
class CLog {
 public:
  CLog(std::FILE* file, std::uint64_t start) : m_file(file), m_start(start) {}
  void Line(std::uint64_t ms, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void Now(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void Write(std::uint64_t ms, const char* format, va_list args);
  std::FILE* m_file;
  std::uint64_t m_start;
};

// Written by the worker alone, read by the main thread at any time.
struct Counters {
  std::atomic<std::uint64_t> requests{0};      // Binding Requests the style answers, limited or not
  std::atomic<std::uint64_t> answered{0};      // requests that got a datagram
  std::atomic<std::uint64_t> errors{0};        // error answers sent
  std::atomic<std::uint64_t> dropped{0};       // requests left unanswered: ignored, limited, scripted silence
  std::atomic<std::uint64_t> limited{0};       // times a source ran out of its rate (once until it refills)
  std::atomic<std::uint64_t> notRequests{0};   // datagrams that are no Binding Request
  std::atomic<std::uint64_t> sendFailures{0};  // answers the system refused to send

  static void Add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
};

// What the workers share: the grid, the stop handle, the request numbers.
struct Shared {
  Shared(const Options& o, CLog& l) : options(o), log(l) {}
  const Options& options;
  CLog& log;
  Grid grid;
  StunKit::Socket stop = StunKit::kNoSocket;
  // Numbered across workers only where a script or the log needs it.
  std::atomic<std::uint64_t> numbered{0};
  std::atomic<bool> quit{false};
};

class CWorker {
 public:
  CWorker(Shared& shared, std::size_t batch);
  CWorker(const CWorker&) = delete;
  CWorker& operator=(const CWorker&) = delete;

  // The sockets answers leave from, one per grid position (its own on Linux,
  // shared elsewhere), and which of them it reads.
  StunKit::Socket sockets[kSockets] = {StunKit::kNoSocket, StunKit::kNoSocket, StunKit::kNoSocket, StunKit::kNoSocket};
  bool listens[kSockets] = {};

  // The thread's body: until the stop handle is readable. A worker that
  // cannot go on says why in failure and raises the stop itself.
  void Run();
  std::string failure;
  Counters counters;

 private:
  // A request waiting for its delayed answer.
  struct Pending {
    std::uint64_t due = 0;
    StunKit::Request request;
    Endpoint client;
    int socket = 0;
    std::uint32_t local = 0;
    std::size_t step = 0;
  };

  bool Receive(int index, std::uint64_t now);
  void Handle(const Received& datagram, int index, std::uint64_t now);
  void Answer(const StunKit::Request& request, const Endpoint& client, int socket, std::uint32_t local, std::size_t step);
  void Send();
  void AnswerDue(bool all);
  void Fail(const std::string& why);

  std::size_t m_batch;
  Shared& m_shared;
  const Options& m_options;
  CAnswerBuilder m_builder;
  CRateLimiter m_limiter;
  CReceiveBatch m_in;
  CSendBatch m_out;
  std::vector<const char*> m_what;  // each queued answer's kind, for the log
  StunKit::Request m_request;        // reused: parsing allocates nothing
  // A fixed ring, so that a flood cannot make the worker grow; when it is
  // full the oldest entry is answered early rather than lost silently.
  std::vector<Pending> m_queue;
  std::size_t m_head = 0;
  std::size_t m_count = 0;
};

}  // namespace StunServer
