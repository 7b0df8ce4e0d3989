// Successful answers come from templates patched per request: each must read
// as if built afresh for its own client, from the socket asked for. And the
// rate limit's bucket per address.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tools/stun-codec/classic_codec.h"
#include "tools/stun-codec/stun_kit.h"
#include "tools/stun-server/answer_builder.h"
#include "tools/stun-server/rate_limit.h"

namespace {

using StunKit::Endpoint;
using StunServer::Grid;

constexpr std::uint32_t kPrimary = 0xC0000201;    // 192.0.2.1
constexpr std::uint32_t kAlternate = 0xC0000202;  // 192.0.2.2

Grid FourSockets() {
  Grid g;
  const Endpoint e[4] = {{kPrimary, 3478}, {kPrimary, 3479}, {kAlternate, 3478}, {kAlternate, 3479}};
  for (int i = 0; i < 4; ++i) {
    g.bound[i] = e[i];
    g.exists[i] = true;
  }
  return g;
}

StunKit::Request MakeRequest(bool cookie, std::uint32_t flags, std::uint8_t seed) {
  StunKit::CMessageWriter w(StunKit::kBindingRequest, std::vector<std::uint8_t>(16, seed).data());
  std::vector<std::uint8_t> bytes = w.Bytes();
  if (cookie) {
    const std::uint8_t c[4] = {0x21, 0x12, 0xA4, 0x42};
    std::memcpy(bytes.data() + 4, c, 4);
  }
  StunKit::CMessageWriter full(bytes);
  if (flags != 0) full.AddChangeRequest(flags);
  StunKit::Request r;
  EXPECT_TRUE(StunKit::ParseRequest(full.Bytes().data(), full.Bytes().size(), r));
  return r;
}

struct Read {
  std::vector<std::uint8_t> bytes;
  bool hasMapped = false, hasXor = false;
  Endpoint mapped, xorMapped, origin, other;
};

Read Decode(const std::uint8_t* out, long length) {
  Read r;
  r.bytes.assign(out, out + length);
  std::vector<StunKit::Attribute> attributes;
  EXPECT_TRUE(StunKit::ReadAttributes(out, static_cast<std::size_t>(length), true, attributes));
  for (const auto& a : attributes) {
    Endpoint e;
    if (!StunKit::ReadAddress(a, e)) continue;
    switch (a.type) {
      case StunKit::kMappedAddress: r.hasMapped = true; r.mapped = e; break;
      case StunKit::kXorMappedAddress: r.hasXor = true; r.xorMapped = e; break;
      case StunKit::kSourceAddress: case StunKit::kResponseOrigin: r.origin = e; break;
      case StunKit::kChangedAddress: case StunKit::kOtherAddress: r.other = e; break;
      default: break;
    }
  }
  return r;
}

struct Case {
  StunServer::Style style;
  bool cookie;
  std::uint32_t flags;
  int arrivedOn;
};

class TemplatedAnswer : public testing::TestWithParam<Case> {};

TEST_P(TemplatedAnswer, ReadsAsBuiltForItsOwnClientFromTheSocketAskedFor) {
  const Case c = GetParam();
  StunServer::Options options;
  options.style = c.style;
  const Grid grid = FourSockets();
  StunServer::CAnswerBuilder builder(options, grid);
  const bool honoured = !(c.style == StunServer::Style::IgnoresChangeRequest && !c.cookie);
  const int from = c.arrivedOn ^ (honoured ? ((c.flags & 4) ? 2 : 0) | ((c.flags & 2) ? 1 : 0) : 0);
  // The first answer makes the template; the next ones are patched copies.
  const Endpoint clients[3] = {{0x0A000001, 1000}, {0xCB007101, 40000}, {0xFFFFFFFE, 65535}};
  for (int k = 0; k < 3; ++k) {
    const StunKit::Request request = MakeRequest(c.cookie, c.flags, static_cast<std::uint8_t>(0x30 + k));
    const StunServer::Arrival arrival{&request, clients[k], c.arrivedOn, grid.bound[c.arrivedOn].address};
    std::uint8_t out[StunServer::kMaxAnswer];
    const StunServer::Outgoing o = builder.Build(StunServer::Answer{}, arrival, out);
    ASSERT_GT(o.length, 20) << "client " << k;
    EXPECT_EQ(o.from, from);
    EXPECT_EQ(o.to, clients[k]);
    EXPECT_FALSE(o.error);
    const Read r = Decode(out, o.length);
    EXPECT_EQ(0, std::memcmp(out + 4, request.header + 4, 16)) << "client " << k << ": the request's ID";
    const bool rfc5780 = c.style == StunServer::Style::Rfc5780;
    EXPECT_EQ(r.hasMapped, !(rfc5780 && c.cookie));
    if (r.hasMapped) {
      EXPECT_EQ(r.mapped, clients[k]) << "client " << k;
    }
    EXPECT_EQ(r.hasXor, c.cookie || c.style == StunServer::Style::XorExtra);
    if (r.hasXor) {
      EXPECT_EQ(r.xorMapped, clients[k]) << "client " << k;
    }
    EXPECT_EQ(r.origin, grid.bound[from]);
    EXPECT_EQ(r.other, grid.bound[c.arrivedOn ^ 3]);
    if (c.style == StunServer::Style::Classic && !c.cookie) {
      // Byte for byte what the library's codec encodes for this client.
      EXPECT_EQ(r.bytes, StunKit::ClassicResponse(request.header + 4, clients[k], grid.bound[from],
                                                  grid.bound[c.arrivedOn ^ 3]));
    }
  }
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  using S = StunServer::Style;
  for (S style : {S::Classic, S::XorExtra, S::PaddedSoftware, S::Rfc5780, S::IgnoresChangeRequest})
    for (bool cookie : {false, true})
      for (std::uint32_t flags : {0u, 2u, 4u, 6u})
        for (int arrivedOn : {0, 3}) cases.push_back(Case{style, cookie, flags, arrivedOn});
  return cases;
}
INSTANTIATE_TEST_SUITE_P(StylesFormatsAndChanges, TemplatedAnswer, testing::ValuesIn(Cases()));

TEST(TemplatedAnswer, AWildcardServerNamesEachRequestsOwnAddress) {
  // Bound to 0.0.0.0 the template holds the arrival address: another
  // arrival address must not get the first one's.
  StunServer::Options options;
  Grid grid;
  grid.wildcard = true;
  grid.bound[0] = {0, 3478};
  grid.bound[1] = {0, 3479};
  grid.exists[0] = grid.exists[1] = true;
  StunServer::CAnswerBuilder builder(options, grid);
  for (std::uint32_t local : {0x7F000001u, 0x7F000005u, 0x7F000001u}) {
    const StunKit::Request request = MakeRequest(false, 0, 1);
    const StunServer::Arrival arrival{&request, Endpoint{0x7F000001, 5000}, 0, local};
    std::uint8_t out[StunServer::kMaxAnswer];
    const StunServer::Outgoing o = builder.Build(StunServer::Answer{}, arrival, out);
    const Read r = Decode(out, o.length);
    EXPECT_EQ(r.origin, (Endpoint{local, 3478}));
    EXPECT_EQ(r.other, (Endpoint{local, 3479}));
  }
}

using Verdict = StunServer::CRateLimiter::Verdict;

struct Admission {
  std::uint32_t address;
  std::uint64_t ms;
  Verdict want;
};

TEST(RateLimit, ABucketPerAddressThatRefillsAtTheRate) {
  // 10 a second in bursts of 3: one token every 100 ms.
  const std::vector<Admission> steps = {
      {1, 0, Verdict::Pass},      {1, 0, Verdict::Pass},     {1, 0, Verdict::Pass},
      {1, 0, Verdict::FirstDrop},                                                    // the source runs dry
      {1, 50, Verdict::Drop},                                                        // half a token
      {2, 50, Verdict::Pass},                                                        // another address: its own bucket
      {1, 100, Verdict::Pass},    {1, 100, Verdict::Drop},                           // dry again: the same episode
      {1, 10000, Verdict::Pass},  {1, 10000, Verdict::Pass}, {1, 10000, Verdict::Pass},
      {1, 10000, Verdict::FirstDrop},                                                // refilled to the burst, no more;
                                                                                     // a new episode
  };
  StunServer::CRateLimiter limiter(10, 3);
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(limiter.Admit(steps[i].address, steps[i].ms), steps[i].want) << "step " << i;
}

TEST(RateLimit, ZeroLimitsNothingAndAFloodOfAddressesCannotGrowTheTable) {
  StunServer::CRateLimiter none(0, 0);
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(none.Admit(7, 0), Verdict::Pass);
  // A million spoofed sources pass through the fixed table; one address
  // that sends steadily keeps being limited.
  StunServer::CRateLimiter limiter(1, 1);
  EXPECT_EQ(limiter.Admit(42, 0), Verdict::Pass);
  EXPECT_EQ(limiter.Admit(42, 0), Verdict::FirstDrop);
  for (std::uint32_t a = 1000; a < 1001000; ++a) ASSERT_EQ(limiter.Admit(a, 1), Verdict::Pass);
  // Its entry may have been taken over (a fresh bucket), never more than one request's worth.
  const Verdict first = limiter.Admit(42, 2);
  EXPECT_EQ(limiter.Admit(42, 2), first == Verdict::Pass ? Verdict::FirstDrop : Verdict::Drop);
}

}  // namespace
