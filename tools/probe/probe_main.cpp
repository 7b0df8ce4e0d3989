// qelc-probe: one binding request through the shipped library, NAT discovery,
// and a diagnosis when no usable answer comes.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qelclient.h"
#include "tools/probe/probe_library.h"
#include "tools/probe/probe_nat.h"
#include "tools/probe/probe_net.h"
#include "tools/probe/probe_options.h"
#include "tools/probe/probe_output.h"
#include "tools/probe/probe_server.h"

namespace {

// Each NAT test waits this long unless --timeout says otherwise: answers on
// loopback or across a continent come well within it.
constexpr unsigned kNatTestWaitMs = 1000;
// The diagnosis's own two requests.
constexpr unsigned kDiagnosisWaitMs = 1500;

bool WantsJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

// A request that ended without any answer the library could use.
bool NoUsableAnswer(const Probe::LibraryResult& r) {
  return !r.ok && (r.code == QELC_ERROR_NO_ANSWER || r.timedOut);
}

void Diagnose(const Probe::Options& options, Probe::Attempt& attempt) {
  std::uint32_t address = 0;
  std::string error;
  if (!NoUsableAnswer(attempt.result) || !Probe::Resolve(attempt.target.host, address, error)) return;
  attempt.diagnosed = true;
  const std::string local = options.localAddress.empty() ? std::string() : options.localAddress;
  attempt.diagnosis = Probe::Diagnose(local, StunKit::Endpoint{address, attempt.target.port}, kDiagnosisWaitMs);
}

int RunNat(const Probe::Options& options, Probe::Socket fd) {
  const unsigned wait = options.timeoutMs != 0 ? options.timeoutMs : kNatTestWaitMs;
  const Probe::Target& target = options.servers.front();
  std::uint32_t address = 0;
  std::string error;
  if (!Probe::Resolve(target.host, address, error)) {
    Probe::PrintLocalError(options.json, error);
    return 2;
  }
  Probe::NatResult result = Probe::DiscoverNat(fd, target.host, StunKit::Endpoint{address, target.port}, wait);
  if (result.first.ok) {
    Probe::PrintNat(options.json, target, result, nullptr);
    return 0;
  }
  Probe::Attempt failure;
  failure.target = target;
  failure.result = result.first;
  failure.timeoutMs = wait;
  failure.result.timedOut = result.first.code == QELC_ERROR_INTERRUPTED;
  Diagnose(options, failure);
  if (failure.diagnosed && failure.diagnosis.verdict != "no-answer" && failure.diagnosis.verdict != "not-run") {
    // Something came back: not a blocked path, but a server this library cannot use.
    result.verdict = Probe::NatVerdict{"unknown", "unknown", "unknown",
                                       "the server answers, but not in a form the library can use: " +
                                           failure.diagnosis.summary};
  }
  Probe::PrintNat(options.json, target, result, &failure);
  return 1;
}

int Run(int argc, char** argv) {
  Probe::Options options;
  std::string error;
  bool help = false;
  if (!Probe::ParseOptions(argc, argv, options, error, help)) {
    Probe::PrintUsageError(WantsJson(argc, argv), error, Probe::UsageText());
    return 2;
  }
  if (help) {
    Probe::PrintUsage(options.json, Probe::UsageText());
    return 0;
  }
  if (options.version) {
    Probe::PrintVersion(options.json);
    return 0;
  }

  Probe::CBundledServer bundled;
  if (options.servers.empty()) {
    if (!bundled.Start(argv[0], options.nat, error)) {
      Probe::PrintLocalError(options.json, error);
      return 2;
    }
    options.servers.push_back(Probe::Target{"127.0.0.1", bundled.Port()});
    Probe::PrintNote(options.json, "started the bundled STUN server on 127.0.0.1:" + std::to_string(bundled.Port()) +
                                       (options.nat ? " (alternate 127.0.0.2)" : ""));
  }

  if (options.nat) {
    const Probe::Socket fd = Probe::OpenSocket(options.localAddress, options.localPort, error);
    if (fd == Probe::kNoSocket) {
      Probe::PrintLocalError(options.json, error);
      return 2;
    }
    const int status = RunNat(options, fd);
    Probe::CloseSocket(fd);
    return status;
  }

  std::vector<Probe::Attempt> attempts;
  for (const auto& target : options.servers) {
    // A fresh socket per server: a late answer from the previous one cannot
    // be taken for this one's.
    const Probe::Socket fd = Probe::OpenSocket(options.localAddress, options.localPort, error);
    if (fd == Probe::kNoSocket) {
      Probe::PrintLocalError(options.json, error);
      return 2;
    }
    Probe::Attempt attempt;
    attempt.target = target;
    attempt.timeoutMs = options.timeoutMs;
    attempt.result = Probe::LibraryRequest(fd, target.host, target.port, options.timeoutMs);
    attempt.local = Probe::LocalText(fd);
    Probe::CloseSocket(fd);
    if (!attempt.result.started) {
      Probe::PrintLocalError(options.json, "QELC_Init failed (" + std::to_string(attempt.result.code) + ")");
      return 2;
    }
    attempts.push_back(attempt);
    if (attempt.result.ok) break;
  }
  const bool ok = attempts.back().result.ok;
  if (!ok)
    for (auto& attempt : attempts) Diagnose(options, attempt);
  Probe::PrintRequest(options.json, attempts);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    // Out of memory or no thread: still one answer, and status 2.
    Probe::PrintLocalError(WantsJson(argc, argv), "the probe ran out of resources");
    return 2;
  }
}
