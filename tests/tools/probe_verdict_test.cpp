// The probe's reading of answers and of NAT test observations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/probe/probe_json.h"
#include "tools/probe/probe_nat.h"
#include "tools/probe/probe_verdict.h"
#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/stun_kit.h"

namespace {

using StunKit::Endpoint;

const std::uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const Endpoint kClient{0xC0000202, 5000};
const Endpoint kServer{0xCB007101, 3478};
const Endpoint kOther{0xCB007102, 3479};

std::vector<std::uint8_t> Classic() { return StunKit::ClassicResponse(kId, kClient, kServer, kOther); }

using Probe::Problem;

struct AnswerCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  Problem problem;
  std::uint16_t attribute;
};

std::vector<AnswerCase> AnswerCases() {
  std::vector<AnswerCase> cases;
  cases.push_back({"classic", Classic(), Problem::None, 0});
  StunKit::CMessageWriter xorExtra(Classic());
  xorExtra.AddXorAddress(kClient);
  cases.push_back({"xor-extra", xorExtra.Bytes(), Problem::UnknownAttribute, 0x0020});
  StunKit::CMessageWriter padded(Classic());
  padded.Add(StunKit::kSoftware, "abcdef", 6, true);
  cases.push_back({"padded SOFTWARE", padded.Bytes(), Problem::PaddedAttribute, 0x8022});
  StunKit::CMessageWriter optional(Classic());
  optional.Add(StunKit::kSoftware, "abcd", 4, true);
  cases.push_back({"optional attribute, whole words", optional.Bytes(), Problem::None, 0});
  cases.push_back({"420", StunKit::ClassicError(kId, 420, {0x0003}), Problem::ErrorAnswer, 0});
  std::vector<std::uint8_t> cut = Classic();
  cut.resize(cut.size() - 3);
  cases.push_back({"truncated", cut, Problem::Malformed, 0});
  return cases;
}

