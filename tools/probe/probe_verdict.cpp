#include "tools/probe/probe_verdict.h"

#include "tools/stun-codec/classic_codec.h"

namespace Probe {
namespace {

using StunKit::Attribute;
using StunKit::AttributeLabel;

// The attributes a classic answer may carry and its reader understands.
bool ClassicKnows(std::uint16_t type) { return type <= StunKit::kReflectedFrom; }

bool FirstUnpadded(const std::vector<Attribute>& attributes, std::uint16_t& type, std::uint16_t& length) {
  for (const auto& a : attributes) {
    if (a.length % 4 != 0) {
      type = a.type;
      length = a.length;
      return true;
    }
  }
  return false;
}

std::string ErrorDetail(int code, const std::vector<Attribute>& attributes) {
  std::string detail = "the server answered with error " + std::to_string(code);
  if (code != StunKit::kErrorUnknownAttribute) return detail;
  for (const auto& a : attributes) {
    if (a.type != StunKit::kUnknownAttributes) continue;
    detail += "; it did not understand";
    for (std::uint16_t i = 0; i + 1 < a.length; i += 2) detail += " " + AttributeLabel(StunKit::Read16(a.value + i));
  }
  return detail;
}

}  // namespace

Judgement JudgeClassic(const std::uint8_t* bytes, std::size_t length) {
  Judgement j;
  const StunKit::ClassicReading r = StunKit::ReadClassic(bytes, length);
  std::vector<Attribute> strict, padded;
  std::string why;
  const bool strictOk = StunKit::ReadAttributes(bytes, length, false, strict, &why);
  if (r.complete && r.type == StunKit::kBindingResponse) {
    j.usable = true;
    j.hasMapped = true;
    j.mapped = r.mapped;
    return j;
  }
  if (r.complete) {
    j.problem = "error-answer";
    j.errorCode = r.errorCode;
    j.detail = ErrorDetail(r.errorCode, strict);
    if (r.errorCode != StunKit::kErrorUnknownAttribute) j.detail += ", which ends the library's request";
    else j.detail += "; the library passes a 420 over and waits on";
    return j;
  }
  if (!r.malformed) {
    for (const auto& a : strict) {
      if (StunKit::IsComprehensionRequired(a.type) && !ClassicKnows(a.type)) {
        j.problem = "unknown-attribute";
        j.hasAttribute = true;
        j.attribute = a.type;
        j.detail = "the answer carries the comprehension-required attribute " + AttributeLabel(a.type) +
                   ", which the classic rules do not know, so the whole answer must be refused";
        return j;
      }
    }
    j.problem = "no-mapped-address";
    j.detail = "the answer has no MAPPED-ADDRESS";
    return j;
  }
  std::uint16_t type = 0, valueLength = 0;
  if (!strictOk && StunKit::ReadAttributes(bytes, length, true, padded) && FirstUnpadded(padded, type, valueLength)) {
    j.problem = "padded-attribute";
    j.hasAttribute = true;
    j.attribute = type;
    j.detail = "the answer pads its attribute " + AttributeLabel(type) + " (" + std::to_string(valueLength) +
               " bytes, padded to " + std::to_string((valueLength + 3) / 4 * 4) +
               ") as the newer format does; read by the classic rules the attributes after it do not line up, so "
               "the answer is refused as malformed";
    return j;
  }
  j.problem = "malformed";
  j.detail = "the answer does not decode: " + (strictOk ? std::string("an attribute's value is invalid") : why);
  return j;
}

Judgement JudgeNewer(const std::uint8_t* bytes, std::size_t length) {
  Judgement j;
  std::vector<Attribute> attributes;
  std::string why;
  if (length < StunKit::kHeaderSize || !StunKit::ReadAttributes(bytes, length, true, attributes, &why)) {
    j.problem = "malformed";
    j.detail = "the answer does not decode: " + why;
    return j;
  }
  const std::uint16_t type = StunKit::Read16(bytes);
  if (type == StunKit::kBindingErrorResponse) {
    for (const auto& a : attributes)
      if (a.type == StunKit::kErrorCode && a.length >= 4) j.errorCode = (a.value[2] & 7) * 100 + a.value[3];
    j.problem = "error-answer";
    j.detail = ErrorDetail(j.errorCode, attributes);
    return j;
  }
  for (const auto& a : attributes) {
    StunKit::Endpoint e;
    if (a.type == StunKit::kXorMappedAddress && StunKit::ReadAddress(a, e)) {
      j.hasMapped = true;
      j.mapped = e;
      break;
    }
    if (a.type == StunKit::kMappedAddress && StunKit::ReadAddress(a, e) && !j.hasMapped) {
      j.hasMapped = true;
      j.mapped = e;
    }
  }
  j.usable = type == StunKit::kBindingResponse && j.hasMapped;
  if (!j.usable) {
    j.problem = "no-mapped-address";
    j.detail = "the answer has neither XOR-MAPPED-ADDRESS nor MAPPED-ADDRESS";
  }
  return j;
}

void Conclude(Diagnosis& d) {
  const Exchange& c = d.classic;
  const Exchange& n = d.newer;
  if (!c.answered && !n.answered) {
    d.verdict = "no-answer";
    d.summary = "nothing came back to a classic or a newer-format request";
    d.advice = "check the server's name and port (3478 is the usual one) and whether a firewall drops UDP here; "
               "try another server, or the bundled one (qelc-probe without a server)";
  } else if (!c.answered) {
    d.verdict = "cookie-only";
    d.summary = "the server answers only requests with the magic cookie (the newer format, RFC 5389); classic "
                "requests go unanswered";
    d.advice = "this library speaks the classic protocol only: use a server that answers classic requests "
               "with classic attributes only, such as qelc-stun-server";
  } else if (c.judgement.usable) {
    d.verdict = "answers-now";
    d.summary = "the server answered the probe's own classic request with a usable answer; the earlier answers were "
                "lost or late";
    d.advice = "try again, or with a longer --timeout; a lossy path or a slow server is the likely cause";
  } else if (c.judgement.problem == "error-answer") {
    d.verdict = "error-answer";
    d.summary = c.judgement.detail;
    d.advice = "the server refuses classic requests; use a server that answers them (qelc-stun-server, or Debian's "
               "stund with a classic configuration)";
  } else {
    d.verdict = "classic-answer-refused";
    const std::string label = c.judgement.hasAttribute ? AttributeLabel(c.judgement.attribute) : std::string();
    if (c.judgement.problem == "unknown-attribute")
      d.summary = "the server answers classic requests, but the classic rules refuse its answers: they carry " + label;
    else if (c.judgement.problem == "padded-attribute")
      d.summary = "the server answers classic requests, but the classic rules refuse its answers: they pad " + label +
                  " as the newer format does";
    else
      d.summary = "the server answers classic requests, but the classic rules refuse its answers (" +
                  c.judgement.problem + ")";
    d.advice = c.judgement.problem == "unknown-attribute"
                   ? "the server mixes newer attributes into classic answers (as Debian's stund does with 0x0020); "
                     "use a server that answers classic requests with classic attributes only, such as "
                     "qelc-stun-server"
                   : "use a server that answers classic requests in the classic format, such as qelc-stun-server";
    if (n.answered && n.judgement.usable) d.advice += "; the server's newer-format answers are fine, but this library does not read them";
  }
}

bool HasAlternate(const NatObservations& s) {
  return s.hasChanged && s.changed.address != 0 && s.changed.address != s.server.address &&
         s.changed.port != s.server.port;
}

NatVerdict Decide(const NatObservations& s) {
  NatVerdict v{"unknown", "unknown", "unknown", ""};
  if (!s.test1) {
    v.type = "UDP blocked";
    v.note = "no answer to the first binding test";
    return v;
  }
  if (!HasAlternate(s)) {
    // A server without an alternate address often still names a CHANGED-ADDRESS
    // (its own address, another port); saying "none" would contradict the tests shown.
    const std::string why =
        !s.hasChanged || s.changed.address == 0
            ? "the server names no alternate address and port (CHANGED-ADDRESS)"
            : "the server's CHANGED-ADDRESS " + StunKit::EndpointText(s.changed) +
                  " is no alternate address and port (it must differ from " + StunKit::EndpointText(s.server) +
                  " in both)";
    v.note = why + ", so only the mapping " + StunKit::EndpointText(s.mapped1) + " is known";
    return v;
  }
  if (s.test2Misrouted || s.test3Misrouted) {
    v.note = "the server ignores CHANGE-REQUEST: its answers came from the address the request went to";
    return v;
  }
  const bool nat = s.mapped1 != s.local;
  // Filtering from the answers that came from elsewhere.
  if (s.test2) v.filtering = "endpoint-independent";
  else if (s.test3) v.filtering = "address-dependent";
  else v.filtering = "address-and-port-dependent";

  if (s.test1Changed) {
    if (s.mapped2 == s.mapped1) v.mapping = "endpoint-independent";
    else if (s.test1FirstPort) v.mapping = s.mapped3 == s.mapped2 ? "address-dependent" : "address-and-port-dependent";
  }
  if (!nat) {
    v.type = s.test2 ? "open internet" : "symmetric UDP firewall";
    if (v.mapping == "unknown" && !s.test1Changed) v.mapping = "endpoint-independent";
    return v;
  }
  if (s.test2) {
    v.type = "full cone";
    return v;
  }
  if (!s.test1Changed) {
    v.note = "no answer from the changed address " + StunKit::EndpointText(s.changed);
    return v;
  }
  if (s.mapped2 != s.mapped1) {
    v.type = "symmetric";
    return v;
  }
  v.type = s.test3 ? "restricted cone" : "port-restricted cone";
  return v;
}

}  // namespace Probe
