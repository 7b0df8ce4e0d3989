// The probe's reading of answers and of NAT test observations.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tools/probe/probe_json.h"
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

struct AnswerCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* problem;
  std::uint16_t attribute;
};

std::vector<AnswerCase> AnswerCases() {
  std::vector<AnswerCase> cases;
  cases.push_back({"classic", Classic(), "", 0});
  StunKit::CMessageWriter xorExtra(Classic());
  xorExtra.AddXorAddress(kClient);
  cases.push_back({"xor-extra", xorExtra.Bytes(), "unknown-attribute", 0x0020});
  StunKit::CMessageWriter padded(Classic());
  padded.Add(StunKit::kSoftware, "abcdef", 6, true);
  cases.push_back({"padded SOFTWARE", padded.Bytes(), "padded-attribute", 0x8022});
  StunKit::CMessageWriter optional(Classic());
  optional.Add(StunKit::kSoftware, "abcd", 4, true);
  cases.push_back({"optional attribute, whole words", optional.Bytes(), "", 0});
  cases.push_back({"420", StunKit::ClassicError(kId, 420, {0x0003}), "error-answer", 0});
  std::vector<std::uint8_t> cut = Classic();
  cut.resize(cut.size() - 3);
  cases.push_back({"truncated", cut, "malformed", 0});
  return cases;
}

TEST(JudgeClassic, NamesWhyAnAnswerIsRefused) {
  for (const auto& c : AnswerCases()) {
    SCOPED_TRACE(c.name);
    const Probe::Judgement j = Probe::JudgeClassic(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(j.problem, c.problem);
    EXPECT_EQ(j.usable, *c.problem == '\0');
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

Probe::Exchange Answered(bool usable, const char* problem = "") {
  Probe::Exchange e;
  e.answered = true;
  e.judgement.usable = usable;
  e.judgement.problem = problem;
  return e;
}

TEST(Conclude, TellsTheServerKindsApart) {
  struct Case {
    Probe::Exchange classic, newer;
    const char* verdict;
  } cases[] = {
      {{}, {}, "no-answer"},
      {{}, Answered(true), "cookie-only"},
      {Answered(false, "unknown-attribute"), Answered(true), "classic-answer-refused"},
      {Answered(false, "error-answer"), {}, "error-answer"},
      {Answered(true), Answered(true), "answers-now"},
  };
  for (auto& c : cases) {
    Probe::Diagnosis d;
    d.classic = c.classic;
    d.newer = c.newer;
    Probe::Conclude(d);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_FALSE(d.advice.empty()) << c.verdict;
  }
}

// What each kind of NAT lets the tests see, from a client at 192.0.2.2:5000
// behind 203.0.113.1 to a server at 198.51.100.1:3478 / .2:3479.
struct NatCase {
  const char* kind;
  bool nat, test2, sameMappingElsewhere, sameMappingSameAddress, test3;
  const char* type;
  const char* mapping;
  const char* filtering;
};

const NatCase kNatCases[] = {
    {"no NAT", false, true, true, true, true, "open internet", "endpoint-independent", "endpoint-independent"},
    {"firewall", false, false, true, true, false, "symmetric UDP firewall", "endpoint-independent",
     "address-and-port-dependent"},
    {"full cone", true, true, true, true, true, "full cone", "endpoint-independent", "endpoint-independent"},
    {"restricted", true, false, true, true, true, "restricted cone", "endpoint-independent", "address-dependent"},
    {"port-restricted", true, false, true, true, false, "port-restricted cone", "endpoint-independent",
     "address-and-port-dependent"},
    {"symmetric", true, false, false, false, false, "symmetric", "address-and-port-dependent",
     "address-and-port-dependent"},
    {"address-dependent mapping", true, false, false, true, false, "symmetric", "address-dependent",
     "address-and-port-dependent"},
};

TEST(Decide, NamesEachKindOfNat) {
  for (const auto& c : kNatCases) {
    SCOPED_TRACE(c.kind);
    Probe::NatObservations s;
    s.test1 = true;
    s.local = Endpoint{0xC0000202, 5000};
    s.mapped1 = c.nat ? Endpoint{0xCB007101, 40000} : s.local;
    s.server = Endpoint{0xC6336401, 3478};
    s.hasChanged = true;
    s.changed = Endpoint{0xC6336402, 3479};
    s.test2 = c.test2;
    s.test1Changed = true;
    s.mapped2 = c.sameMappingElsewhere ? s.mapped1 : Endpoint{s.mapped1.address, 40001};
    if (!c.sameMappingElsewhere) {
      s.test1FirstPortRun = s.test1FirstPort = true;
      s.mapped3 = c.sameMappingSameAddress ? s.mapped2 : Endpoint{s.mapped1.address, 40002};
    }
    s.test3 = c.test3;
    const Probe::NatVerdict v = Probe::Decide(s);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.mapping, c.mapping);
    EXPECT_EQ(v.filtering, c.filtering);
  }
}

TEST(Decide, SaysUnknownRatherThanGuess) {
  Probe::NatObservations s;
  EXPECT_EQ(Probe::Decide(s).type, "UDP blocked");
  s.test1 = true;
  s.server = kServer;
  s.mapped1 = Endpoint{0xCB007101, 40000};
  s.hasChanged = true;
  s.changed = Endpoint{kServer.address, 3479};  // no alternate address
  EXPECT_EQ(Probe::Decide(s).type, "unknown");
  // The note names what the server did send, not "none".
  EXPECT_NE(Probe::Decide(s).note.find(StunKit::EndpointText(s.changed)), std::string::npos) << Probe::Decide(s).note;
  s.hasChanged = false;
  EXPECT_NE(Probe::Decide(s).note.find("names no alternate"), std::string::npos) << Probe::Decide(s).note;
  s.hasChanged = true;
  s.changed = kOther;
  s.test2 = true;
  s.test2Misrouted = true;  // a server that ignores CHANGE-REQUEST
  const Probe::NatVerdict v = Probe::Decide(s);
  EXPECT_EQ(v.type, "unknown");
  EXPECT_NE(v.note.find("CHANGE-REQUEST"), std::string::npos);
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

}  // namespace
