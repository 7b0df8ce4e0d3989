// Test STUN server: one thread, two UDP sockets (the second one answers for
// the "second" kind and is the CHANGED-ADDRESS), a fixed queue for delayed
// answers, and a self-pipe so that signals end the poll at once.
#include "tools/stun-server/answer_builder.h"
#include "tools/stun-server/server_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace StunServer {
namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

std::uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string Text(const Endpoint& e) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", e.address >> 24, (e.address >> 16) & 0xFF,
                (e.address >> 8) & 0xFF, e.address & 0xFF, e.port);
  return buf;
}

Endpoint FromSockaddr(const sockaddr_in& sa) {
  return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

sockaddr_in ToSockaddr(const Endpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(e.port);
  sa.sin_addr.s_addr = htonl(e.address);
  return sa;
}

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
  std::uint8_t header[20] = {};
  Endpoint client;
  std::size_t step = 0;
};
constexpr std::size_t kQueueSize = 1024;

class Server {
 public:
  explicit Server(const Options& options) : m_options(options) {}
  ~Server() {
    if (m_main >= 0) close(m_main);
    if (m_second >= 0) close(m_second);
    if (m_log != nullptr && m_log != stdout) std::fclose(m_log);
  }

  bool Open();
  int Run();

 private:
  bool Bind(int& fd, std::uint16_t port, Endpoint& bound);
  void Receive();
  void Answer(const Pending& request);
  void Flush(bool all);
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const Options& m_options;
  int m_main = -1;
  int m_second = -1;
  Endpoint m_mainEndpoint;
  Endpoint m_secondEndpoint;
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

bool Server::Bind(int& fd, std::uint16_t port, Endpoint& bound) {
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    std::fprintf(stderr, "qelc-stun-server: cannot create a UDP socket: %s\n", std::strerror(errno));
    return false;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, m_options.address.c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "qelc-stun-server: not an IPv4 address: %s\n", m_options.address.c_str());
    return false;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "qelc-stun-server: cannot bind %s:%u: %s\n", m_options.address.c_str(), port,
                 std::strerror(errno));
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = FromSockaddr(sa);
  return true;
}

bool Server::Open() {
  if (!m_options.logFile.empty()) {
    m_log = std::fopen(m_options.logFile.c_str(), "w");
    if (m_log == nullptr) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s: %s\n", m_options.logFile.c_str(), std::strerror(errno));
      return false;
    }
  }
  if (!Bind(m_main, m_options.port, m_mainEndpoint) || !Bind(m_second, 0, m_secondEndpoint)) return false;
  m_start = NowMs();
  std::printf("listening on %s (second socket %s)\n", Text(m_mainEndpoint).c_str(), Text(m_secondEndpoint).c_str());
  std::fflush(stdout);
  if (!m_options.portFile.empty()) {
    // Written under another name and renamed, so a reader never sees half a file.
    const std::string temp = m_options.portFile + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%u\n", m_mainEndpoint.port) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), m_options.portFile.c_str()) != 0) {
      std::fprintf(stderr, "qelc-stun-server: cannot write %s\n", m_options.portFile.c_str());
      return false;
    }
  }
  return true;
}

void Server::Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(m_log, "%llu ", static_cast<unsigned long long>(NowMs() - m_start));
  std::vfprintf(m_log, format, args);
  std::fputc('\n', m_log);
  std::fflush(m_log);
  va_end(args);
}

