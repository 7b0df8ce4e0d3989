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
    j.problem = Problem::ErrorAnswer;
    j.errorCode = r.errorCode;
    j.detail = ErrorDetail(r.errorCode, strict);
    if (r.errorCode != StunKit::kErrorUnknownAttribute) j.detail += ", which ends the library's request";
    else j.detail += "; the library passes a 420 over and waits on";
    return j;
  }
  if (!r.malformed) {
    for (const auto& a : strict) {
      if (StunKit::IsComprehensionRequired(a.type) && !ClassicKnows(a.type)) {
        j.problem = Problem::UnknownAttribute;
        j.hasAttribute = true;
        j.attribute = a.type;
        j.detail = "the answer carries the comprehension-required attribute " + AttributeLabel(a.type) +
                   ", which the classic rules do not know, so the whole answer must be refused";
        return j;
      }
    }
    j.problem = Problem::NoMappedAddress;
    j.detail = "the answer has no MAPPED-ADDRESS";
    return j;
  }
  std::uint16_t type = 0, valueLength = 0;
  if (!strictOk && StunKit::ReadAttributes(bytes, length, true, padded) && FirstUnpadded(padded, type, valueLength)) {
    j.problem = Problem::PaddedAttribute;
    j.hasAttribute = true;
    j.attribute = type;
    j.detail = "the answer pads its attribute " + AttributeLabel(type) + " (" + std::to_string(valueLength) +
               " bytes, padded to " + std::to_string((valueLength + 3) / 4 * 4) +
               ") as the newer format does; read by the classic rules the attributes after it do not line up, so "
               "the answer is refused as malformed";
    return j;
  }
  j.problem = Problem::Malformed;
  j.detail = "the answer does not decode: " + (strictOk ? std::string("an attribute's value is invalid") : why);
  return j;
}

Judgement JudgeNewer(const std::uint8_t* bytes, std::size_t length) {
  Judgement j;
  std::vector<Attribute> attributes;
  std::string why;
  if (length < StunKit::kHeaderSize || !StunKit::ReadAttributes(bytes, length, true, attributes, &why)) {
    j.problem = Problem::Malformed;
    j.detail = "the answer does not decode: " + why;
    return j;
  }
  const std::uint16_t type = StunKit::Read16(bytes);
  if (type == StunKit::kBindingErrorResponse) {
    for (const auto& a : attributes)
      if (a.type == StunKit::kErrorCode && a.length >= 4) j.errorCode = (a.value[2] & 7) * 100 + a.value[3];
    j.problem = Problem::ErrorAnswer;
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
    j.problem = Problem::NoMappedAddress;
    j.detail = "the answer has neither XOR-MAPPED-ADDRESS nor MAPPED-ADDRESS";
  }
  return j;
}

