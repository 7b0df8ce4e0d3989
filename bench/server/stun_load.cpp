// Load generator for STUN servers on loopback or the project's namespaces.
//
// Closed loop: each of S sockets per thread keeps W Binding Requests in
// flight and sends the next one as each answer comes (or as a request is
// given up after --timeout-ms), so the rate measured is what the server
// sustains, not what is thrown at it. Prints one JSON object: answers a
// second, loss, latency percentiles.
//
// --flood N sends N hostile datagrams open loop instead (junk, lying
// lengths, CHANGE-REQUEST, RESPONSE-ADDRESS naming a decoy, unknown
// attributes, oversized datagrams) and then counts what came back, where
// to, and how many bytes: answers anywhere but the requesting socket are
// reflection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kCookie = 0x2112A442;
constexpr int kBatch = 64;

std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Config {
  sockaddr_in server{};
  int threads = 1;
  int sockets = 8;    // per thread
  int inflight = 4;   // per socket
  double seconds = 3;
  double warmup = 0.5;
  std::string format = "classic";  // classic, newer, mixed
  int timeoutMs = 200;
  std::uint64_t flood = 0;
  std::string decoy = "127.0.0.3";
  std::string alternate = "127.0.0.2";  // the server's other address: the only other sender allowed
  int spinUs = 200;  // reading without waiting for this long after the last answer
  int sources = 1;  // client addresses: 127.0.1.1 onwards, one per socket in turn (1: the system's choice)
};

// Binds a client socket to the index-th of the generator's source addresses.
void BindSource(int fd, const Config& cfg, int index) {
  if (cfg.sources <= 1) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000101u + static_cast<std::uint32_t>(index % cfg.sources));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::perror("stun-load: bind");
    std::exit(2);
  }
}

// Latencies in a log-linear histogram: 64 steps per power of two from 1 µs.
struct Histogram {
  static constexpr int kSub = 64;
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(40 * kSub, 0);
  static int Bucket(std::uint64_t ns) {
    const std::uint64_t us = ns / 1000 + 1;
    const int exp = 63 - __builtin_clzll(us);
    const int sub = exp >= 6 ? static_cast<int>((us >> (exp - 6)) & (kSub - 1)) : static_cast<int>((us << (6 - exp)) & (kSub - 1));
    return std::min(exp * kSub + sub, 40 * kSub - 1);
  }
  static double Value(int bucket) {
    const int exp = bucket / kSub, sub = bucket % kSub;
    return (1.0 + sub / static_cast<double>(kSub)) * static_cast<double>(1ull << exp) - 1;
  }
  void Add(std::uint64_t ns) { ++counts[static_cast<std::size_t>(Bucket(ns))]; }
  void Merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts.size(); ++i) counts[i] += o.counts[i];
  }
  double Percentile(double p) const {
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    if (total == 0) return 0;
    const std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen > want) return Value(static_cast<int>(i));
    }
    return Value(static_cast<int>(counts.size() - 1));
  }
};

struct Totals {
  std::uint64_t sent = 0, answers = 0, lost = 0, bad = 0;
  Histogram latency;
};

// One request slot: the ID in flight and when it left.
struct Slot {
  std::uint8_t id[16];
  std::uint64_t sentNs = 0;
  bool counting = false;
};

int BuildRequest(bool cookie, Slot& slot, std::uint32_t& rng, std::uint8_t* out) {
  out[0] = 0; out[1] = 1; out[2] = 0; out[3] = 0;
  for (int i = 0; i < 16; i += 4) {
    rng = rng * 1664525u + 1013904223u;
    std::memcpy(slot.id + i, &rng, 4);
  }
  if (cookie) {
    const std::uint32_t c = htonl(kCookie);
    std::memcpy(slot.id, &c, 4);
  }
  std::memcpy(out + 4, slot.id, 16);
  return 20;
}