TEST(JudgeClassic, NamesWhyAnAnswerIsRefused) {
  for (const auto& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    const Probe::Judgement j = Probe::JudgeClassic(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(j.problem, c.problem);
    EXPECT_EQ(j.usable, c.problem == Problem::None);
    EXPECT_EQ(j.hasAttribute, c.attribute != 0);
    if (c.attribute != 0) {
      EXPECT_EQ(j.attribute, c.attribute);
      EXPECT_NE(j.detail.find(StunKit::AttributeLabel(c.attribute)), std::string::npos) << j.detail;
    }
    if (j.usable) {
      EXPECT_EQ(j.mapped, kClient);
    }
  }
}

TEST(JudgeNewer, ReadsTheXorMappedAddress) {
  std::uint8_t id[16] = {0x21, 0x12, 0xA4, 0x42};
  StunKit::CMessageWriter w(StunKit::kBindingResponse, id);
  w.AddXorAddress(kClient);
  w.Add(StunKit::kSoftware, "abcdef", 6, true);
  const Probe::Judgement j = Probe::JudgeNewer(w.Bytes().data(), w.Bytes().size());
  EXPECT_TRUE(j.usable);
  EXPECT_EQ(j.mapped, kClient);
}

Probe::Exchange Answered(bool usable, Problem problem = Problem::None) {
  Probe::Exchange e;
  e.answered = true;
  e.judgement.usable = usable;
  e.judgement.problem = problem;
  return e;
}

TEST(Conclude, TellsTheServerKindsApart) {
  using Probe::Verdict;
  struct Case {
    Probe::Exchange classic, changeRequest, newer;
    Verdict verdict;
  } cases[] = {
      {{}, {}, {}, Verdict::NoAnswer},
      {{}, {}, Answered(true), Verdict::CookieOnly},
      {{}, Answered(true), {}, Verdict::ChangeRequestOnly},
      {{}, Answered(true), Answered(true), Verdict::ChangeRequestOnly},
      {{}, Answered(false, Problem::UnknownAttribute), {}, Verdict::ClassicAnswerRefused},
      {Answered(false, Problem::UnknownAttribute), Answered(false, Problem::UnknownAttribute), Answered(true),
       Verdict::ClassicAnswerRefused},
      {Answered(false, Problem::ErrorAnswer), {}, {}, Verdict::ErrorAnswer},
      {Answered(true), Answered(true), Answered(true), Verdict::AnswersNow},
  };
  for (auto& c : cases) {
    Probe::Diagnosis d;
    d.classic = c.classic;
    d.changeRequest = c.changeRequest;
    d.newer = c.newer;
    Probe::Conclude(d);
    SCOPED_TRACE(Probe::Name(c.verdict));
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_FALSE(d.advice.empty());
    // A firewall is suspected only when every form went unanswered.
    EXPECT_EQ(d.advice.find("firewall") != std::string::npos, c.verdict == Verdict::NoAnswer) << d.advice;
  }
}

// Answers as servers in the wild send them, read by the discovery's lenient reader.
TEST(ReadAnswer, ReadsWhatPeerToolsRead) {
  std::uint8_t cookieId[16] = {0x21, 0x12, 0xA4, 0x42, 9, 9, 9};
  const Endpoint kElsewhere{0x0A000001, 1};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool response;
    Endpoint mapped, other, origin;
  };
  std::vector<Case> cases;
  cases.push_back({"classic", Classic(), true, kClient, kOther, kServer});
  // Debian's stund: 0x0020 masked by an older draft's rule; MAPPED-ADDRESS wins.
  StunKit::CMessageWriter stund(Classic());
  stund.AddAddress(StunKit::kXorMappedAddress, kElsewhere);
  stund.Add(StunKit::kSoftware, "0123456789abcdef", 16, false);
  cases.push_back({"classic plus 0x0020", stund.Bytes(), true, kClient, kOther, kServer});
  StunKit::CMessageWriter padded(Classic());
  padded.Add(StunKit::kSoftware, "abcdef", 6, true);
  padded.AddAddress(StunKit::kReflectedFrom, kElsewhere);
  cases.push_back({"classic with a padded attribute in between", padded.Bytes(), true, kClient, kOther, kServer});
  // An RFC 5780 server: no MAPPED-ADDRESS, padding before the addresses.
  StunKit::CMessageWriter rfc5780(StunKit::kBindingResponse, cookieId);
  rfc5780.Add(StunKit::kSoftware, "abcdefg", 7, true);
  rfc5780.AddXorAddress(kClient);
  rfc5780.AddAddress(StunKit::kResponseOrigin, kServer);
  rfc5780.AddAddress(StunKit::kOtherAddress, kOther);
  cases.push_back({"RFC 5780", rfc5780.Bytes(), true, kClient, kOther, kServer});
  StunKit::CMessageWriter both(StunKit::kBindingResponse, cookieId);
  both.AddAddress(StunKit::kMappedAddress, kElsewhere);
  both.AddXorAddress(kClient);
  both.AddAddress(StunKit::kChangedAddress, kElsewhere);
  both.AddAddress(StunKit::kOtherAddress, kOther);
  both.AddAddress(StunKit::kSourceAddress, kElsewhere);
  both.AddAddress(StunKit::kResponseOrigin, kServer);
  cases.push_back({"newer format: the newer attributes win", both.Bytes(), true, kClient, kOther, kServer});
  cases.push_back({"error answer", StunKit::ClassicError(kId, 400, {}), false, {}, {}, {}});
  std::vector<std::uint8_t> cut = Classic();
  cut.resize(cut.size() - 3);
  cases.push_back({"truncated", cut, false, {}, {}, {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe::Reading r = Probe::ReadAnswer(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.response, c.response);
    if (!c.response) continue;
    EXPECT_EQ(r.mapped, c.mapped);
    EXPECT_TRUE(r.hasOther);
    EXPECT_EQ(r.other, c.other);
    EXPECT_TRUE(r.hasOrigin);
    EXPECT_EQ(r.origin, c.origin);
  }
  const auto error = StunKit::ClassicError(kId, 400, {});
  EXPECT_EQ(Probe::ReadAnswer(error.data(), error.size()).errorCode, 400);
}

using Probe::Behaviour;
using Probe::MappingFact;
using Probe::NatType;

constexpr Behaviour EI = Behaviour::EndpointIndependent, AD = Behaviour::AddressDependent,
                    APD = Behaviour::AddressAndPortDependent, UNK = Behaviour::Unknown;

// The one table from facts to types, case by case, and what must hold
// across all of it: a cone only with a NAT and an endpoint-independent
// mapping, and nothing but unknown where a deciding fact is missing.
TEST(TypeOf, FollowsFromTheFacts) {
  const struct {
    bool nat;
    MappingFact mapping;
    Behaviour filtering;
    NatType type;
  } cases[] = {
      {false, MappingFact::EndpointIndependent, EI, NatType::OpenInternet},
      {false, MappingFact::EndpointIndependent, AD, NatType::SymmetricFirewall},
      {false, MappingFact::EndpointIndependent, APD, NatType::SymmetricFirewall},
      {false, MappingFact::EndpointIndependent, UNK, NatType::Unknown},
      {true, MappingFact::EndpointIndependent, EI, NatType::FullCone},
      {true, MappingFact::EndpointIndependent, AD, NatType::RestrictedCone},
      {true, MappingFact::EndpointIndependent, APD, NatType::PortRestrictedCone},
      {true, MappingFact::EndpointIndependent, UNK, NatType::Unknown},
      {true, MappingFact::AddressDependent, EI, NatType::Symmetric},
      {true, MappingFact::AddressDependent, APD, NatType::Symmetric},
      {true, MappingFact::AddressDependent, UNK, NatType::Symmetric},
      {true, MappingFact::AddressAndPortDependent, EI, NatType::Symmetric},
      {true, MappingFact::AddressAndPortDependent, APD, NatType::Symmetric},
      {true, MappingFact::Dependent, UNK, NatType::Symmetric},
      {true, MappingFact::Unknown, EI, NatType::Unknown},
      {true, MappingFact::Unknown, APD, NatType::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nat ? "NAT, " : "no NAT, ") + std::to_string(static_cast<int>(c.mapping)) + ", " +
                 Probe::Name(c.filtering));
    EXPECT_EQ(Probe::TypeOf(c.nat, c.mapping, c.filtering), c.type);
  }
  for (const bool nat : {false, true})
    for (int m = 0; m <= static_cast<int>(MappingFact::Unknown); ++m)
      for (const Behaviour f : {EI, AD, APD, UNK}) {
        const MappingFact mapping = static_cast<MappingFact>(m);
        const NatType t = Probe::TypeOf(nat, mapping, f);
        const bool cone = t == NatType::FullCone || t == NatType::RestrictedCone || t == NatType::PortRestrictedCone;
        EXPECT_TRUE(!cone || (nat && mapping == MappingFact::EndpointIndependent)) << Probe::Name(t);
        if (nat && mapping == MappingFact::Unknown) {
          EXPECT_EQ(t, NatType::Unknown);
        }
        if (f == UNK && (!nat || mapping == MappingFact::EndpointIndependent)) {
          EXPECT_EQ(t, NatType::Unknown);
        }
      }
}

// A router as the tests meet it: how it maps each socket toward each
// destination, and which answers its filter lets in. The client is
// 192.0.2.2; the server 203.0.113.1:3478, its alternate 203.0.113.2:3479.
struct Router {
  const char* kind;
  bool nat;
  Behaviour mapping, filtering;
  NatType type;
};

const Endpoint kNatServer{0xCB007101, 3478}, kNatOther{0xCB007102, 3479};

Endpoint MappedBy(const Router& r, int socket, const Endpoint& to) {
  const Endpoint local{0xC0000202, static_cast<std::uint16_t>(5000 + socket)};
  if (!r.nat) return local;
  std::uint16_t port = static_cast<std::uint16_t>(40000 + 100 * socket);
  if (r.mapping != EI && to.address != kNatServer.address) port += 1;
  if (r.mapping == APD && to.port != kNatServer.port) port += 2;
  return Endpoint{0xC6336401, port};
}

Probe::NatObservations Observe(const Router& r) {
  Probe::NatObservations s;
  s.test1 = true;
  s.server = kNatServer;
  s.other = kNatOther;
  s.local = Endpoint{0xC0000202, 5000};
  s.mapped1 = MappedBy(r, 0, kNatServer);
  s.libraryMapped = s.mapped1;
  const auto binding = [&](const Endpoint& to) {
    Probe::TestOutcome t;
    t.answered = true;
    t.from = to;
    t.mapped = MappedBy(r, 0, to);
    return t;
  };
  s.repeat = binding(kNatServer);
  s.toOtherAddress = binding(Endpoint{kNatOther.address, kNatServer.port});
  s.toOtherBoth = binding(kNatOther);
  s.toOtherPort = binding(Endpoint{kNatServer.address, kNatOther.port});
  // The second socket sent to the server only.
  s.controlAnswered = true;
  const auto change = [&](const Endpoint& from, bool passes) {
    Probe::TestOutcome t;
    t.answered = passes;
    t.controlled = !passes;
    t.from = from;
    t.mapped = MappedBy(r, 1, kNatServer);
    return t;
  };
  s.changeBoth = change(kNatOther, r.filtering == EI);
  s.changePort = change(Endpoint{kNatServer.address, kNatOther.port}, r.filtering != APD);
  s.others = {{MappedBy(r, 1, kNatServer), std::nullopt}};
  for (int k = 2; k < 4; ++k) s.others.push_back({MappedBy(r, k, kNatServer), MappedBy(r, k, kNatOther)});
  return s;
}

const Router kRouters[] = {
    {"no NAT", false, EI, EI, NatType::OpenInternet},
    {"firewall", false, EI, APD, NatType::SymmetricFirewall},
    {"address firewall", false, EI, AD, NatType::SymmetricFirewall},
    {"full cone", true, EI, EI, NatType::FullCone},
    {"restricted", true, EI, AD, NatType::RestrictedCone},
    {"port-restricted", true, EI, APD, NatType::PortRestrictedCone},
    {"symmetric", true, APD, APD, NatType::Symmetric},
    {"address-dependent mapping", true, AD, APD, NatType::Symmetric},
    {"address-dependent mapping, open filter", true, AD, EI, NatType::Symmetric},
    {"address-and-port-dependent mapping, open filter", true, APD, EI, NatType::Symmetric},
};

TEST(Decide, NamesEachKindOfRouterByEitherMethod) {
  for (const Probe::Method method : {Probe::Method::Classic, Probe::Method::Rfc5780}) {
    for (const auto& r : kRouters) {
      SCOPED_TRACE(std::string(r.kind) + ", " + Probe::Name(method));
      Probe::NatObservations s = Observe(r);
      s.method = method;
      const Probe::NatVerdict v = Probe::Decide(s);
      EXPECT_EQ(v.type, r.type) << v.note;
      EXPECT_EQ(v.mapping, r.mapping) << v.note;
      EXPECT_EQ(v.filtering, r.filtering) << v.note;
      EXPECT_TRUE(v.note.empty()) << v.note;
    }
  }
}

const Router kFullCone{"full cone", true, EI, EI, NatType::FullCone};
const Router kNoNat{"no NAT", false, EI, EI, NatType::OpenInternet};
const Router kSymmetric{"symmetric", true, APD, APD, NatType::Symmetric};

Probe::TestOutcome Lost() { return Probe::TestOutcome{}; }

// Nothing comes from the alternate address: neither the change of address
// and port (silent beside a live control) nor any binding sent there.
void DeadAlternate(Probe::NatObservations& s) {
  s.changeBoth = s.toOtherAddress = s.toOtherBoth = Lost();
  s.changeBoth.controlled = true;
  s.others[1].toOther = s.others[2].toOther = std::nullopt;
}

// Where an answer that would decide went missing, the verdict says
// unknown and names the endpoint; what the answers did show stays.
TEST(Decide, ClaimsNothingTheAnswersDidNotShow) {
  const std::string other = StunKit::EndpointText(kNatOther);
  const std::string otherAddress = StunKit::EndpointText(Endpoint{kNatOther.address, kNatServer.port});
  const struct Case {
    const char* name;
    Router router;
    void (*change)(Probe::NatObservations&);
    NatType type;
    Behaviour mapping, filtering;
    std::string noted;  // in the note
  } cases[] = {
      {"dead alternate, no NAT", kNoNat,
       DeadAlternate,
       NatType::Unknown, EI, UNK, other},
      {"dead alternate, full cone", kFullCone,
       DeadAlternate,
       NatType::Unknown, UNK, UNK, other},
      {"change lost, the control too seldom answered", kFullCone,
       [](Probe::NatObservations& s) { s.changeBoth = Lost(); },
       NatType::Unknown, EI, UNK, "too few answers"},
      {"CHANGE-REQUEST unanswered by the server", kFullCone,
       [](Probe::NatObservations& s) {
         s.controlAnswered = false;
         s.changeBoth = s.changePort = Lost();
         s.changeBoth.controlled = s.changePort.controlled = true;
         s.others[0].toServer = std::nullopt;
       },
       NatType::Unknown, EI, UNK, "does not answer CHANGE-REQUEST"},
      {"CHANGE-REQUEST ignored", kFullCone,
       [](Probe::NatObservations& s) { s.changeBoth.from = s.server; },
       NatType::Unknown, EI, UNK, "ignores CHANGE-REQUEST"},
      {"a different mapping shown, the rest lost", kSymmetric,
       [](Probe::NatObservations& s) { s.toOtherAddress = s.toOtherPort = Lost(); },
       NatType::Symmetric, UNK, UNK, otherAddress},
      {"both mapping tests lost", kFullCone,
       [](Probe::NatObservations& s) { s.toOtherAddress = s.toOtherBoth = Lost(); },
       NatType::Unknown, UNK, EI, otherAddress},
      {"the same binding moved", kFullCone,
       [](Probe::NatObservations& s) { s.repeat.mapped.port += 1; },
       NatType::Unknown, UNK, EI, "unstable"},
      {"the library's mapping differs", kFullCone,
       [](Probe::NatObservations& s) { s.libraryMapped->port += 1; },
       NatType::Unknown, UNK, EI, "unstable"},
      {"two sockets share a public port", kSymmetric,
       [](Probe::NatObservations& s) { s.others[1].toOther = s.toOtherBoth.mapped; },
       NatType::Unknown, UNK, APD, "shares public ports"},
      {"looked independent by chance (a tiny pool)", kFullCone,
       [](Probe::NatObservations& s) { s.others[1].toOther->port += 7; },
       NatType::Unknown, UNK, EI, "unstable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe::NatObservations s = Observe(c.router);
    c.change(s);
    const Probe::NatVerdict v = Probe::Decide(s);
    EXPECT_EQ(v.type, c.type) << v.note;
    EXPECT_EQ(v.mapping, c.mapping) << v.note;
    EXPECT_EQ(v.filtering, c.filtering) << v.note;
    EXPECT_NE(v.note.find(c.noted), std::string::npos) << v.note;
  }
}

TEST(Decide, NeedsAnAnswerAndAnAlternate) {
  Probe::NatObservations s;
  EXPECT_EQ(Probe::Decide(s).type, NatType::Blocked);
  s.test1 = true;
  s.server = kServer;
  s.mapped1 = Endpoint{0xCB007101, 40000};
  s.other = Endpoint{kServer.address, 3479};  // no alternate address
  EXPECT_EQ(Probe::Decide(s).type, NatType::Unknown);
  // The note names what the server did send, not "none".
  EXPECT_NE(Probe::Decide(s).note.find(StunKit::EndpointText(*s.other)), std::string::npos) << Probe::Decide(s).note;
  s.other.reset();
  EXPECT_NE(Probe::Decide(s).note.find("names no alternate"), std::string::npos) << Probe::Decide(s).note;
}

// The probe's one JSON object must stay valid whatever text goes into it:
// a server name or phrase in another encoding included.
TEST(JsonString, EscapesAndKeepsTheTextValidUtf8) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "stun.example.net", "\"stun.example.net\""},
      {"quote, backslash, newline, control", "a\"b\\c\nd\x01", "\"a\\\"b\\\\c\\nd\\u0001\""},
      {"UTF-8 kept", "\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80", "\"\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"stray bytes", "\xff\xfe", "\"\\ufffd\\ufffd\""},
      {"Latin-1", "caf\xe9!", "\"caf\\ufffd!\""},
      {"cut short", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Probe::JsonString(c.in), c.out);
  }
}

