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
  return s.other && s.other->address != 0 && s.other->address != s.server.address && s.other->port != s.server.port;
}

namespace {

using StunKit::Endpoint;
using StunKit::EndpointText;

enum class Nat { No, Yes };
constexpr std::nullopt_t kAny = std::nullopt;

struct TypeRow {
  Nat nat;
  std::optional<MappingFact> mapping;  // kAny: whatever it is
  std::optional<Behaviour> filtering;
  NatType type;
};

// Without a NAT there is no mapping to tell; the filtering decides. With one,
// a mapping that depends on the destination is symmetric whatever the
// filtering; only an endpoint-independent one is a cone, named by its
// filtering. Anything else (a fact untold) is unknown.
constexpr TypeRow kTypes[] = {
    {Nat::No, kAny, Behaviour::EndpointIndependent, NatType::OpenInternet},
    {Nat::No, kAny, Behaviour::AddressDependent, NatType::SymmetricFirewall},
    {Nat::No, kAny, Behaviour::AddressAndPortDependent, NatType::SymmetricFirewall},
    {Nat::Yes, MappingFact::EndpointIndependent, Behaviour::EndpointIndependent, NatType::FullCone},
    {Nat::Yes, MappingFact::EndpointIndependent, Behaviour::AddressDependent, NatType::RestrictedCone},
    {Nat::Yes, MappingFact::EndpointIndependent, Behaviour::AddressAndPortDependent, NatType::PortRestrictedCone},
    {Nat::Yes, MappingFact::AddressDependent, kAny, NatType::Symmetric},
    {Nat::Yes, MappingFact::AddressAndPortDependent, kAny, NatType::Symmetric},
    {Nat::Yes, MappingFact::Dependent, kAny, NatType::Symmetric},
};

Behaviour Shown(MappingFact m) {
  switch (m) {
    case MappingFact::EndpointIndependent: return Behaviour::EndpointIndependent;
    case MappingFact::AddressDependent: return Behaviour::AddressDependent;
    case MappingFact::AddressAndPortDependent: return Behaviour::AddressAndPortDependent;
    default: return Behaviour::Unknown;
  }
}

void AddNote(std::string& note, const std::string& text) {
  note = note.empty() ? text : note + "; " + text;
}

// Why the mapping cannot be trusted, or empty: an identical test that moved,
// a public endpoint that two sockets shared (a pool too small to keep
// mappings apart, where any agreement may be chance), or, when the examined
// socket kept one mapping, another socket that did not.
std::string Instability(const NatObservations& s, bool looksIndependent) {
  if (s.libraryMapped && *s.libraryMapped != s.mapped1)
    return "the library's binding was mapped to " + EndpointText(*s.libraryMapped) + " and the probe's, from the "
           "same socket to the same server, to " + EndpointText(s.mapped1);
  if (s.repeat.answered && s.repeat.mapped != s.mapped1)
    return "the same binding sent again was mapped to " + EndpointText(s.repeat.mapped) + ", not " +
           EndpointText(s.mapped1);
  std::vector<Endpoint> mine{s.mapped1};
  for (const TestOutcome* t : {&s.toOtherAddress, &s.toOtherBoth, &s.toOtherPort})
    if (t->answered) mine.push_back(t->mapped);
  std::vector<std::vector<Endpoint>> sockets{mine};
  for (const auto& o : s.others) {
    std::vector<Endpoint> theirs;
    if (o.toServer) theirs.push_back(*o.toServer);
    if (o.toOther) theirs.push_back(*o.toOther);
    sockets.push_back(theirs);
  }
  for (std::size_t a = 0; a < sockets.size(); ++a)
    for (std::size_t b = a + 1; b < sockets.size(); ++b)
      for (const Endpoint& x : sockets[a])
        for (const Endpoint& y : sockets[b])
          if (x == y)
            return "two sockets were both mapped to " + EndpointText(x) +
                   ": the NAT shares public ports between mappings, so equal mappings may be chance";
  if (looksIndependent)
    for (const auto& o : s.others)
      if (o.toServer && o.toOther && *o.toServer != *o.toOther)
        return "another socket was mapped to " + EndpointText(*o.toServer) + " toward the server and to " +
               EndpointText(*o.toOther) + " toward the alternate, while the examined one kept one mapping";
  return "";
}

std::string Unanswered(const char* test, const Endpoint& to, const char* wouldShow) {
  return std::string("no answer to the ") + test + " binding to " + EndpointText(to) + ", which would show " + wouldShow;
}

MappingFact MappingOf(const NatObservations& s, std::string& note) {
  const Endpoint& other = *s.other;
  const Endpoint otherAddress{other.address, s.server.port}, otherPort{s.server.address, other.port};
  const TestOutcome &a = s.toOtherAddress, &b = s.toOtherBoth, &c = s.toOtherPort;
  const auto differs = [&](const TestOutcome& t) { return t.answered && t.mapped != s.mapped1; };
  if (differs(a) || differs(b) || differs(c)) {
    if (a.answered && b.answered) {
      if (a.mapped != b.mapped) return MappingFact::AddressAndPortDependent;
      if (!differs(c)) return MappingFact::AddressDependent;
      note = "the mapping changed with the port at the server's address but not at the alternate's";
      return MappingFact::Dependent;
    }
    if (differs(c)) return MappingFact::AddressAndPortDependent;
    AddNote(note, "the mapping depends on the destination; " +
                      (a.answered ? Unanswered("mapping", other, "whether it depends on the port too")
                                  : Unanswered("mapping", otherAddress, "whether it depends on the port too")));
    return MappingFact::Dependent;
  }
  if (a.answered && b.answered) return MappingFact::EndpointIndependent;
  if (!a.answered)
    AddNote(note, Unanswered("mapping", otherAddress, "whether the mapping depends on the destination address"));
  if (!b.answered) AddNote(note, Unanswered("mapping", other, "whether the mapping depends on the destination"));
  (void)otherPort;
  return MappingFact::Unknown;
}

// Whether some answer came from the endpoint: it is alive and reachable.
bool HeardFrom(const NatObservations& s, const Endpoint& e) {
  for (const TestOutcome* t : {&s.toOtherAddress, &s.toOtherBoth, &s.toOtherPort})
    if (t->answered && t->from == e) return true;
  return false;
}

// A change test's silence means filtering only when the control beside it
// was answered and the endpoint its answer would come from is known to be alive.
bool Believed(const NatObservations& s, const TestOutcome& t, const char* test, const Endpoint& source,
              const char* wouldShow, std::string& note, bool& ignored) {
  const std::string head = std::string("no answer from ") + EndpointText(source) + " to the " + test + " test";
  if (!s.controlAnswered) {
    AddNote(note, head + ", nor to the same request without changes: the server does not answer CHANGE-REQUEST "
                         "(or the path lost everything), so the filtering is not told");
    ignored = true;
    return false;
  }
  if (!t.controlled) {
    AddNote(note, head + ", but too few answers to the control beside it to rule out loss; it would have shown " +
                      wouldShow);
    return false;
  }
  if (!HeardFrom(s, source)) {
    AddNote(note, head + ", and nothing else came from there either: that endpoint may be dead; it would have "
                         "shown " + wouldShow);
    return false;
  }
  return true;
}

Behaviour FilteringOf(const NatObservations& s, std::string& note, bool& ignored) {
  const Endpoint& other = *s.other;
  const Endpoint otherPort{s.server.address, other.port};
  const TestOutcome &both = s.changeBoth, &port = s.changePort;
  if (both.answered && (both.from.address == s.server.address || both.from.port == s.server.port)) {
    AddNote(note, "the server ignores CHANGE-REQUEST: its answer to change address and port came from " +
                      EndpointText(both.from));
    ignored = true;
    return Behaviour::Unknown;
  }
  if (port.answered && (port.from.address != s.server.address || port.from.port == s.server.port)) {
    AddNote(note, "the server ignores CHANGE-REQUEST: its answer to change port came from " + EndpointText(port.from));
    ignored = true;
    return Behaviour::Unknown;
  }
  if (both.answered) return Behaviour::EndpointIndependent;
  if (!Believed(s, both, "change address and port", other, "endpoint-independent filtering", note, ignored))
    return Behaviour::Unknown;
  if (port.answered) return Behaviour::AddressDependent;
  if (!Believed(s, port, "change port", otherPort, "address-dependent filtering", note, ignored)) return Behaviour::Unknown;
  return Behaviour::AddressAndPortDependent;
}

}  // namespace

