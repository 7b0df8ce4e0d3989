#include "tools/probe/probe_output.h"

#include <cstdio>

#include "qelclient.h"
#include "tools/probe/probe_json.h"

#ifndef QELC_PROBE_VERSION
#define QELC_PROBE_VERSION "unknown"
#endif

namespace Probe {
namespace {

using StunKit::EndpointText;

bool IsServerError(std::uint32_t code) {
  return code >= QELC_ERROR_SERVER_FIRST && code <= QELC_ERROR_SERVER_LAST;
}

std::string Hex(std::uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return hex;
}

std::string TargetText(const Target& t) { return t.host + ":" + std::to_string(t.port); }

std::string Meaning(const Attempt& a) {
  if (a.result.timedOut) return "no usable answer within " + std::to_string(a.timeoutMs) + " ms (" + a.limit + ")";
  return ErrorMeaning(a.result.code);
}

std::string ChangeText(std::uint32_t change) {
  if ((change & StunKit::kChangeIp) && (change & StunKit::kChangePort)) return "address and port";
  if (change & StunKit::kChangeIp) return "address";
  if (change & StunKit::kChangePort) return "port";
  return "none";
}

std::string ExchangeJson(const Exchange& e) {
  CJsonObject o;
  o.Bool("answered", e.answered);
  if (!e.answered) return o.Text();
  o.Str("from", EndpointText(e.from)).Num("bytes", static_cast<long long>(e.size)).Bool("usable", e.judgement.usable);
  if (e.judgement.hasMapped) o.Str("mapped", EndpointText(e.judgement.mapped));
  if (!e.judgement.usable) o.Str("problem", Name(e.judgement.problem)).Str("detail", e.judgement.detail);
  if (e.judgement.hasAttribute) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X", e.judgement.attribute);
    o.Str("attribute", hex).Str("attribute_name", StunKit::AttributeName(e.judgement.attribute));
  }
  if (e.judgement.errorCode != 0) o.Num("error_code", e.judgement.errorCode);
  return o.Text();
}

std::string DiagnosisJson(const Diagnosis& d) {
  CJsonObject o;
  o.Str("verdict", Name(d.verdict)).Str("summary", d.summary);
  if (d.verdict != Verdict::NotRun)
    o.Raw("classic", ExchangeJson(d.classic))
        .Raw("change_request", ExchangeJson(d.changeRequest))
        .Raw("newer", ExchangeJson(d.newer));
  o.Str("advice", d.advice);
  return o.Text();
}

void PrintExchangeText(const char* what, const Exchange& e) {
  if (!e.answered) {
    std::fprintf(stderr, "diagnosis: %s request: no answer\n", what);
  } else if (e.judgement.usable) {
    std::fprintf(stderr, "diagnosis: %s request: usable answer of %zu bytes from %s (mapped address %s)\n", what,
                 e.size, EndpointText(e.from).c_str(), EndpointText(e.judgement.mapped).c_str());
  } else {
    std::fprintf(stderr, "diagnosis: %s request: answer of %zu bytes from %s, unusable: %s\n", what, e.size,
                 EndpointText(e.from).c_str(), e.judgement.detail.c_str());
  }
}

void PrintDiagnosisText(const Diagnosis& d) {
  if (d.verdict != Verdict::NotRun) {
    PrintExchangeText("classic", d.classic);
    PrintExchangeText("classic CHANGE-REQUEST", d.changeRequest);
    PrintExchangeText("newer-format", d.newer);
  }
  std::fprintf(stderr, "diagnosis: %s\n", d.summary.c_str());
  if (!d.advice.empty()) std::fprintf(stderr, "try: %s\n", d.advice.c_str());
}

std::string ZeroMeaning(const Attempt& a) {
  return a.target.host + " resolves to 0.0.0.0, which is no server's address (the library ends such a request "
                         "without a reason code)";
}

// The failure fields of one attempt.
void FailureJson(CJsonObject& o, const Attempt& a) {
  o.Num("error", a.result.code).Str("error_hex", Hex(a.result.code));
  if (a.zeroAddress) {
    o.Str("resolved", "0.0.0.0").Str("meaning", ZeroMeaning(a));
  } else {
    o.Str("name", ErrorName(a.result.code)).Str("meaning", Meaning(a));
  }
  if (a.result.timedOut) o.Bool("timed_out", true);
  if (a.result.hasPhrase) o.Str("phrase", a.result.phrase);
  if (a.diagnosed) o.Raw("diagnosis", DiagnosisJson(a.diagnosis));
}

// The fields of one attempt, as the JSON output has always had them.
CJsonObject AttemptJson(const Attempt& a) {
  CJsonObject o;
  o.Bool("ok", a.result.ok).Str("server", a.target.host).Num("server_port", a.target.port);
  if (a.result.ok) {
    o.Str("local", a.local).Str("address", StunKit::AddressText(a.result.address)).Num("port", a.result.port);
    return o;
  }
  FailureJson(o, a);
  return o;
}

void PrintFailureText(const Attempt& a) {
  if (a.zeroAddress) {
    std::fprintf(stderr, "request to %s failed: %s\n", TargetText(a.target).c_str(), ZeroMeaning(a).c_str());
    return;
  }
  std::fprintf(stderr, "request to %s failed: %s (%u) %s: %s", TargetText(a.target).c_str(),
               Hex(a.result.code).c_str(), a.result.code, ErrorName(a.result.code).c_str(), Meaning(a).c_str());
  if (a.result.hasPhrase) std::fprintf(stderr, "; server's phrase: \"%s\"", a.result.phrase.c_str());
  std::fprintf(stderr, "\n");
  if (a.diagnosed) PrintDiagnosisText(a.diagnosis);
}

std::string NatTestJson(const NatTest& t) {
  CJsonObject o;
  o.Str("name", t.name).Str("via", Name(t.via));
  if (t.via == Via::Codec) o.Str("form", Name(t.form));
  o.Str("local", EndpointText(t.local)).Str("to", EndpointText(t.to)).Str("change", ChangeText(t.change));
  if (t.via == Via::Codec) o.Num("sends", t.sends);
  o.Bool("answered", t.answered);
  if (t.answered && t.via == Via::Codec) o.Str("from", EndpointText(t.from));
  if (t.mapped && t.answered) o.Str("mapped", EndpointText(*t.mapped));
  if (t.other) o.Str("other", EndpointText(*t.other));
  if (t.origin) o.Str("origin", EndpointText(*t.origin));
  if (!t.note.empty()) o.Str("note", t.note);
  return o.Text();
}

void PrintNatTestText(const NatTest& t) {
  std::printf("%-48s from %-20s to %-20s change %-16s ", t.name.c_str(), EndpointText(t.local).c_str(),
              EndpointText(t.to).c_str(), ChangeText(t.change).c_str());
  if (!t.answered) std::printf("no answer");
  else if (t.via == Via::Codec) std::printf("answer from %s, mapped %s", EndpointText(t.from).c_str(), EndpointText(*t.mapped).c_str());
  else std::printf("mapped %s", EndpointText(*t.mapped).c_str());
  if (t.via == Via::Codec) std::printf(" (%u sent)", t.sends);
  if (t.other) std::printf(", other address %s", EndpointText(*t.other).c_str());
  if (!t.note.empty()) std::printf(" (%s)", t.note.c_str());
  std::printf("\n");
}

}  // namespace