// The lists of the man page, section by section: each run of ".TP" entries
// (up to a ".PP") is one list, its words the ".B" lines that follow ".TP".
std::vector<std::vector<std::string>> ManLists(const std::string& section) {
  const char* source = std::getenv("QELC_SOURCE_DIR");
  std::ifstream in(std::string(source != nullptr ? source : ".") + "/tools/probe/qelc-probe.1");
  std::vector<std::vector<std::string>> lists;
  std::string line;
  bool inside = false, afterTp = false, listOpen = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SS ", 0) == 0 || line.rfind(".SH ", 0) == 0) {
      inside = line.substr(4) == section;
      listOpen = afterTp = false;
      continue;
    }
    if (!inside) continue;
    if (line == ".PP") listOpen = false;
    if (afterTp && line.rfind(".B ", 0) == 0) {
      std::string word = line.substr(3);
      if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
      if (!listOpen) lists.emplace_back();
      listOpen = true;
      lists.back().push_back(word);
    }
    afterTp = line == ".TP";
  }
  return lists;
}

template <typename E, std::size_t N>
std::vector<std::string> TableNames(const Probe::EnumName<E> (&table)[N]) {
  std::vector<std::string> names;
  for (const auto& row : table)
    if (*row.name != '\0') names.push_back(row.name);
  return names;
}