void RunClosedLoop(const Config& cfg, int index, const std::atomic<bool>& counting, const std::atomic<bool>& stop,
                   Totals& out) {
  std::vector<int> fds;
  std::vector<std::vector<Slot>> slots(static_cast<std::size_t>(cfg.sockets));
  std::uint32_t rng = 0x9E3779B9u * static_cast<std::uint32_t>(index + 1) ^ static_cast<std::uint32_t>(getpid());
  std::uint64_t requests = 0;
  auto cookieFor = [&](std::uint64_t n) {
    return cfg.format == "newer" || (cfg.format == "mixed" && (n & 1) != 0);
  };
  std::uint8_t datagram[64];
  for (int s = 0; s < cfg.sockets; ++s) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    BindSource(fd, cfg, index * cfg.sockets + s);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&cfg.server), sizeof cfg.server) != 0) {
      std::perror("stun-load: socket");
      std::exit(2);
    }
    fds.push_back(fd);
    slots[static_cast<std::size_t>(s)].resize(static_cast<std::size_t>(cfg.inflight));
    for (auto& slot : slots[static_cast<std::size_t>(s)]) {
      const int n = BuildRequest(cookieFor(requests++), slot, rng, datagram);
      slot.sentNs = NowNs();
      slot.counting = counting.load(std::memory_order_relaxed);
      if (send(fd, datagram, static_cast<std::size_t>(n), 0) == n && slot.counting) ++out.sent;
    }
  }
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<std::uint8_t> buffers(kBatch * 2048);
  // Nothing here asks for a name or control data: the headers stay as made.
  for (int i = 0; i < kBatch; ++i) {
    iov[static_cast<std::size_t>(i)] = iovec{&buffers[static_cast<std::size_t>(i) * 2048], 2048};
    msgs[static_cast<std::size_t>(i)].msg_hdr = msghdr{};
    msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<std::size_t>(i)];
    msgs[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
  }
  std::vector<pollfd> waits;
  for (int fd : fds) waits.push_back(pollfd{fd, POLLIN, 0});
  std::uint64_t lastSweep = NowNs();
  std::uint64_t lastAnswer = lastSweep;
  const std::uint64_t timeoutNs = static_cast<std::uint64_t>(cfg.timeoutMs) * 1000000u;
  const std::uint64_t spinNs = static_cast<std::uint64_t>(cfg.spinUs) * 1000u;
  while (!stop.load(std::memory_order_relaxed)) {
    // Busy, the thread reads its sockets without waiting: asleep in a wait,
    // it would be woken for nearly every answer, and on loopback that
    // wakeup is paid on the server's CPU, which no remote client costs it.
    // Only after spinNs without an answer does it sleep.
    bool any = false;
    for (int s = 0; s < cfg.sockets; ++s) {
      const int fd = fds[static_cast<std::size_t>(s)];
      const int got = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (got <= 0) continue;
      any = true;
      const std::uint64_t now = NowNs();
      const bool live = counting.load(std::memory_order_relaxed);
      for (int i = 0; i < got; ++i) {
        const std::uint8_t* a = &buffers[static_cast<std::size_t>(i) * 2048];
        const unsigned len = msgs[static_cast<std::size_t>(i)].msg_len;
        Slot* match = nullptr;
        if (len >= 20)
          for (auto& slot : slots[static_cast<std::size_t>(s)])
            if (std::memcmp(slot.id, a + 4, 16) == 0) match = &slot;
        if (match == nullptr) continue;  // an answer to a request already given up
        if (a[0] != 0x01 || a[1] != 0x01) {
          if (match->counting) ++out.bad;
        } else if (match->counting) {
          ++out.answers;
          out.latency.Add(now - match->sentNs);
        }
        const int n = BuildRequest(cookieFor(requests++), *match, rng, datagram);
        match->sentNs = now;
        match->counting = live;
        if (send(fd, datagram, static_cast<std::size_t>(n), 0) == n && live) ++out.sent;
      }
    }
    std::uint64_t now = NowNs();
    if (any) {
      lastAnswer = now;
    } else if (now - lastAnswer >= spinNs) {
      poll(waits.data(), waits.size(), 10);
      now = NowNs();
    }
    const bool live = counting.load(std::memory_order_relaxed);
    if (now - lastSweep > timeoutNs / 4) {
      lastSweep = now;
      for (int s = 0; s < cfg.sockets; ++s)
        for (auto& slot : slots[static_cast<std::size_t>(s)]) {
          if (now - slot.sentNs < timeoutNs) continue;
          if (slot.counting) ++out.lost;
          const int n = BuildRequest(cookieFor(requests++), slot, rng, datagram);
          slot.sentNs = now;
          slot.counting = live;
          if (send(fds[static_cast<std::size_t>(s)], datagram, static_cast<std::size_t>(n), 0) == n && live) ++out.sent;
        }
    }
  }
  for (int fd : fds) close(fd);
}