std::string ErrorName(std::uint32_t code) {
  if (IsServerError(code)) return "QELC_ERROR_SERVER_BASE+" + std::to_string(code - QELC_ERROR_SERVER_BASE);
  return QELC_ErrorName(code);
}

std::string ErrorMeaning(std::uint32_t code) {
  if (IsServerError(code)) return "the server answered with error " + std::to_string(code - QELC_ERROR_SERVER_BASE);
  return QELC_ErrorMeaning(code);
}

void PrintUsageError(bool json, const std::string& message) {
  if (json)
    std::printf("%s\n", CJsonObject().Bool("ok", false).Str("problem", "usage").Str("message", message).Text().c_str());
  std::fprintf(stderr, "qelc-probe: %s\ntry 'qelc-probe --help'\n", message.c_str());
}

void PrintLocalError(bool json, const std::string& message) {
  if (json) {
    std::printf("%s\n", CJsonObject().Bool("ok", false).Str("problem", "local").Str("message", message).Text().c_str());
  } else {
    std::fprintf(stderr, "qelc-probe: %s\n", message.c_str());
  }
}

void PrintVersion(bool json) {
  if (json) {
    std::printf("%s\n", CJsonObject()
                            .Bool("ok", true)
                            .Str("version", QELC_PROBE_VERSION)
                            .Str("library_version", QELC_VERSION_STRING)
                            .Num("interface_version", QELC_INTERFACE_VERSION)
                            .Text()
                            .c_str());
  } else {
    std::printf("qelc-probe %s (QELClient %s, interface version %d)\n", QELC_PROBE_VERSION, QELC_VERSION_STRING,
                QELC_INTERFACE_VERSION);
  }
}

