// The probe's judgements, free of sockets so that tests can feed them: why
// an answer is unusable, how a tolerant reader still reads it, and what the
// NAT tests' observations mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/stun-codec/stun_kit.h"

namespace Probe {

// Every word the probe prints for scripts comes from one of these tables:
// text, JSON, the man page's lists (checked by a test) and the tests.
template <typename E>
struct EnumName {
  E value;
  const char* name;
};

template <typename E, std::size_t N>
constexpr const char* NameIn(const EnumName<E> (&table)[N], E value) {
  for (const auto& row : table)
    if (row.value == value) return row.name;
  return "?";
}

// Why an answer is unusable to the library.
enum class Problem { None, UnknownAttribute, PaddedAttribute, ErrorAnswer, NoMappedAddress, Malformed };
inline constexpr EnumName<Problem> kProblemNames[] = {
    {Problem::None, ""},
    {Problem::UnknownAttribute, "unknown-attribute"},
    {Problem::PaddedAttribute, "padded-attribute"},
    {Problem::ErrorAnswer, "error-answer"},
    {Problem::NoMappedAddress, "no-mapped-address"},
    {Problem::Malformed, "malformed"},
};

// What the diagnosis of a failed request found.
enum class Verdict { NoAnswer, CookieOnly, ChangeRequestOnly, ClassicAnswerRefused, ErrorAnswer, AnswersNow, NotRun };
inline constexpr EnumName<Verdict> kVerdictNames[] = {
    {Verdict::NoAnswer, "no-answer"},
    {Verdict::CookieOnly, "cookie-only"},
    {Verdict::ChangeRequestOnly, "change-request-only"},
    {Verdict::ClassicAnswerRefused, "classic-answer-refused"},
    {Verdict::ErrorAnswer, "error-answer"},
    {Verdict::AnswersNow, "answers-now"},
    {Verdict::NotRun, "not-run"},
};

enum class NatType { OpenInternet, FullCone, RestrictedCone, PortRestrictedCone, Symmetric, SymmetricFirewall, Blocked, Unknown };
inline constexpr EnumName<NatType> kNatTypeNames[] = {
    {NatType::OpenInternet, "open internet"},
    {NatType::FullCone, "full cone"},
    {NatType::RestrictedCone, "restricted cone"},
    {NatType::PortRestrictedCone, "port-restricted cone"},
    {NatType::Symmetric, "symmetric"},
    {NatType::SymmetricFirewall, "symmetric UDP firewall"},
    {NatType::Blocked, "UDP blocked"},
    {NatType::Unknown, "unknown"},
};

// Mapping and filtering behaviour.
enum class Behaviour { EndpointIndependent, AddressDependent, AddressAndPortDependent, Unknown };
inline constexpr EnumName<Behaviour> kBehaviourNames[] = {
    {Behaviour::EndpointIndependent, "endpoint-independent"},
    {Behaviour::AddressDependent, "address-dependent"},
    {Behaviour::AddressAndPortDependent, "address-and-port-dependent"},
    {Behaviour::Unknown, "unknown"},
};

// Which test sequence gave the NAT verdict.
enum class Method { None, Classic, Rfc5780 };
inline constexpr EnumName<Method> kMethodNames[] = {
    {Method::None, "none"},
    {Method::Classic, "classic"},
    {Method::Rfc5780, "rfc5780"},
};

// The request form a server answers: bare classic, classic with a
// CHANGE-REQUEST of flags 0, or the newer format (magic cookie).
enum class Form { None, Classic, ClassicChangeRequest, Newer };
inline constexpr EnumName<Form> kFormNames[] = {
    {Form::None, "none"},
    {Form::Classic, "classic"},
    {Form::ClassicChangeRequest, "classic-change-request"},
    {Form::Newer, "newer"},
};

inline const char* Name(Problem v) { return NameIn(kProblemNames, v); }
inline const char* Name(Verdict v) { return NameIn(kVerdictNames, v); }
inline const char* Name(NatType v) { return NameIn(kNatTypeNames, v); }
inline const char* Name(Behaviour v) { return NameIn(kBehaviourNames, v); }
inline const char* Name(Method v) { return NameIn(kMethodNames, v); }
inline const char* Name(Form v) { return NameIn(kFormNames, v); }

// How one answer reads. detail is a sentence for people.
struct Judgement {
  bool usable = false;
  Problem problem = Problem::None;
  std::string detail;
  bool hasAttribute = false;
  std::uint16_t attribute = 0;
  int errorCode = 0;
  bool hasMapped = false;
  StunKit::Endpoint mapped;
};

// By the classic rules, with the library's own decoder.
Judgement JudgeClassic(const std::uint8_t* bytes, std::size_t length);
// By the newer format's rules (padded attributes, XOR-MAPPED-ADDRESS).
Judgement JudgeNewer(const std::uint8_t* bytes, std::size_t length);

// An answer read as leniently as peer tools read it: padded or not, extra
// attributes passed over, the newer format's names for the addresses
// understood. The discovery tests read every answer this way.
struct Reading {
  bool response = false;  // a Binding Response that names the mapping
  int errorCode = 0;      // of a Binding Error Response
  bool newer = false;     // the header carries the magic cookie
  bool hasMapped = false, hasOther = false, hasOrigin = false;
  StunKit::Endpoint mapped;  // MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS
  StunKit::Endpoint other;   // CHANGED-ADDRESS or OTHER-ADDRESS
  StunKit::Endpoint origin;  // SOURCE-ADDRESS or RESPONSE-ORIGIN
};
Reading ReadAnswer(const std::uint8_t* bytes, std::size_t length);

// What came back to the probe's own requests after a failure: the three
// forms, each from a socket of its own.
struct Exchange {
  bool answered = false;
  StunKit::Endpoint from;
  std::size_t size = 0;
  Judgement judgement;
};

struct Diagnosis {
  Exchange classic, changeRequest, newer;
  Verdict verdict = Verdict::NotRun;
  std::string summary;
  std::string advice;
};

// Fills verdict, summary and advice from the exchanges.
void Conclude(Diagnosis& diagnosis);

// What the NAT tests saw. Endpoints are what the answers carried.
struct TestOutcome {
  bool answered = false;
  StunKit::Endpoint from;    // who sent the answer
  StunKit::Endpoint mapped;  // the mapping it named
  // Unanswered while a control on the same socket, in the same window, was
  // answered often enough that the silence cannot be loss.
  bool controlled = false;
};

// A socket other than the examined one: its mappings toward the server and
// toward the alternate address and port.
struct OtherSocket {
  std::optional<StunKit::Endpoint> toServer, toOther;
};

struct NatObservations {
  Method method = Method::Classic;
  bool test1 = false;                // binding to the server, in some form
  StunKit::Endpoint local, mapped1;  // the examined socket; its mapping toward the server
  StunKit::Endpoint server;
  std::optional<StunKit::Endpoint> other;          // CHANGED-ADDRESS or OTHER-ADDRESS
  std::optional<StunKit::Endpoint> libraryMapped;  // the library's test I, same socket and server
  // Filtering, from a second socket: a control (CHANGE-REQUEST with no
  // flags, answered from where it went) and the two changes.
  bool controlAnswered = false;
  TestOutcome changeBoth, changePort;
  // Mapping, from the examined socket: again to the server, to the other
  // address at the server's port, to the other address and port, and to
  // the server's address at the other port.
  TestOutcome repeat, toOtherAddress, toOtherBoth, toOtherPort;
  // Every other socket of the run with a mapping (the second one included).
  std::vector<OtherSocket> others;
};

// The mapping as the tests show it: Dependent when some destination got
// another mapping but which part of it mattered went untold.
enum class MappingFact { EndpointIndependent, AddressDependent, AddressAndPortDependent, Dependent, Unknown };

// The one table from the facts to the type: whether a NAT translates, the
// mapping and the filtering. Anything it does not list is unknown.
NatType TypeOf(bool nat, MappingFact mapping, Behaviour filtering);

struct NatVerdict {
  NatType type = NatType::Unknown;
  Behaviour mapping = Behaviour::Unknown;
  Behaviour filtering = Behaviour::Unknown;
  bool unstable = false;  // the mapping moved or was shared: the verdicts on it are withheld
  bool changeRequestIgnored = false;  // the server ignores or leaves unanswered CHANGE-REQUEST
  std::string note;       // why something is unknown, when it is
};

NatVerdict Decide(const NatObservations& seen);
// The server named another address and port that differ from its own in both.
bool HasAlternate(const NatObservations& seen);

// A filtering test's silence is believed only after this many sends of it
// and this many answers to the control sent beside it.
constexpr unsigned kNegativeSends = 8;
constexpr unsigned kControlAnswers = 10;

}  // namespace Probe