// Every word the probe prints for scripts is listed in its man page, and
// the man page lists no word the probe does not print.
TEST(NameTables, MatchTheManPage) {
  ASSERT_NE(std::getenv("QELC_SOURCE_DIR"), nullptr) << "run through CTest";
  const auto diagnosis = ManLists("Diagnosis");
  const auto problems = ManLists("Answer problems");
  const auto nat = ManLists("NAT discovery");
  const auto behaviours = ManLists("Behaviours");
  ASSERT_EQ(diagnosis.size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  ASSERT_EQ(nat.size(), 3u);
  ASSERT_EQ(behaviours.size(), 1u);
  EXPECT_EQ(diagnosis[0], TableNames(Probe::kVerdictNames));
  EXPECT_EQ(problems[0], TableNames(Probe::kProblemNames));
  std::vector<std::string> forms = TableNames(Probe::kFormNames), methods = TableNames(Probe::kMethodNames);
  // The man page lists "none" last, after the forms and methods it stands beside.
  std::rotate(forms.begin(), forms.begin() + 1, forms.end());
  std::rotate(methods.begin(), methods.begin() + 1, methods.end());
  EXPECT_EQ(nat[0], forms);
  EXPECT_EQ(nat[1], methods);
  EXPECT_EQ(nat[2], TableNames(Probe::kNatTypeNames));
  EXPECT_EQ(behaviours[0], TableNames(Probe::kBehaviourNames));
}

// One name per value, and every value named.
TEST(NameTables, NameEachValueOnce) {
  const auto check = [](const auto& table, int count) {
    std::vector<std::string> seen;
    for (int v = 0; v < count; ++v) {
      using E = decltype(table[0].value);
      const std::string name = Probe::NameIn(table, static_cast<E>(v));
      EXPECT_NE(name, "?") << v;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
      seen.push_back(name);
    }
    EXPECT_EQ(seen.size(), std::size(table));
  };
  check(Probe::kProblemNames, static_cast<int>(Probe::Problem::Malformed) + 1);
  check(Probe::kVerdictNames, static_cast<int>(Probe::Verdict::NotRun) + 1);
  check(Probe::kNatTypeNames, static_cast<int>(Probe::NatType::Unknown) + 1);
  check(Probe::kBehaviourNames, static_cast<int>(Probe::Behaviour::Unknown) + 1);
  check(Probe::kMethodNames, static_cast<int>(Probe::Method::Rfc5780) + 1);
  check(Probe::kFormNames, static_cast<int>(Probe::Form::Newer) + 1);
  check(Probe::kViaNames, static_cast<int>(Probe::Via::Codec) + 1);
}

}  // namespace