void PrintUsage(bool json, const char* usage) {
  if (json) std::printf("%s\n", CJsonObject().Bool("ok", true).Str("usage", usage).Text().c_str());
  else std::fputs(usage, stdout);
}

void PrintNote(bool json, const std::string& text) {
  if (!json) std::fprintf(stderr, "%s\n", text.c_str());
}

void PrintRequest(bool json, const std::vector<Attempt>& attempts) {
  if (attempts.empty()) return;
  const Attempt& last = attempts.back();
  if (json) {
    CJsonObject o = AttemptJson(last);
    if (!last.result.ok) o.Str("problem", "request");
    if (attempts.size() > 1) {
      std::vector<std::string> items;
      for (const auto& a : attempts) items.push_back(AttemptJson(a).Text());
      o.Raw("attempts", JsonArray(items));
    }
    std::printf("%s\n", o.Text().c_str());
    return;
  }
  for (std::size_t i = 0; i + 1 < attempts.size(); ++i) PrintFailureText(attempts[i]);
  if (!last.result.ok) {
    PrintFailureText(last);
    return;
  }
  std::printf("mapped address %s:%u (local socket %s, server %s answered)\n",
              StunKit::AddressText(last.result.address).c_str(), last.result.port, last.local.c_str(),
              TargetText(last.target).c_str());
}

void PrintNat(bool json, const Target& target, const NatResult& r, unsigned waitMs, const char* limit,
              const NatExtras* extras) {
  Attempt failure;
  failure.target = target;
  failure.result = r.first;
  failure.timeoutMs = waitMs;
  failure.limit = limit;
  failure.result.timedOut = !r.first.ok && r.first.code == QELC_ERROR_INTERRUPTED;
  failure.diagnosed = r.diagnosed;
  failure.diagnosis = r.diagnosis;
  if (json) {
    std::vector<std::string> tests;
    for (const auto& t : r.tests) tests.push_back(NatTestJson(t));
    CJsonObject nat;
    nat.Str("type", Name(r.verdict.type)).Str("mapping", Name(r.verdict.mapping));
    nat.Str("filtering", Name(r.verdict.filtering));
    if (r.method == Method::None) nat.Null("method");
    else nat.Str("method", Name(r.method));
    nat.Str("form", Name(r.form));
    if (r.rttMs) nat.Num("rtt_ms", *r.rttMs);
    else nat.Null("rtt_ms");
    if (!r.verdict.note.empty()) nat.Str("note", r.verdict.note);
    if (!r.libraryNote.empty()) nat.Str("library_note", r.libraryNote);
    nat.Raw("tests", JsonArray(tests));
    if (extras != nullptr) AddExtrasJson(nat, *extras);
    CJsonObject o;
    o.Bool("ok", r.first.ok).Str("server", target.host).Num("server_port", target.port);
    o.Str("local", EndpointText(r.local));
    if (r.first.ok) o.Str("address", StunKit::AddressText(r.first.address)).Num("port", r.first.port);
    o.Raw("nat", nat.Text());
    if (!r.first.ok) FailureJson(o, failure);
    std::printf("%s\n", o.Text().c_str());
    return;
  }
  if (!r.first.ok) PrintFailureText(failure);
  for (const auto& t : r.tests) PrintNatTestText(t);
  std::printf("local socket %s\n", EndpointText(r.local).c_str());
  if (r.method != Method::None)
    std::printf("method: %s, with %s requests\n",
                r.method == Method::Rfc5780 ? "RFC 5780 behaviour discovery" : "the classic tests (RFC 3489)",
                r.form == Form::Newer ? "newer-format" : r.form == Form::ClassicChangeRequest ? "classic CHANGE-REQUEST" : "classic");
  if (r.rttMs) std::printf("round trip: %u ms\n", *r.rttMs);
  std::printf("NAT type: %s\n", Name(r.verdict.type));
  std::printf("mapping: %s\n", Name(r.verdict.mapping));
  std::printf("filtering: %s\n", Name(r.verdict.filtering));
  if (!r.verdict.note.empty()) std::printf("note: %s\n", r.verdict.note.c_str());
  if (!r.libraryNote.empty()) std::printf("library: %s\n", r.libraryNote.c_str());
  if (extras != nullptr) PrintExtrasText(*extras);
}

}  // namespace Probe