int ClosedLoop(const Config& cfg) {
  std::vector<Totals> totals(static_cast<std::size_t>(cfg.threads));
  std::atomic<bool> counting{false}, stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < cfg.threads; ++t)
    threads.emplace_back([&, t] { RunClosedLoop(cfg, t, counting, stop, totals[static_cast<std::size_t>(t)]); });
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.warmup));
  const std::uint64_t start = NowNs();
  counting = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(cfg.seconds));
  counting = false;
  const double elapsed = static_cast<double>(NowNs() - start) / 1e9;
  // Answers to the last requests counted still come in meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.timeoutMs + 50));
  stop = true;
  for (auto& t : threads) t.join();
  Totals all;
  for (const auto& t : totals) {
    all.sent += t.sent;
    all.answers += t.answers;
    all.lost += t.lost;
    all.bad += t.bad;
    all.latency.Merge(t.latency);
  }
  std::printf("{\"answers_per_s\": %.0f, \"sent\": %llu, \"answers\": %llu, \"lost\": %llu, \"loss\": %.6f, "
              "\"bad\": %llu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"p999_us\": %.1f, \"in_flight\": %d}\n",
              static_cast<double>(all.answers) / elapsed, static_cast<unsigned long long>(all.sent),
              static_cast<unsigned long long>(all.answers), static_cast<unsigned long long>(all.lost),
              all.sent ? static_cast<double>(all.lost) / static_cast<double>(all.sent) : 0.0,
              static_cast<unsigned long long>(all.bad), all.latency.Percentile(0.50), all.latency.Percentile(0.99),
              all.latency.Percentile(0.999), cfg.threads * cfg.sockets * cfg.inflight);
  return 0;
}

// --- the hostile flood ------------------------------------------------------

void Put16(std::uint8_t* p, unsigned v) { p[0] = static_cast<std::uint8_t>(v >> 8); p[1] = static_cast<std::uint8_t>(v); }

