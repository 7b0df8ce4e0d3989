// STUN server for tests and for service: workers that each hold a socket on
// every address and port of the grid (two ports, and with an alternate
// address two addresses), sharing them through SO_REUSEPORT on Linux so that
// the kernel spreads the clients over the workers; elsewhere a thread per
// socket. The main thread opens the sockets, writes the counters and stops
// the workers.
#include "tools/stun-codec/socket_endpoint.h"
#include "tools/stun-codec/stun_kit.h"
#include "tools/stun-codec/utf8_system.h"
#include "tools/stun-server/answer_builder.h"
#include "tools/stun-server/datagram_io.h"
#include "tools/stun-server/server_options.h"
#include "tools/stun-server/worker.h"

#ifndef QELC_SERVER_VERSION
#define QELC_SERVER_VERSION "unknown"
#endif

#include <algorithm>
#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace StunServer {
namespace {

using StunKit::EndpointText;
using StunKit::kNoSocket;
using StunKit::LastSocketError;
using StunKit::Socket;

#if !defined(_WIN32)
// SIGUSR1 asks for the counters: the handler only wakes the main thread.
int g_statsPipe[2] = {-1, -1};
void OnStatsSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_statsPipe[1], &byte, 1);
  errno = saved;
}
Socket StatsRequests() {
  if (pipe2(g_statsPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kNoSocket;
  struct sigaction sa {};
  sa.sa_handler = OnStatsSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  return g_statsPipe[0];
}
void DrainStats() {
  char bytes[64];
  while (read(g_statsPipe[0], bytes, sizeof bytes) > 0) {
  }
}
#else
Socket StatsRequests() { return kNoSocket; }
void DrainStats() {}
#endif

// One set of sockets on the grid's endpoints.
struct SocketSet {
  Socket fd[kSockets] = {kNoSocket, kNoSocket, kNoSocket, kNoSocket};
  void Close() {
    for (Socket& s : fd) {
      StunKit::CloseSocket(s);
      s = kNoSocket;
    }
  }
};

class Server {
 public:
  explicit Server(const Options& options) : m_options(options), m_log(stdout, StunKit::NowMs()), m_shared(options, m_log) {}
  ~Server() {
    for (auto& set : m_sets) set.Close();
    if (m_file != nullptr) std::fclose(m_file);
  }

  bool Open();
  int Run(Socket stop);

 private:
  bool OpenGrid(std::string& error);
  bool OpenSet(SocketSet& set, bool first, std::string& error);
  bool BindOne(Socket& out, const Endpoint& at, bool first, std::string& error, Endpoint* bound);
  bool Announce();
  void WriteStats(const char* when);

  const Options& m_options;
  std::FILE* m_file = nullptr;
  CLog m_log;
  Shared m_shared;
  bool m_share = false;            // workers of their own on shared addresses
  bool m_steered = false;          // each source address to one worker
  std::vector<SocketSet> m_sets;   // one per worker when shared, else one
  std::vector<std::unique_ptr<CWorker>> m_workers;
};

// Binds one socket. The first set checks that no one else holds the
// endpoint: SO_REUSEPORT would otherwise let this server join another's
// group of the same user and split its traffic instead of failing.
bool Server::BindOne(Socket& out, const Endpoint& want, bool first, std::string& error, Endpoint* bound) {
  Endpoint at = want;
  if (m_share && first) {
    const Socket probe = StunKit::OpenUdp();
    const bool free = probe != kNoSocket && StunKit::Bind(probe, at) && StunKit::LocalEndpointOf(probe, at);
    if (!free) error = "cannot bind " + EndpointText(want) + ": " + LastSocketError();
    StunKit::CloseSocket(probe);
    if (!free) return false;
  }
  const Socket fd = StunKit::OpenUdp();
  out = fd;
  if (fd == kNoSocket || !StunKit::SetNonBlocking(fd) || (m_share && !ShareAddress(fd))) {
    error = "cannot create a UDP socket: " + LastSocketError();
    return false;
  }
  EnlargeReceiveBuffer(fd);
  // Tells each request's destination address, to name it and answer from it.
  if (m_shared.grid.wildcard) StunKit::ReportDestination(fd);
  // The log tells when each request came, not when a busy machine let the
  // server read it. Quiet, nothing reads the stamps, and asking for them
  // has the system stamp every datagram it receives, for every socket.
  if (!m_options.quiet) StunKit::StampArrivals(fd);
  if (!StunKit::BindPaired(fd, at)) {
    error = "cannot bind " + EndpointText(at) + ": " + LastSocketError();
    return false;
  }
  if (bound != nullptr) {
    *bound = at;
    StunKit::LocalEndpointOf(fd, *bound);
  }
  return true;
}

// The first set settles the ports (a free port when asked for 0); every
// other set binds exactly what the first got.
bool Server::OpenSet(SocketSet& set, bool first, std::string& error) {
  Grid& g = m_shared.grid;
  if (!first) {
    for (int i = 0; i < kSockets; ++i)
      if (g.exists[i] && !BindOne(set.fd[i], g.bound[i], false, error, nullptr)) return false;
    return true;
  }
  std::uint32_t address1 = 0, address2 = 0;
  StunKit::ParseAddress(m_options.address, address1);
  const bool alternate = !m_options.alternateAddress.empty();
  if (alternate) StunKit::ParseAddress(m_options.alternateAddress, address2);
  std::uint16_t port2 = m_options.alternatePort;
  if (!m_options.alternatePortGiven) port2 = m_options.port != 0 && m_options.port != 65535 ? m_options.port + 1 : 0;
  if (!alternate) port2 = 0;
  if (m_options.port != 0 && port2 == m_options.port) {
    error = "the alternate port must differ from the primary port";
    return false;
  }
  // A free port on the first address may be taken on the second: a few tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
    set.Close();
    for (bool& e : g.exists) e = false;
    if (!BindOne(set.fd[0], Endpoint{address1, m_options.port}, true, error, &g.bound[0])) {
      if (m_options.port != 0) return false;
      continue;
    }
    g.exists[0] = true;
    if (!BindOne(set.fd[kOtherPort], Endpoint{address1, port2}, true, error, &g.bound[kOtherPort]) ||
        g.bound[kOtherPort].port == g.bound[0].port) {
      if (port2 != 0) return false;
      continue;
    }
    g.exists[kOtherPort] = true;
    if (!alternate) return true;
    const bool fixed = m_options.port != 0 && port2 != 0;
    if (BindOne(set.fd[kOtherAddress], Endpoint{address2, g.bound[0].port}, true, error, &g.bound[kOtherAddress]) &&
        BindOne(set.fd[kOtherAddress | kOtherPort], Endpoint{address2, g.bound[kOtherPort].port}, true, error,
                &g.bound[kOtherAddress | kOtherPort])) {
      g.exists[kOtherAddress] = g.exists[kOtherAddress | kOtherPort] = true;
      return true;
    }
    if (fixed) return false;
  }
  set.Close();
  return false;
}

bool Server::OpenGrid(std::string& error) {
  std::uint32_t address1 = 0;
  StunKit::ParseAddress(m_options.address, address1);
  m_shared.grid.wildcard = address1 == 0;
  m_share = CanShareAddresses();
  const unsigned workers = m_share ? (m_options.workers != 0 ? m_options.workers : UsableCpus()) : 1;
  m_sets.resize(workers);
  if (!OpenSet(m_sets[0], true, error)) return false;
  for (unsigned k = 1; k < workers; ++k) {
    if (!OpenSet(m_sets[k], false, error)) {
      error += " (worker " + std::to_string(k + 1) + " of " + std::to_string(workers) + ")";
      return false;
    }
  }
  // Worker k's socket is the k-th bound on each address, so one source
  // address meets one worker on all of them. Without the steering the kernel
  // spreads by address and port, and an address's limit holds per worker.
  m_steered = workers > 1;
  for (int i = 0; i < kSockets && m_steered; ++i)
    if (m_shared.grid.exists[i]) m_steered = SteerBySourceAddress(m_sets[0].fd[i], workers);
  return true;
}

bool Server::Open() {
  if (!m_options.logFile.empty()) {
    m_file = StunKit::OpenFile(m_options.logFile, "w");
    if (m_file == nullptr) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s: %s\n", m_options.logFile.c_str(), std::strerror(errno));
      return false;
    }
  }
  std::string error;
  if (!OpenGrid(error)) {
    std::fprintf(stderr, "qelc-stun-server: %s\n", error.c_str());
    return false;
  }
  // The log's milliseconds count from here.
  m_log = CLog(m_file != nullptr ? m_file : stdout, StunKit::NowMs());
  const Grid& g = m_shared.grid;
  // Linux: each worker reads its own set. Elsewhere: a thread per socket of
  // the one set, each sending from any of them.
  const std::size_t batch = m_options.quiet ? m_options.batch : 1;  // the log stamps each request as it came
  if (m_share) {
    for (auto& set : m_sets) {
      m_workers.push_back(std::make_unique<CWorker>(m_shared, batch));
      for (int i = 0; i < kSockets; ++i) {
        m_workers.back()->sockets[i] = set.fd[i];
        m_workers.back()->listens[i] = g.exists[i];
      }
    }
  } else {
    for (int i = 0; i < kSockets; ++i) {
      if (!g.exists[i]) continue;
      m_workers.push_back(std::make_unique<CWorker>(m_shared, batch));
      for (int k = 0; k < kSockets; ++k) m_workers.back()->sockets[k] = m_sets[0].fd[k];
      m_workers.back()->listens[i] = true;
    }
  }
  return true;
}

