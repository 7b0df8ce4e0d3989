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
#include "tools/probe/probe_report.h"
#include "tools/probe/probe_server.h"
#include "tools/stun-codec/utf8_system.h"

namespace {

// A request that ended without any answer the library could use.
bool NoUsableAnswer(const Probe::LibraryResult& r) {
  return !r.ok && (r.code == QELC_ERROR_NO_ANSWER || r.timedOut);
}

// The library ends a request for a name that resolves to 0.0.0.0 with a
// last-error value of 0; the probe looks the name up to say so.
bool ResolvesToZero(const Probe::Attempt& a) {
  std::uint32_t address = 1;
  std::string error;
  return !a.result.ok && a.result.code == 0 && Probe::Resolve(a.target.host, address, error) && address == 0;
}

// The diagnoses of every failed server run together, in one wait.
void DiagnoseAll(const Probe::Options& options, std::vector<Probe::Attempt>& attempts) {
  std::vector<Probe::Attempt*> asked;
  std::vector<StunKit::Endpoint> servers;
  for (auto& attempt : attempts) {
    std::uint32_t address = 0;
    std::string error;
    if (!NoUsableAnswer(attempt.result) || !Probe::Resolve(attempt.target.host, address, error)) continue;
    asked.push_back(&attempt);
    servers.push_back(StunKit::Endpoint{address, attempt.target.port});
  }
  if (servers.empty()) return;
  const unsigned wait = options.timeoutMs != 0 ? options.timeoutMs : Probe::kDiagnosisWaitMs;
  const std::vector<Probe::Diagnosis> found = Probe::Diagnose(options.localAddress, servers, wait);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    asked[i]->diagnosed = true;
    asked[i]->diagnosis = found[i];
  }
}

// The first server's address for the NAT tests; false once the failure is printed.
bool ResolveFirst(const Probe::Options& options, StunKit::Endpoint& server) {
  const Probe::Target& target = options.servers.front();
  std::string error;
  if (!Probe::Resolve(target.host, server.address, error)) {
    Probe::PrintLocalError(options.json, error);
    return false;
  }
  if (server.address == 0) {
    Probe::PrintLocalError(options.json, target.host + " resolves to 0.0.0.0, which is no server's address");
    return false;
  }
  server.port = target.port;
  return true;
}

int RunNat(const Probe::Options& options, Probe::Socket fd) {
  const unsigned wait = options.timeoutMs != 0 ? options.timeoutMs : Probe::kNatTestWaitMs;
  const Probe::Target& target = options.servers.front();
  StunKit::Endpoint server;
  if (!ResolveFirst(options, server)) return 2;
  const Probe::NatResult result = Probe::DiscoverNat(fd, target.host, server, wait, options.timeoutMs != 0);
  const bool answered = result.form != Probe::Form::None || result.first.ok;
  Probe::NatExtras extras;
  if (answered)
    extras = Probe::RunNatExtras(options, server, options.timeoutMs != 0 ? options.timeoutMs : Probe::kExtrasWaitMs,
                                 result.form);
  Probe::PrintNat(options.json, target, result, wait, options.timeoutMs != 0 ? "--timeout" : "each NAT test's wait",
                  &extras);
  return answered ? 0 : 1;
}

int RunReport(const Probe::Options& options) {
  StunKit::Endpoint server;
  if (!ResolveFirst(options, server)) return 2;
  const Probe::ReportWaits waits = Probe::WaitsOf(options);
  const Probe::ReportObservations seen = Probe::MeasureReport(options, server, waits);
  Probe::PrintReport(options.json, options.servers.front(), seen, Probe::GradeReport(seen), waits);
  return seen.answered ? 0 : 1;
}

// --lifetime or --hairpin without --nat.
int RunExtrasOnly(const Probe::Options& options) {
  StunKit::Endpoint server;
  if (!ResolveFirst(options, server)) return 2;
  const unsigned wait = options.timeoutMs != 0 ? options.timeoutMs : Probe::kExtrasWaitMs;
  const Probe::NatExtras extras = Probe::RunNatExtras(options, server, wait);
  Probe::PrintExtras(options.json, options.servers.front(), extras);
  return Probe::ExtrasAnswered(extras) ? 0 : 1;
}

int Run(int argc, char** argv) {
  Probe::Options options;
  std::string error;
  bool help = false;
  if (!Probe::ParseOptions(argc, argv, options, error, help)) {
    Probe::PrintUsageError(Probe::WantsJson(argc, argv), error);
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
    if (!bundled.Start(argv[0], options.nat || options.report, error)) {
      Probe::PrintLocalError(options.json, error);
      return 2;
    }
    options.servers.push_back(Probe::Target{"127.0.0.1", bundled.Port()});
    Probe::PrintNote(options.json, "started the bundled STUN server on 127.0.0.1:" + std::to_string(bundled.Port()) +
                                       (options.nat || options.report ? " (alternate 127.0.0.2)" : ""));
  }

  if (options.report) return RunReport(options);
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
  if (options.lifetime || options.hairpin) return RunExtrasOnly(options);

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
    attempt.zeroAddress = ResolvesToZero(attempt);
    attempts.push_back(attempt);
    if (attempt.result.ok) break;
  }
  const bool ok = attempts.back().result.ok;
  if (!ok && options.diagnosis) DiagnoseAll(options, attempts);
  Probe::PrintRequest(options.json, attempts);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    StunKit::CUtf8Arguments arguments(argc, argv);  // names outside the ANSI code page on Windows
    return Run(arguments.Argc(), arguments.Argv());
  } catch (...) {
    // Out of memory or no thread: still one answer, and status 2.
    Probe::PrintLocalError(Probe::WantsJson(argc, argv), "the probe ran out of resources");
    return 2;
  }
}