// Datagram k of the flood: a request, well-formed or not, with an ID that
// names the socket it leaves from (bytes 8-9) so that every answer can be
// traced back.
std::size_t Hostile(std::uint64_t k, std::uint32_t& rng, int socketIndex, const sockaddr_in& decoy, std::uint8_t* out) {
  rng = rng * 1664525u + 1013904223u;
  const unsigned kind = static_cast<unsigned>(k % 12);
  const bool cookie = (rng >> 7) & 1;
  std::size_t length = 20;
  Put16(out, 0x0001);
  if (cookie) {
    const std::uint32_t c = htonl(kCookie);
    std::memcpy(out + 4, &c, 4);
  } else {
    std::memcpy(out + 4, &rng, 4);
  }
  std::memcpy(out + 12, &k, 8);
  Put16(out + 8, static_cast<unsigned>(socketIndex));
  Put16(out + 10, 0xF100);  // marks the flood's own IDs
  auto attribute = [&](unsigned type, const void* value, unsigned size) {
    Put16(out + length, type);
    Put16(out + length + 2, size);
    std::memcpy(out + length + 4, value, size);
    length += 4 + (size + 3) / 4 * 4;
  };
  switch (kind) {
    case 0: break;  // a bare request
    case 1: {       // CHANGE-REQUEST, every combination of flags
      const std::uint8_t v[4] = {0, 0, 0, static_cast<std::uint8_t>((rng >> 9) & 6)};
      attribute(0x0003, v, 4);
      break;
    }
    case 2: {  // RESPONSE-ADDRESS naming the decoy: must never be followed
      std::uint8_t v[8] = {0, 1};
      std::memcpy(v + 2, &decoy.sin_port, 2);
      std::memcpy(v + 4, &decoy.sin_addr, 4);
      attribute(0x0002, v, 8);
      break;
    }
    case 3: {  // an unknown comprehension-required attribute, many times over
      const std::uint8_t v[4] = {1, 2, 3, 4};
      for (unsigned i = 0; i < 1 + (rng >> 20) % 40; ++i) attribute(0x0031 + (i % 8), v, 4);
      break;
    }
    case 4: {  // a lying length
      const std::uint8_t v[4] = {0};
      attribute(0x0003, v, 4);
      Put16(out + 2, 4 + (rng >> 12) % 2000);
      return length;
    }
    case 5:  // random bytes
      length = (rng >> 5) % 600;
      for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(rng >> (i % 24)) ^ static_cast<std::uint8_t>(i);
      return length;
    case 6:  // shorter than a header
      return (rng >> 3) % 20;
    case 7: {  // larger than any request the server reads
      const std::uint8_t v[4] = {0};
      attribute(0x0003, v, 4);
      std::memset(out + length, 0x41, 2400);
      Put16(out + length, 0x8022);
      Put16(out + length + 2, 2396);
      length += 2400;
      break;
    }
    case 8: {  // an attribute that runs past the end
      const std::uint8_t v[4] = {0};
      attribute(0x0001, v, 4);
      Put16(out + 22, 0xFFF0);
      break;
    }
    case 9: {  // RESPONSE-PORT (answered to the source address only) and RESPONSE-ADDRESS together
      std::uint8_t v[8] = {0, 1};
      std::memcpy(v + 2, &decoy.sin_port, 2);
      std::memcpy(v + 4, &decoy.sin_addr, 4);
      attribute(0x0002, v, 8);
      break;
    }
    case 10:  // a response, not a request
      Put16(out, 0x0101);
      break;
    default: {  // odd, unpadded values in a classic request
      const std::uint8_t v[5] = {1, 2, 3, 4, 5};
      attribute(0x8022, v, 5);
      break;
    }
  }
  Put16(out + 2, static_cast<unsigned>(length - 20));
  return length;
}