// Once every worker runs: a client that reads the port file or the first
// line finds a whole server.
bool Server::Announce() {
  const Grid& g = m_shared.grid;
  const std::string workers = std::to_string(m_workers.size()) + (m_share ? " workers" : " threads") +
                              (m_steered ? " by source address" : "");
  if (g.exists[kOtherAddress]) {
    std::printf("listening on %s (alternate %s; sockets %s %s %s %s; %s)\n", EndpointText(g.bound[0]).c_str(),
                EndpointText(g.bound[3]).c_str(), EndpointText(g.bound[0]).c_str(), EndpointText(g.bound[1]).c_str(),
                EndpointText(g.bound[2]).c_str(), EndpointText(g.bound[3]).c_str(), workers.c_str());
  } else {
    std::printf("listening on %s (second socket %s; %s)\n", EndpointText(g.bound[0]).c_str(),
                EndpointText(g.bound[1]).c_str(), workers.c_str());
  }
  std::fflush(stdout);
  if (!m_options.portFile.empty()) {
    // Written under another name and renamed, so a reader never sees half a file.
    const std::string temp = m_options.portFile + ".tmp";
    std::FILE* f = StunKit::OpenFile(temp, "wb");  // binary: one line end on every system
    if (f == nullptr || std::fprintf(f, "%u\n", g.bound[0].port) < 0 || std::fclose(f) != 0 ||
        !StunKit::RenameReplacing(temp, m_options.portFile)) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s\n", m_options.portFile.c_str());
      return false;
    }
  }
  return true;
}