void Server::Answer(const Pending& request) {
  const Step& step = m_options.script[request.step < m_options.script.size() ? request.step : m_options.script.size() - 1];
  AnswerContext context;
  context.request = request.header;
  context.client = request.client;
  context.server = m_mainEndpoint;
  context.changed = m_secondEndpoint;
  context.errorCode = m_options.errorCode;
  context.hasPhrase = m_options.hasPhrase;
  context.phrase = &m_options.phrase;
  const sockaddr_in to = ToSockaddr(request.client);
  for (const auto& answer : step) {
    if (answer.kind == AnswerKind::Silent) continue;
    const long length = BuildAnswer(answer, context, m_answer, m_junkSeed);
    if (length < 0) {
      Log("cannot build a '%s' answer for %s", KindName(answer.kind), Text(request.client).c_str());
      continue;
    }
    const int fd = answer.kind == AnswerKind::Second ? m_second : m_main;
    if (sendto(fd, m_answer, static_cast<std::size_t>(length), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
      Log("send of '%s' to %s failed: %s", KindName(answer.kind), Text(request.client).c_str(), std::strerror(errno));
    }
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

std::string StepText(const Step& step) {
  std::string text;
  for (const auto& a : step) {
    if (!text.empty()) text += '+';
    text += KindName(a.kind);
    if (a.kind == AnswerKind::Error && a.errorCode != 0) text += "=" + std::to_string(a.errorCode);
  }
  return text;
}

void Server::Receive() {
  // Bounded: a flood cannot starve the signal pipe or the delayed answers.
  for (int round = 0; round < 256; ++round) {
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(m_main, m_receive, sizeof m_receive, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) return;  // would block, or an ICMP error for an earlier answer
    const Endpoint client = FromSockaddr(from);
    if (!m_options.quitToken.empty() && static_cast<std::size_t>(n) == m_options.quitToken.size() &&
        std::memcmp(m_receive, m_options.quitToken.data(), static_cast<std::size_t>(n)) == 0) {
      Log("quit token from %s", Text(client).c_str());
      m_quit = true;
      return;
    }
    const bool isRequest = n >= 20 && m_receive[0] == 0x00 && m_receive[1] == 0x01 &&
                           ((m_receive[2] << 8) | m_receive[3]) + 20 == n;
    if (!isRequest) {
      Log("ignored %zd bytes from %s", n, Text(client).c_str());
      continue;
    }
    Pending p;
    std::memcpy(p.header, m_receive, 20);
    p.client = client;
    p.step = m_requests < m_options.script.size() ? static_cast<std::size_t>(m_requests) : m_options.script.size() - 1;
    p.due = NowMs() + m_options.delayMs;
    ++m_requests;
    if (!m_options.quiet) {
      char id[33];
      for (int i = 0; i < 16; ++i) std::snprintf(id + 2 * i, 3, "%02x", m_receive[4 + i]);
      Log("request %llu from %s id %s -> %s", static_cast<unsigned long long>(m_requests), Text(client).c_str(), id,
          StepText(m_options.script[p.step]).c_str());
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

int Server::Run() {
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
    pollfd fds[3] = {{m_main, POLLIN, 0}, {m_second, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
    const int r = poll(fds, 3, timeout);
    if (r < 0 && errno != EINTR) {
      std::fprintf(stderr, "qelc-stun-server: poll failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (r > 0 && (fds[2].revents & POLLIN)) break;
    if (r > 0 && (fds[0].revents & (POLLIN | POLLERR))) Receive();
    if (r > 0 && (fds[1].revents & (POLLIN | POLLERR))) {
      // Nothing is expected on the second socket; drain it so poll sleeps again.
      while (recv(m_second, m_receive, sizeof m_receive, 0) >= 0) {
      }
    }
    Flush(false);
  }
  Log("stopping after %llu requests", static_cast<unsigned long long>(m_requests));
  return 0;
}

}  // namespace
}  // namespace StunServer

int main(int argc, char** argv) {
  using namespace StunServer;
  Options options;
  std::string error;
  bool help = false;
  if (!ParseOptions(argc, argv, options, error, help)) {
    std::fprintf(stderr, "qelc-stun-server: %s\n\n%s", error.c_str(), UsageText());
    return 2;
  }
  if (help) {
    std::fputs(UsageText(), stdout);
    return 0;
  }
  if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("qelc-stun-server: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  static Server server(options);  // static: its buffers stay off the stack
  if (!server.Open()) return 1;
  return server.Run();
}