Reading ReadAnswer(const std::uint8_t* bytes, std::size_t length) {
  Reading r;
  if (length < StunKit::kHeaderSize) return r;
  r.newer = StunKit::HasCookie(bytes, length);
  std::vector<Attribute> attributes;
  // The header says which walk to try first; servers that mix the formats
  // (padded attributes in classic answers) are read by the other.
  if (!StunKit::ReadAttributes(bytes, length, r.newer, attributes) &&
      !StunKit::ReadAttributes(bytes, length, !r.newer, attributes))
    return r;
  bool hasPlain = false, hasXor = false;
  StunKit::Endpoint plain, masked;
  bool otherIsNewer = false, originIsNewer = false;
  for (const auto& a : attributes) {
    StunKit::Endpoint e;
    switch (a.type) {
      case StunKit::kMappedAddress:
        if (!hasPlain && StunKit::ReadAddress(a, e)) { hasPlain = true; plain = e; }
        break;
      case StunKit::kXorMappedAddress:
      case StunKit::kXorMappedAddressDraft:
        if (!hasXor && StunKit::ReadAddress(a, e)) { hasXor = true; masked = e; }
        break;
      case StunKit::kChangedAddress:
      case StunKit::kOtherAddress:
        // OTHER-ADDRESS wins over CHANGED-ADDRESS when a server sends both.
        if ((!r.hasOther || (!otherIsNewer && a.type == StunKit::kOtherAddress)) && StunKit::ReadAddress(a, e)) {
          r.hasOther = true;
          r.other = e;
          otherIsNewer = a.type == StunKit::kOtherAddress;
        }
        break;
      case StunKit::kSourceAddress:
      case StunKit::kResponseOrigin:
        if ((!r.hasOrigin || (!originIsNewer && a.type == StunKit::kResponseOrigin)) && StunKit::ReadAddress(a, e)) {
          r.hasOrigin = true;
          r.origin = e;
          originIsNewer = a.type == StunKit::kResponseOrigin;
        }
        break;
      case StunKit::kErrorCode:
        if (a.length >= 4) r.errorCode = (a.value[2] & 7) * 100 + a.value[3];
        break;
      default:
        break;
    }
  }
  // A classic answer's 0x0020 was masked by whatever draft its server
  // followed (Debian's stund masks with the ID): MAPPED-ADDRESS is the one
  // to trust there. In the newer format XOR-MAPPED-ADDRESS is.
  if (hasXor && (r.newer || !hasPlain)) {
    r.hasMapped = true;
    r.mapped = masked;
  } else if (hasPlain) {
    r.hasMapped = true;
    r.mapped = plain;
  }
  r.response = StunKit::Read16(bytes) == StunKit::kBindingResponse && r.hasMapped;
  return r;
}

namespace {

std::string RefusedSummary(const Judgement& j, const char* form) {
  const std::string label = j.hasAttribute ? AttributeLabel(j.attribute) : std::string();
  const std::string head = std::string("the server answers ") + form + ", but the classic rules refuse its answers";
  if (j.problem == Problem::UnknownAttribute) return head + ": they carry " + label;
  if (j.problem == Problem::PaddedAttribute) return head + ": they pad " + label + " as the newer format does";
  return head + " (" + Name(j.problem) + ")";
}

}  // namespace

void Conclude(Diagnosis& d) {
  const Exchange& bare = d.classic;
  const Exchange& change = d.changeRequest;
  const Exchange& n = d.newer;
  if (!bare.answered && !change.answered && !n.answered) {
    // Only here may a firewall be suspected: every form went unanswered.
    d.verdict = Verdict::NoAnswer;
    d.summary = "nothing came back to a classic request, one with CHANGE-REQUEST or a newer-format request";
    d.advice = "check the server's name and port (3478 is the usual one) and whether a firewall drops UDP here; "
               "try another server, or the bundled one (qelc-probe without a server)";
    return;
  }
  if (!bare.answered && !change.answered) {
    d.verdict = Verdict::CookieOnly;
    d.summary = "the server answers only requests with the magic cookie (the newer format, RFC 5389); classic "
                "requests go unanswered";
    if (!n.judgement.usable) d.summary += ", and its newer-format answer is unusable too: " + n.judgement.detail;
    d.advice = "this library speaks the classic protocol only: use a server that answers classic requests "
               "with classic attributes only, such as qelc-stun-server; qelc-probe --nat still reads this server";
    return;
  }
  if (!bare.answered && change.judgement.usable) {
    d.verdict = Verdict::ChangeRequestOnly;
    d.summary = "the server answers only classic requests that carry CHANGE-REQUEST; the library's bare requests go "
                "unanswered";
    d.advice = "this library sends bare requests: use a server that answers them, such as qelc-stun-server; "
               "qelc-probe --nat still reads this server";
    return;
  }
  const bool viaChange = !bare.answered;
  const Exchange& c = viaChange ? change : bare;
  const char* form = viaChange ? "classic requests with CHANGE-REQUEST (bare ones go unanswered)" : "classic requests";
  if (c.judgement.usable) {
    d.verdict = Verdict::AnswersNow;
    d.summary = "the server answered the probe's own classic request with a usable answer; the earlier answers were "
                "lost or late";
    d.advice = "try again, or with a longer --timeout; a lossy path or a slow server is the likely cause";
  } else if (c.judgement.problem == Problem::ErrorAnswer) {
    d.verdict = Verdict::ErrorAnswer;
    d.summary = c.judgement.detail;
    d.advice = "the server refuses classic requests; use a server that answers them (qelc-stun-server, or Debian's "
               "stund with a classic configuration)";
  } else {
    d.verdict = Verdict::ClassicAnswerRefused;
    d.summary = RefusedSummary(c.judgement, form);
    d.advice = c.judgement.problem == Problem::UnknownAttribute
                   ? "the server mixes newer attributes into classic answers (as Debian's stund does with 0x0020); "
                     "use a server that answers classic requests with classic attributes only, such as "
                     "qelc-stun-server"
                   : "use a server that answers classic requests in the classic format, such as qelc-stun-server";
    if (n.answered && n.judgement.usable)
      d.advice += "; the server's newer-format answers are fine, but this library does not read them";
    d.advice += "; qelc-probe --nat still reads this server";
  }
}