void Server::WriteStats(const char* when) {
  const char* format = "stats %s %s: requests %llu answered %llu errors %llu dropped %llu rate-limited-sources %llu "
                       "not-requests %llu send-failures %llu";
  std::uint64_t total[7] = {};
  auto line = [&](const std::string& who, const std::uint64_t* v) {
    m_log.Now(format, when, who.c_str(), static_cast<unsigned long long>(v[0]), static_cast<unsigned long long>(v[1]),
              static_cast<unsigned long long>(v[2]), static_cast<unsigned long long>(v[3]),
              static_cast<unsigned long long>(v[4]), static_cast<unsigned long long>(v[5]),
              static_cast<unsigned long long>(v[6]));
  };
  for (std::size_t k = 0; k < m_workers.size(); ++k) {
    const Counters& c = m_workers[k]->counters;
    const std::uint64_t v[7] = {c.requests.load(), c.answered.load(), c.errors.load(), c.dropped.load(),
                                c.limited.load(), c.notRequests.load(), c.sendFailures.load()};
    for (int i = 0; i < 7; ++i) total[i] += v[i];
    if (m_workers.size() > 1) line("worker " + std::to_string(k + 1), v);
  }
  line("total", total);
}

int Server::Run(Socket stop) {
  m_shared.stop = stop;
  const Socket stats = StatsRequests();
  std::vector<std::thread> threads;
  for (auto& worker : m_workers) {
    CWorker* w = worker.get();
    try {
      threads.emplace_back([w] { w->Run(); });
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qelc-stun-server: cannot start worker %lu of %lu: %s\n",
                   static_cast<unsigned long>(threads.size() + 1), static_cast<unsigned long>(m_workers.size()), e.what());
      StunKit::RequestStop();
      for (auto& t : threads) t.join();
      return 1;
    }
  }
  if (!Announce()) {
    StunKit::RequestStop();
    for (auto& t : threads) t.join();
    return 1;
  }
  const std::uint64_t start = StunKit::NowMs();
  const std::uint64_t end = m_options.lifetimeMs ? start + m_options.lifetimeMs : 0;
  const std::uint64_t every = std::uint64_t{m_options.statsIntervalS} * 1000u;
  std::uint64_t nextStats = every ? start + every : 0;
  int status = 0;
  for (;;) {
    const std::uint64_t now = StunKit::NowMs();
    if (end != 0 && now >= end) break;
    if (nextStats != 0 && now >= nextStats) {
      WriteStats("every");
      nextStats += every;
      continue;
    }
    std::uint64_t until = end;
    if (nextStats != 0 && (until == 0 || nextStats < until)) until = nextStats;
    const int timeout = until == 0 ? -1 : static_cast<int>(until - now);
    const Socket fds[2] = {stop, stats};
    bool readable[2] = {};
    const int r = StunKit::WaitReadable(fds, stats != kNoSocket ? 2 : 1, timeout, readable);
    if (r < 0) {
      std::fprintf(stderr, "qelc-stun-server: waiting failed: %s\n", LastSocketError().c_str());
      status = 1;
      break;
    }
    if (r > 0 && readable[0]) break;
    if (r > 0 && readable[1]) {
      DrainStats();
      WriteStats("now");
    }
  }
  StunKit::RequestStop();
  for (auto& t : threads) t.join();
  for (std::size_t k = 0; k < m_workers.size(); ++k) {
    if (m_workers[k]->failure.empty()) continue;
    // Never a half-server: one worker gone ends them all.
    std::fprintf(stderr, "qelc-stun-server: worker %lu of %lu failed: %s; the server stops\n",
                 static_cast<unsigned long>(k + 1), static_cast<unsigned long>(m_workers.size()),
                 m_workers[k]->failure.c_str());
    status = 1;
  }
  WriteStats("at-exit");
  std::uint64_t requests = 0;
  for (auto& w : m_workers) requests += w->counters.requests.load();
  m_log.Now("stopping after %llu requests", static_cast<unsigned long long>(requests));
  return status;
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
  Server server(options);
  if (!server.Open()) return 1;
  return server.Run(stop);
}