int Flood(const Config& cfg) {
  // Sources on several loopback sockets; the decoy listens elsewhere.
  constexpr int kSources = 16;
  sockaddr_in decoyAddress{};
  decoyAddress.sin_family = AF_INET;
  inet_pton(AF_INET, cfg.decoy.c_str(), &decoyAddress.sin_addr);
  const int decoy = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  socklen_t len = sizeof decoyAddress;
  if (bind(decoy, reinterpret_cast<sockaddr*>(&decoyAddress), sizeof decoyAddress) != 0 ||
      getsockname(decoy, reinterpret_cast<sockaddr*>(&decoyAddress), &len) != 0) {
    std::perror("stun-load: decoy");
    return 2;
  }
  int fds[kSources];
  for (int& fd : fds) {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (cfg.sources > 1) {
      BindSource(fd, cfg, static_cast<int>(&fd - fds));
    } else {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
  }
  std::uint64_t sentBytes = 0, sent = 0, requestBytes = 0, answers = 0, answerBytes = 0, misrouted = 0, foreign = 0,
                decoyHits = 0, wrongSender = 0;
  std::uint8_t buffer[4096];
  std::uint32_t rng = 12345;
  in_addr alternate{};
  inet_pton(AF_INET, cfg.alternate.c_str(), &alternate);
  auto drain = [&](int s) {
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      const ssize_t n = recvfrom(fds[s], buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        continue;
      }
      ++answers;
      answerBytes += static_cast<std::uint64_t>(n);
      // Only the server's two addresses may answer.
      if (from.sin_addr.s_addr != cfg.server.sin_addr.s_addr && from.sin_addr.s_addr != alternate.s_addr) ++wrongSender;
      if (n < 20 || buffer[10] != 0xF1 || buffer[11] != 0x00) {
        ++foreign;
      } else if (static_cast<int>(buffer[8] << 8 | buffer[9]) != s) {
        ++misrouted;  // an answer to another socket's request
      }
    }
  };
  const std::uint64_t start = NowNs();
  for (std::uint64_t k = 0; k < cfg.flood; ++k) {
    const int s = static_cast<int>(k % kSources);
    std::uint8_t datagram[3000];
    const std::size_t n = Hostile(k, rng, s, decoyAddress, datagram);
    if (sendto(fds[s], datagram, n, 0, reinterpret_cast<const sockaddr*>(&cfg.server), sizeof cfg.server) ==
        static_cast<ssize_t>(n)) {
      ++sent;
      sentBytes += n;
    }
    if (k % 256 == 255)
      for (int d = 0; d < kSources; ++d) drain(d);
    (void)requestBytes;
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int d = 0; d < kSources; ++d) drain(d);
  for (;;) {
    if (recv(decoy, buffer, sizeof buffer, MSG_DONTWAIT) < 0) break;
    ++decoyHits;
  }
  std::printf("{\"flood_sent\": %llu, \"flood_bytes\": %llu, \"seconds\": %.1f, \"answers\": %llu, "
              "\"answer_bytes\": %llu, \"bytes_ratio\": %.3f, \"decoy_hits\": %llu, \"misrouted\": %llu, "
              "\"foreign\": %llu, \"wrong_sender\": %llu}\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sentBytes), seconds,
              static_cast<unsigned long long>(answers), static_cast<unsigned long long>(answerBytes),
              sentBytes ? static_cast<double>(answerBytes) / static_cast<double>(sentBytes) : 0.0,
              static_cast<unsigned long long>(decoyHits), static_cast<unsigned long long>(misrouted),
              static_cast<unsigned long long>(foreign), static_cast<unsigned long long>(wrongSender));
  return 0;
}

[[noreturn]] void Usage() {
  std::fputs("usage: qelc-stun-load ADDRESS:PORT [--threads T] [--sockets S] [--inflight W] [--seconds D]\n"
             "                      [--warmup D] [--format classic|newer|mixed] [--timeout-ms MS] [--sources K]\n"
             "                      [--spin-us US]\n"
             "       qelc-stun-load ADDRESS:PORT --flood N [--decoy ADDRESS] [--alternate ADDRESS2] [--sources K]\n"
             "--sources K binds the sockets to K loopback addresses from 127.0.1.1 in turn.\n"
             "--spin-us US: a thread reads on without sleeping until US µs pass without an answer (default 200).\n",
             stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  if (argc < 2) Usage();
  const std::string target = argv[1];
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) Usage();
  cfg.server.sin_family = AF_INET;
  cfg.server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &cfg.server.sin_addr) != 1) Usage();
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (a == "--threads") cfg.threads = std::atoi(v);
    else if (a == "--sockets") cfg.sockets = std::atoi(v);
    else if (a == "--inflight") cfg.inflight = std::atoi(v);
    else if (a == "--seconds") cfg.seconds = std::atof(v);
    else if (a == "--warmup") cfg.warmup = std::atof(v);
    else if (a == "--format") cfg.format = v;
    else if (a == "--timeout-ms") cfg.timeoutMs = std::atoi(v);
    else if (a == "--flood") cfg.flood = std::strtoull(v, nullptr, 10);
    else if (a == "--decoy") cfg.decoy = v;
    else if (a == "--sources") cfg.sources = std::atoi(v);
    else if (a == "--alternate") cfg.alternate = v;
    else if (a == "--spin-us") cfg.spinUs = std::atoi(v);
    else Usage();
  }
  if (cfg.threads < 1 || cfg.sockets < 1 || cfg.inflight < 1 || cfg.seconds <= 0 || cfg.sources < 1 || cfg.sources > 250 || cfg.spinUs < 0 ||
      (cfg.format != "classic" && cfg.format != "newer" && cfg.format != "mixed"))
    Usage();
  return cfg.flood != 0 ? Flood(cfg) : ClosedLoop(cfg);
}