bool HasAlternate(const NatObservations& s) {
  return s.hasOther && s.other.address != 0 && s.other.address != s.server.address && s.other.port != s.server.port;
}

namespace {

Behaviour Mapping(const NatObservations& s) {
  // The classic order binds to the other address and port first, RFC 5780's
  // to the other address at the server's port; both then compare the two.
  const bool firstAnswered = s.method == Method::Rfc5780 ? s.toOtherAddress : s.toOtherBoth;
  const StunKit::Endpoint& first = s.method == Method::Rfc5780 ? s.mappedOtherAddress : s.mappedOtherBoth;
  if (!firstAnswered) return Behaviour::Unknown;
  if (first == s.mapped1) return Behaviour::EndpointIndependent;
  if (!s.toOtherAddress || !s.toOtherBoth) return Behaviour::Unknown;
  return s.mappedOtherAddress == s.mappedOtherBoth ? Behaviour::AddressDependent
                                                   : Behaviour::AddressAndPortDependent;
}

}  // namespace

NatVerdict Decide(const NatObservations& s) {
  NatVerdict v;
  if (!s.test1) {
    v.type = NatType::Blocked;
    v.note = "no answer to any form of the first binding test";
    return v;
  }
  if (!HasAlternate(s)) {
    // A server without an alternate address often still names one (its own
    // address, another port); saying "none" would contradict the tests shown.
    const std::string why =
        !s.hasOther || s.other.address == 0
            ? "the server names no alternate address and port (CHANGED-ADDRESS or OTHER-ADDRESS)"
            : "the server's alternate " + StunKit::EndpointText(s.other) +
                  " is no alternate address and port (it must differ from " + StunKit::EndpointText(s.server) +
                  " in both)";
    v.note = why + ", so only the mapping " + StunKit::EndpointText(s.mapped1) + " is known";
    return v;
  }
  if (s.changeBothMisrouted || s.changePortMisrouted) {
    v.note = "the server ignores CHANGE-REQUEST: its answers came from the address the request went to";
    return v;
  }
  const bool nat = s.mapped1 != s.local;
  if (s.changeBoth) v.filtering = Behaviour::EndpointIndependent;
  else if (s.changePort) v.filtering = Behaviour::AddressDependent;
  else v.filtering = Behaviour::AddressAndPortDependent;
  v.mapping = Mapping(s);
  if (!nat) {
    v.type = s.changeBoth ? NatType::OpenInternet : NatType::SymmetricFirewall;
    if (v.mapping == Behaviour::Unknown) v.mapping = Behaviour::EndpointIndependent;
    return v;
  }
  if (s.changeBoth) {
    v.type = NatType::FullCone;
    return v;
  }
  if (v.mapping == Behaviour::Unknown) {
    v.note = "no answer from the alternate address " + StunKit::EndpointText(s.other);
    return v;
  }
  if (v.mapping != Behaviour::EndpointIndependent) {
    v.type = NatType::Symmetric;
    return v;
  }
  v.type = s.changePort ? NatType::RestrictedCone : NatType::PortRestrictedCone;
  return v;
}

}  // namespace Probe