NatType TypeOf(bool nat, MappingFact mapping, Behaviour filtering) {
  for (const auto& row : kTypes)
    if ((row.nat == Nat::Yes) == nat && (!row.mapping || *row.mapping == mapping) &&
        (!row.filtering || *row.filtering == filtering))
      return row.type;
  return NatType::Unknown;
}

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
        !s.other || s.other->address == 0
            ? "the server names no alternate address and port (CHANGED-ADDRESS or OTHER-ADDRESS)"
            : "the server's alternate " + EndpointText(*s.other) +
                  " is no alternate address and port (it must differ from " + EndpointText(s.server) + " in both)";
    v.note = why + ", so only the mapping " + EndpointText(s.mapped1) + " is known";
    return v;
  }
  const bool nat = s.mapped1 != s.local;
  MappingFact mapping = MappingFact::EndpointIndependent;  // nothing is translated
  if (nat) {
    std::string why;
    mapping = MappingOf(s, why);
    const std::string unstable = Instability(s, mapping == MappingFact::EndpointIndependent);
    if (!unstable.empty()) {
      v.unstable = true;
      mapping = MappingFact::Unknown;
      why = "the mapping is unstable (" + unstable + "): the mapping and the type are withheld";
    }
    AddNote(v.note, why);
  }
  v.mapping = Shown(mapping);
  v.filtering = FilteringOf(s, v.note, v.changeRequestIgnored);
  v.type = v.unstable ? NatType::Unknown : TypeOf(nat, mapping, v.filtering);
  return v;
}

}  // namespace Probe
