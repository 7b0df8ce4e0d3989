// The classic STUN message codec, byte for byte, and its byte buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "runtime/byte_buffer.h"
#include "runtime/strings.h"
#include "stun/stun_message.h"
#include "support/case_name.h"
#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CByteBuffer;
using KivRT::CUnicodeString;
using NQelClient::CStunMessage;
using Bytes = std::vector<Os::BYTE>;
using WString = std::basic_string<Os::WCHAR>;

// An empty buffer has a null pointer and size 0, which makes an empty range, so the result can be
// compared without a special case.
Bytes Contents(const CByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }

// The two ways to fill a buffer fail differently. Allocate(0) drops the old block and returns
// false, while Assign with a null source or a zero length returns false and keeps the contents.
TEST(ByteBuffer, AllocateAssignFree) {
  CByteBuffer b;
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  ASSERT_TRUE(b.Allocate(5));
  EXPECT_EQ(b.GetSize(), 5u);
  EXPECT_NE(b.GetData(), nullptr);
  EXPECT_FALSE(b.Allocate(0));  // the old block is given up first
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  const Os::BYTE bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(b.Assign(bytes, 4));
  EXPECT_EQ(Contents(b), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(b.Assign(nullptr, 4));
  EXPECT_FALSE(b.Assign(bytes, 0));
  EXPECT_EQ(Contents(b), (Bytes{1, 2, 3, 4}));  // refused arguments touch nothing
  // The source lies inside the block being replaced, so the bytes must be copied before that block
  // is freed. From 1 2 3 4, two bytes at offset 1 give 2 3.
  ASSERT_TRUE(b.Assign(b.GetData() + 1, 2));     // from its own block
  EXPECT_EQ(Contents(b), (Bytes{2, 3}));
  b.Free();
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  // Freeing an empty buffer a second time must do no harm.
  b.Free();
}

TEST(ByteBuffer, SwapExchangesBlocks) {
  CByteBuffer a, b;
  const Os::BYTE bytes[] = {9, 8, 7};
  ASSERT_TRUE(a.Assign(bytes, 3));
  a.Swap(b);
  EXPECT_EQ(a.GetSize(), 0u);
  EXPECT_EQ(Contents(b), (Bytes{9, 8, 7}));
  // A swap with itself must keep the block, neither losing nor freeing it.
  b.Swap(b);
  EXPECT_EQ(Contents(b), (Bytes{9, 8, 7}));
}

// Unlike refused arguments, a failed allocation costs the old contents: the three bytes are gone
// and the buffer is empty. Callers can't fall back on the earlier data.
TEST(ByteBuffer, AllocationFailureLeavesItEmpty) {
  CByteBuffer b;
  const Os::BYTE bytes[] = {1, 2, 3};
  ASSERT_TRUE(b.Assign(bytes, 3));
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::MemAlloc, Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(b.Assign(bytes, 2));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_FALSE(b.Allocate(8));
    EXPECT_EQ(b.GetSize(), 0u);
  }
  // Checked after the rule has ended, so the error code must also survive the clean-up in between.
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
}

// ---- datagram building

struct Attribute {
  std::uint16_t type;
  Bytes value;
  // Replaces only the number in the length field; the value bytes stay as given. {0x8001, Bytes(4,
  // 0), 100} declares 100 bytes and supplies four. A negative number means the true size.
  int lengthOverride = -1;  // a value length that lies
};

// Network byte order, high byte first: 54321 is 0xD431 and becomes D4 31. Bits above the lower
// sixteen are dropped, so wider values must be split by the caller.
void Put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<Os::BYTE>(v >> 8));
  b.push_back(static_cast<Os::BYTE>(v));
}

const Os::BYTE kId[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Header with the true attribute length unless told otherwise, then the
// attributes back to back.
Bytes Datagram(std::uint16_t type, const std::vector<Attribute>& attributes, int declared = -1) {
  // The attributes are built first because the header in front of them carries their total length.
  Bytes body;
  for (const Attribute& a : attributes) {
    Put16(body, a.type);
    // Neither the length nor the value is padded to four bytes, so an attribute of odd size is
    // followed directly by the next one.
    Put16(body, a.lengthOverride >= 0 ? static_cast<std::uint32_t>(a.lengthOverride) : static_cast<std::uint32_t>(a.value.size()));
    body.insert(body.end(), a.value.begin(), a.value.end());
  }
  Bytes d;
  Put16(d, type);
  // Datagram(kResponse, {}, 12) thus gives 20 bytes whose header promises 12 more.
  Put16(d, declared >= 0 ? static_cast<std::uint32_t>(declared) : static_cast<std::uint32_t>(body.size()));
  d.insert(d.end(), kId, kId + 16);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The eight-byte address value: a reserved zero, the family, the port and the address, all high
// byte first. The address goes out in two halves because Put16 writes only sixteen bits.
Bytes Address(std::uint8_t family, std::uint16_t port, std::uint32_t ip) {
  Bytes v{0x00, family};
  Put16(v, port);
  Put16(v, ip >> 16);
  Put16(v, ip & 0xFFFF);
  return v;
}

Bytes ErrorValue(std::uint8_t classByte, std::uint8_t number, const std::string& phrase = "") {
  // The vector starts zeroed, which supplies the two reserved bytes. The phrase follows at offset
  // 4 with no terminator added, and NULs inside the string are copied like other bytes.
  Bytes v(4 + phrase.size());
  v[2] = classByte;
  v[3] = number;
  std::copy(phrase.begin(), phrase.end(), v.begin() + 4);
  return v;
}

Attribute Mapped(std::uint16_t port = 54321, std::uint32_t ip = 0xC0000201) { return {0x0001, Address(1, port, ip)}; }
Attribute Error(std::uint8_t classByte, std::uint8_t number, const std::string& phrase = "") {
  return {0x0009, ErrorValue(classByte, number, phrase)};
}

constexpr std::uint16_t kResponse = 0x0101;
constexpr std::uint16_t kError = 0x0111;

// Decodes from a heap block of exactly the datagram's size, so that the
// sanitizers see any read past its end.
struct Decoded {
  int result;
  bool complete;
  bool malformed;
};
Decoded DecodeExact(CStunMessage& m, const Bytes& datagram) {
  const std::size_t n = datagram.size();
  // An empty datagram still gets a one-byte block, so Decode sees a valid pointer with length 0
  // and not a missing argument.
  Os::BYTE* block = new Os::BYTE[n == 0 ? 1 : n];
  if (n != 0) std::memcpy(block, datagram.data(), n);
  // Both flags start as true, so a flag that Decode forgets to write shows up wherever false is
  // expected.
  Decoded d{0, true, true};
  d.result = m.Decode(block, static_cast<std::uint32_t>(n), &d.complete, &d.malformed);
  delete[] block;
  return d;
}

// ---- decoding

struct DecodeCase {
  // With both flags false the datagram is well formed but doesn't answer the request. The two
  // flags must therefore be read together.
  const char* name;
  Bytes datagram;
  bool complete;
  bool malformed;
  std::uint16_t errorCode = 0;
};

class StunDecode : public ::testing::TestWithParam<DecodeCase> {};

// Decode returns 1 even for a malformed datagram, since its result only says whether the call
// could be made. The verdict on the bytes is in the flags.
TEST_P(StunDecode, Flags) {
  const DecodeCase& c = GetParam();
  CStunMessage m;
  const Decoded d = DecodeExact(m, c.datagram);
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.complete, c.complete);
  EXPECT_EQ(d.malformed, c.malformed);
  // The error code is compared only for well-formed input. Responses leave it at the default 0.
  if (!c.malformed) {
    EXPECT_EQ(m.GetErrorCode(), c.errorCode);
  }
}

// Cuts the bytes but not the length in the header, so the two disagree unless the cut reaches into
// the header itself.
Bytes Truncated(Bytes d, std::size_t n) {
  d.resize(n);
  return d;
}
// The surplus byte isn't counted in the header, so this tests that the declared length must match
// exactly and not merely fit.
Bytes WithTrailing(Bytes d) {
  d.push_back(0);
  return d;
}

const Bytes kClassic = Datagram(kResponse, {Mapped(), {0x0004, Address(1, 3478, 0xCB007101)}, {0x0005, Address(1, 3479, 0xCB007102)}});

// The declared length has to equal what follows the 20-byte header, so one byte more or less is
// malformed. Types other than the two responses are malformed as well, even a valid request. A
// response that lacks its address or error code is only incomplete.
INSTANTIATE_TEST_SUITE_P(
    Header, StunDecode,
    ::testing::Values(DecodeCase{"Empty", Bytes{}, false, true},
                      DecodeCase{"Nineteen", Truncated(Datagram(kResponse, {}), 19), false, true},
                      DecodeCase{"DeclaredLonger", Datagram(kResponse, {}, 12), false, true},
                      DecodeCase{"DeclaredShorter", Datagram(kResponse, {Mapped()}, 8), false, true},
                      DecodeCase{"TrailingByte", WithTrailing(Datagram(kResponse, {})), false, true},
                      DecodeCase{"CutAttribute", Truncated(kClassic, 55), false, true},
                      DecodeCase{"BindingRequest", Datagram(0x0001, {}), false, true},
                      DecodeCase{"OtherType", Datagram(0x0102, {Mapped()}), false, true},
                      DecodeCase{"ResponseWithoutAttributes", Datagram(kResponse, {}), false, false},
                      DecodeCase{"ErrorWithoutErrorCode", Datagram(kError, {}), false, false},
                      DecodeCase{"Classic", kClassic, true, false}),
    TestSupport::CaseName());

// A repeated address is malformed, but a second error code replaces the first, hence 500. An
// unknown type up to 0x7FFF ends the walk and leaves the message incomplete; from 0x8000 on it is
// skipped. In OddLengthsBackToBack the three-byte value puts the next header at offset 7 of the
// attributes, so a decoder that rounds up to four loses its place. ValueLengthOneTooLong claims
// five bytes where four are left.
INSTANTIATE_TEST_SUITE_P(
    Attributes, StunDecode,
    ::testing::Values(
        DecodeCase{"MappedInError", Datagram(kError, {Error(4, 0), Mapped()}), false, true},
        DecodeCase{"ErrorCodeInResponse", Datagram(kResponse, {Mapped(), Error(4, 0)}), false, true},
        DecodeCase{"TwoMapped", Datagram(kResponse, {Mapped(), Mapped()}), false, true},
        DecodeCase{"TwoSource", Datagram(kResponse, {Mapped(), {0x0004, Address(1, 1, 1)}, {0x0004, Address(1, 1, 1)}}), false, true},
        DecodeCase{"TwoErrorCodes", Datagram(kError, {Error(4, 0, "Bad Request"), Error(5, 0)}), true, false, 500},
        DecodeCase{"AddressLength12", Datagram(kResponse, {{0x0001, Bytes(12, 1)}}), false, true},
        DecodeCase{"AddressFamily2", Datagram(kResponse, {{0x0001, Address(2, 1, 1)}}), false, true},
        DecodeCase{"AddressEmpty", Datagram(kResponse, {{0x0001, {}}}), false, true},
        DecodeCase{"ReservedByteIgnored", Datagram(kResponse, {{0x0001, Bytes{0xFF, 1, 0, 1, 1, 2, 3, 4}}}), true, false},
        DecodeCase{"OddLengthsBackToBack", Datagram(kResponse, {{0x8001, Bytes{1, 2, 3}}, {0x0006, Bytes{5}}, Mapped()}), true, false},
        DecodeCase{"ZeroLengthSkipped", Datagram(kResponse, {{0x8022, {}}, {0x0003, {}}, Mapped(), {0x000B, {}}}), true, false},
        DecodeCase{"SkippedKnownTypes", Datagram(kResponse, {{0x0002, Bytes(8, 0xEE)}, {0x0003, Bytes(4, 0xEE)}, {0x0006, Bytes(5, 0xEE)},
                                                             {0x0007, Bytes(3, 0xEE)}, {0x0008, Bytes(20, 0xEE)}, {0x000A, Bytes(2, 0xEE)},
                                                             {0x000B, Bytes(8, 0xEE)}, Mapped()}), true, false},
        DecodeCase{"RequiredUnknownStops", Datagram(kResponse, {Mapped(), {0x000C, Bytes(4, 0)}}), false, false},
        DecodeCase{"RequiredUnknown7FFF", Datagram(kResponse, {Mapped(), {0x7FFF, {}}}), false, false},
        DecodeCase{"RequiredUnknownZero", Datagram(kResponse, {Mapped(), {0x0000, {}}}), false, false},
        // Nothing after the stop is examined, not even a lying length.
        DecodeCase{"NothingExaminedAfterStop", Datagram(kResponse, {{0x0020, {}}, {0x0001, Bytes(3, 0)}}), false, false},
        DecodeCase{"OptionalUnknownSkipped", Datagram(kResponse, {{0x8000, Bytes(4, 0)}, Mapped(), {0xFFFF, Bytes(7, 0)}}), true, false},
        DecodeCase{"HeaderRunsPastEnd", Datagram(kResponse, {Mapped(), {0x8001, Bytes{}}}, 12 + 2) , false, true},
        DecodeCase{"LyingValueLength", Datagram(kResponse, {{0x8001, Bytes(4, 0), 100}}), false, true},
        DecodeCase{"ValueLengthOneTooLong", Datagram(kResponse, {Mapped(), {0x8001, Bytes(4, 0), 5}}), false, true},
        DecodeCase{"MaximalValueLength", Datagram(kResponse, {{0x8001, Bytes(4, 0), 0xFFFF}}), false, true}),
    TestSupport::CaseName());

// Only the low three bits of the class byte count: 0x0C gives 4 and 0xFE gives 6, so the latter
// with number 99 reads 699. Byte 8 gives class 0, which is refused like 7, and so is a number of
// 100. The phrase must be valid UTF-8 to its last byte: an overlong form, a sequence cut short or
// a bad byte after plain ASCII makes the whole message malformed.
INSTANTIATE_TEST_SUITE_P(
    ErrorCode, StunDecode,
    ::testing::Values(DecodeCase{"Class4Number0", Datagram(kError, {Error(4, 0, "Bad Request!")}), true, false, 400},
                      DecodeCase{"ClassByte0C", Datagram(kError, {Error(0x0C, 0)}), true, false, 400},
                      DecodeCase{"UpperBitsIgnored", Datagram(kError, {Error(0xFE, 99)}), true, false, 699},
                      DecodeCase{"Code420", Datagram(kError, {Error(4, 20), {0x000A, Bytes{0, 0x0C, 0, 0x0C}}}), true, false, 420},
                      DecodeCase{"Class0", Datagram(kError, {Error(0, 1)}), false, true},
                      DecodeCase{"Class7", Datagram(kError, {Error(7, 1)}), false, true},
                      DecodeCase{"Class8Is0", Datagram(kError, {Error(8, 1)}), false, true},
                      DecodeCase{"Number100", Datagram(kError, {Error(4, 100)}), false, true},
                      DecodeCase{"Length3", Datagram(kError, {{0x0009, Bytes{0, 0, 4}}}), false, true},
                      DecodeCase{"Empty", Datagram(kError, {{0x0009, {}}}), false, true},
                      DecodeCase{"InvalidUtf8", Datagram(kError, {Error(4, 0, "Bad \xC3(")}), false, true},
                      DecodeCase{"Overlong", Datagram(kError, {Error(4, 0, "\xC0\xAF")}), false, true},
                      DecodeCase{"CutSequence", Datagram(kError, {Error(4, 0, "abc\xE2\x82")}), false, true},
                      DecodeCase{"InvalidAfterAsciiWord", Datagram(kError, {Error(4, 0, "Not Found \xFF")}), false, true}),
    TestSupport::CaseName());

TEST(StunDecode, ClassicResponseFillsAddresses) {
  CStunMessage m;
  // Twenty header bytes and three attributes of twelve each, four for the attribute header and
  // eight for the value. Other tests pass 56 as a literal and depend on this.
  ASSERT_EQ(kClassic.size(), 56u);
  const Decoded d = DecodeExact(m, kClassic);
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(m.GetType(), 0x0101u);
  EXPECT_EQ(std::memcmp(m.GetTransactionId(), kId, 16), 0);
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  ASSERT_TRUE(m.GetMappedAddress(&ip, &port));
  EXPECT_EQ(ip, 0xC0000201u);
  EXPECT_EQ(port, 54321);
  EXPECT_TRUE(m.GetMapped().m_present);
  // The three addresses have different values, so one stored in the wrong place would be noticed.
  EXPECT_EQ(m.GetSource().m_address, 0xCB007101u);
  EXPECT_EQ(m.GetSource().m_port, 3478);
  EXPECT_EQ(m.GetChanged().m_address, 0xCB007102u);
  EXPECT_EQ(m.GetChanged().m_port, 3479);
}

// The address is decoded before the unknown required attribute ends the walk. Callers must go by
// the complete flag, because m_present alone would let them accept this message.
TEST(StunDecode, StopAfterMappedStaysIncomplete) {
  CStunMessage m;
  const Decoded d = DecodeExact(m, Datagram(kResponse, {Mapped(), {0x000C, {}}}));
  EXPECT_FALSE(d.complete);
  EXPECT_FALSE(d.malformed);
  EXPECT_TRUE(m.GetMapped().m_present);  // kept, but not an answer
}

struct PhraseCase {
  const char* name;
  // A std::string, not a C string, since some phrases contain NULs that have to reach the
  // datagram.
  std::string bytes;
  WString stored;  // every unit, NULs included
  WString read;    // what GetReasonPhrase gives
};

class StunPhrase : public ::testing::TestWithParam<PhraseCase> {};

// The phrase is checked twice: as stored, with every unit kept, and as GetReasonPhrase returns it,
// ending at the first NUL.
TEST_P(StunPhrase, Decoded) {
  const PhraseCase& c = GetParam();
  CStunMessage m;
  const Decoded d = DecodeExact(m, Datagram(kError, {Error(4, 4, c.bytes)}));
  ASSERT_TRUE(d.complete);
  ASSERT_FALSE(d.malformed);
  const CUnicodeString& phrase = m.GetPhrase();
  // Without a phrase the stored string has no buffer at all, yet GetReasonPhrase below must still
  // give an empty text that isn't null.
  if (c.bytes.empty()) {
    EXPECT_TRUE(phrase.IsNull());
  } else {
    // GetSize counts bytes and includes the terminator, so the eleven characters of "Bad Request"
    // give (11 + 1) * 2 = 24.
    ASSERT_EQ(phrase.GetSize(), (c.stored.size() + 1) * 2);
    EXPECT_EQ(WString(phrase.GetBuffer(), c.stored.size()), c.stored);
  }
  CUnicodeString out;
  // Filled beforehand so that a call which succeeds without writing its output is caught, above
  // all when there is no phrase.
  ASSERT_TRUE(out.Assign(KIV_WIDE("previous")));
  ASSERT_TRUE(m.GetReasonPhrase(&out));
  EXPECT_FALSE(out.IsNull());
  EXPECT_EQ(WString(out.GetString()), c.read);
  // The size must match the shortened text. "Not Found" with three NULs is stored in 26 bytes but
  // read back in 20.
  EXPECT_EQ(out.GetSize(), (c.read.size() + 1) * 2);
}

// The explicit counts keep NULs that a plain literal would end at. Trailing spaces are part of the
// text and stay, while a leading NUL makes it read as empty. In the Utf8 case the last four bytes
// become a surrogate pair, so 13 bytes turn into 10 units.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunPhrase,
    ::testing::Values(PhraseCase{"None", "", WString(), WString()},
                      PhraseCase{"Eleven", "Bad Request", WString(KIV_WIDE("Bad Request")), WString(KIV_WIDE("Bad Request"))},
                      PhraseCase{"PaddedWithNul", std::string("Not Found\0\0\0", 12), WString(KIV_WIDE("Not Found\0\0\0"), 12), WString(KIV_WIDE("Not Found"))},
                      PhraseCase{"PaddedWithSpaces", "Stale   ", WString(KIV_WIDE("Stale   ")), WString(KIV_WIDE("Stale   "))},
                      PhraseCase{"NulFirst", std::string("\0abc", 4), WString(KIV_WIDE("\0abc"), 4), WString()},
                      PhraseCase{"AsciiEdges", std::string("\x01\x7F ~\0", 5), WString(KIV_WIDE("\x01\x7F ~\0"), 5), WString(KIV_WIDE("\x01\x7F ~"))},
                      // Past the first eight bytes, so a word-wise check must still see it.
                      PhraseCase{"Utf8AfterAsciiWord", "Not Found \xC3\xBC", WString(KIV_WIDE("Not Found \u00FC")), WString(KIV_WIDE("Not Found \u00FC"))},
                      PhraseCase{"Utf8", "Fehler \xC3\xBC\xF0\x9F\x98\x80", WString(KIV_WIDE("Fehler \u00FC\U0001F600")), WString(KIV_WIDE("Fehler \u00FC\U0001F600"))}),
    TestSupport::CaseName());

// The second error code has no phrase, and the first one's text must go with its number. Otherwise
// 503 would be shown with the words for 401.
TEST(StunDecode, SecondErrorCodeReplacesFirst) {
  CStunMessage m;
  const Decoded d = DecodeExact(m, Datagram(kError, {Error(4, 1, "First"), Error(5, 3)}));
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(m.GetErrorCode(), 503);
  EXPECT_TRUE(m.GetPhrase().IsNull());
}

// A missing argument is the one thing here that makes Decode return 0. The record is emptied
// before the arguments are checked, so a failed call never leaves the previous answer in place.
TEST(StunDecode, MissingArgumentsAndReset) {
  CStunMessage m;
  bool complete = true, malformed = false;
  ASSERT_EQ(DecodeExact(m, kClassic).complete, true);
  EXPECT_EQ(m.Decode(nullptr, 56, &complete, &malformed), 0);
  EXPECT_EQ(m.GetType(), 0u);  // reset even then
  EXPECT_FALSE(m.GetMapped().m_present);
  EXPECT_EQ(m.Decode(kClassic.data(), 56, nullptr, &malformed), 0);
  EXPECT_EQ(m.Decode(kClassic.data(), 56, &complete, nullptr), 0);
  // Fills the error code and phrase so that the malformed ten bytes after it have something to
  // clear.
  ASSERT_EQ(DecodeExact(m, Datagram(kError, {Error(4, 0, "Bad Request!")})).complete, true);
  ASSERT_EQ(DecodeExact(m, Bytes(10, 0)).malformed, true);
  EXPECT_EQ(m.GetErrorCode(), 0);
  EXPECT_TRUE(m.GetPhrase().IsNull());
}

// Deterministic junk of every length up to the datagram size, raw and with a
// header that tells the truth, so the attribute walk gets the junk too.
TEST(StunDecode, JunkNeverReadsOutside) {
  // A fixed seed makes every run use the same bytes, so a failure can be repeated. The output
  // comes from bits 16 to 23, because the low bits of such a generator repeat after a short
  // period.
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<Os::BYTE>(seed >> 16);
  };
  CStunMessage m;
  // Steps of seven give odd and even lengths and many that aren't a multiple of four. The reads
  // themselves are watched by the sanitizers, through the exact block in DecodeExact.
  for (std::uint32_t length = 0; length <= 2048; length += 7) {
    Bytes d(length);
    for (auto& b : d) b = next();
    Decoded r = DecodeExact(m, d);
    EXPECT_EQ(r.result, 1);
    // Below 20 bytes there is no whole header to correct. From there on the type and length are
    // made valid, or most junk would be turned away before the attributes are looked at. Odd
    // lengths become responses, even ones error responses.
    if (length >= 20) {
      d[0] = 0x01;
      d[1] = (length & 1) ? 0x01 : 0x11;
      d[2] = static_cast<Os::BYTE>((length - 20) >> 8);
      d[3] = static_cast<Os::BYTE>(length - 20);
      r = DecodeExact(m, d);
      EXPECT_EQ(r.result, 1);
      // No input may be both complete and malformed, whatever the junk turns out to be.
      EXPECT_FALSE(r.complete && r.malformed);
    }
  }
  const Bytes full(2048, 0xFF);
  EXPECT_TRUE(DecodeExact(m, full).malformed);
}

struct DecodeFailureCase {
  const char* name;
  Hook call;
  // The number of calls let through before the one that fails.
  unsigned skip;
  const char* phrase;  // ASCII is widened in place, other text goes through the converter
};

class StunDecodeFailure : public ::testing::TestWithParam<DecodeFailureCase> {};

// If the phrase can't be converted or stored, the message counts as malformed, although its bytes
// are valid. Decode still returns 1, so callers can't tell a lack of memory from bad input by the
// result.
TEST_P(StunDecodeFailure, PhraseFailureIsMalformed) {
  const DecodeFailureCase& c = GetParam();
  CStunMessage m;
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(c.call, Os::ERROR_NOT_ENOUGH_MEMORY, 0, c.skip, 1));
  const Decoded d = DecodeExact(m, Datagram(kError, {Error(4, 0, c.phrase)}));
  // Shows that the chosen call was reached and failed once, so the malformed flag doesn't come
  // from some other check.
  EXPECT_EQ(rule.Injections(), 1u);
  EXPECT_EQ(d.result, 1);
  EXPECT_FALSE(d.complete);
  EXPECT_TRUE(d.malformed);
  EXPECT_TRUE(m.GetPhrase().IsNull());
}

// Text beyond ASCII takes two conversion calls, one to measure and one to convert, so skip 0 and
// skip 1 hit one each. The plain phrase covers the path that needs storage but no converter.
INSTANTIATE_TEST_SUITE_P(Cases, StunDecodeFailure,
                         ::testing::Values(DecodeFailureCase{"Measure", Hook::MultiByteToWideChar, 0, "Bad R\xC3\xA9quest"},
                                           DecodeFailureCase{"Convert", Hook::MultiByteToWideChar, 1, "Bad R\xC3\xA9quest"},
                                           DecodeFailureCase{"Allocate", Hook::MemRealloc, 0, "Bad R\xC3\xA9quest"},
                                           DecodeFailureCase{"AllocateAscii", Hook::MemRealloc, 0, "Bad Request!"}),
                         TestSupport::CaseName());

// ---- encoding

CStunMessage& WithId(CStunMessage& m, std::uint32_t type) {
  // Sets the same header fields that Datagram writes, so an encoded message can be compared with
  // Datagram(type, ...) byte for byte.
  m.SetType(type);
  m.SetTransactionId(kId);
  return m;
}

Bytes Encoded(const CStunMessage& m, int* result) {
  // A new buffer for each call, so an empty result means that Encode itself left nothing in it.
  CByteBuffer out;
  *result = m.Encode(&out);
  return Contents(out);
}

TEST(StunEncode, BindingRequestIsTheHeader) {
  CStunMessage m;
  WithId(m, 0x0001);
  m.SetMapped(1, 2);  // not written for a request
  int r = 0;
  EXPECT_EQ(Encoded(m, &r), Datagram(0x0001, {}));
  EXPECT_EQ(r, 1);
}

// A response always has all three addresses: one that was never set is written as zeros with
// family 1, not left out. The size is therefore 20 + 3 * 12 = 56 in either case.
TEST(StunEncode, BindingResponseHasThreeAddresses) {
  CStunMessage m;
  WithId(m, 0x0101);
  m.SetMapped(0xC0000201, 54321);
  m.SetChanged(0xCB007102, 3479);  // source stays absent: 0.0.0.0 port 0
  int r = 0;
  const Bytes out = Encoded(m, &r);
  ASSERT_EQ(r, 1);
  ASSERT_EQ(out.size(), 56u);
  EXPECT_EQ(out, Datagram(0x0101, {Mapped(), {0x0004, Address(1, 0, 0)}, {0x0005, Address(1, 3479, 0xCB007102)}}));
}

struct ErrorEncodeCase {
  const char* name;
  std::uint8_t classByte;
  std::uint8_t number;
  const Os::WCHAR* phrase;  // null: no phrase storage
  std::vector<std::uint16_t> unknown;
  bool ok;
  // Compared only if ok is true; a refused record must leave the output empty.
  Bytes expected;
};

class StunEncodeError : public ::testing::TestWithParam<ErrorEncodeCase> {};

TEST_P(StunEncodeError, Bytes) {
  const ErrorEncodeCase& c = GetParam();
  CStunMessage m;
  WithId(m, 0x0111);
  // The class byte is set raw, not through SetErrorCode, so a value such as 0x0C reaches the
  // encoder unchanged.
  m.SetError(c.classByte, c.number);
  ASSERT_TRUE(m.SetReasonPhrase(c.phrase));
  // An empty vector may hand over a null pointer with count 0, and the setter has to accept that.
  ASSERT_TRUE(m.SetUnknownAttributes(c.unknown.data(), static_cast<std::uint32_t>(c.unknown.size())));
  int r = 0;
  const Bytes out = Encoded(m, &r);
  EXPECT_EQ(r != 0, c.ok);
  if (c.ok) {
    EXPECT_EQ(out, c.expected);
  } else {
    EXPECT_TRUE(out.empty());
  }
}

// Built with a count because a string made from the literal "\0" would be empty.
const std::string kNul(1, '\0');

// The phrase is written as UTF-8 with a NUL, and the sum must be a multiple of four or Encode
// refuses. "Bad Request" gives 11 + 1 = 12 and passes, one letter more gives 13 and fails. Bytes
// count, not characters: three two-byte letters give 7, while one of them and an "a" give 4. A
// null phrase differs from an empty one, whose lone NUL is refused. Code 420 needs a list of
// unknown types, and an odd list repeats its last entry: three types become four. Other codes
// ignore the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, StunEncodeError,
    ::testing::Values(
        ErrorEncodeCase{"ElevenCharacters", 4, 0, KIV_WIDE("Bad Request"), {}, true, Datagram(kError, {Error(4, 0, "Bad Request" + kNul)})},
        ErrorEncodeCase{"TwelveCharacters", 4, 0, KIV_WIDE("Bad Requests"), {}, false, {}},
        ErrorEncodeCase{"EmptyText", 4, 0, KIV_WIDE(""), {}, false, {}},
        ErrorEncodeCase{"ThreeCharacters", 5, 0, KIV_WIDE("Oops"), {}, false, {}},
        ErrorEncodeCase{"Utf8Counts", 6, 0, KIV_WIDE("\u00FC\u00FC\u00FC"), {}, false, {}},
        ErrorEncodeCase{"Utf8Fits", 6, 0, KIV_WIDE("\u00FCa"), {}, true, Datagram(kError, {Error(6, 0, "\xC3\xBC" "a" + kNul)})},
        ErrorEncodeCase{"NoPhrase", 5, 0, nullptr, {}, true, Datagram(kError, {Error(5, 0)})},
        ErrorEncodeCase{"ClassByteUnmasked", 0x0C, 0, nullptr, {}, true, Datagram(kError, {Error(0x0C, 0)})},
        ErrorEncodeCase{"Unknown420Three", 4, 20, nullptr, {0x0010, 0x0020, 0x8030}, true,
                        Datagram(kError, {Error(4, 20), {0x000A, Bytes{0x00, 0x10, 0x00, 0x20, 0x80, 0x30, 0x80, 0x30}}})},
        ErrorEncodeCase{"Unknown420Two", 4, 20, KIV_WIDE("Unknown Attribute!!"), {0x0010, 0x0020}, true,
                        Datagram(kError, {Error(4, 20, "Unknown Attribute!!" + kNul), {0x000A, Bytes{0x00, 0x10, 0x00, 0x20}}})},
        ErrorEncodeCase{"Unknown420Empty", 4, 20, nullptr, {}, false, {}},
        ErrorEncodeCase{"ListIgnoredOtherwise", 4, 21, nullptr, {0x0010}, true, Datagram(kError, {Error(4, 21)})}),
    TestSupport::CaseName());

TEST(StunEncode, PhraseCapacity) {
  CStunMessage m;
  WithId(m, 0x0111);
  m.SetError(5, 0);
  // 2028 attribute bytes: 8 for the headers, 2020 for the phrase and its NUL.
  WString longest(2019, Os::WCHAR('x'));
  ASSERT_TRUE(m.SetReasonPhrase(longest.c_str()));
  int r = 0;
  EXPECT_EQ(Encoded(m, &r).size(), 2048u);
  EXPECT_EQ(r, 1);
  // With its NUL this is 2024 bytes, again a multiple of four, so only the size limit can refuse
  // it: the datagram would have 2052 bytes.
  WString tooLong(2023, Os::WCHAR('x'));
  ASSERT_TRUE(m.SetReasonPhrase(tooLong.c_str()));
  EXPECT_TRUE(Encoded(m, &r).empty());
  EXPECT_EQ(r, 0);
}

// The refused types lie close to the valid ones; 0x1101, for one, differs from a response in a
// single bit. The encoder must therefore compare the whole type and not just some of its bits.
TEST(StunEncode, RefusedRecords) {
  for (std::uint32_t type : {0x0000u, 0x0002u, 0x0100u, 0x0110u, 0x1101u}) {
    CStunMessage m;
    WithId(m, type);
    int r = 1;
    EXPECT_TRUE(Encoded(m, &r).empty()) << type;
    EXPECT_EQ(r, 0) << type;
  }
  CStunMessage m;
  WithId(m, 0x0001);
  // The record is a valid request, which leaves the missing output as the only reason to fail.
  EXPECT_EQ(m.Encode(nullptr), 0);
}

struct EncodeFailureCase {
  const char* name;
  Hook call;
};

class StunEncodeFailure : public ::testing::TestWithParam<EncodeFailureCase> {};

TEST_P(StunEncodeFailure, FailsCleanly) {
  CStunMessage m;
  WithId(m, 0x0111);
  m.SetError(4, 0);
  ASSERT_TRUE(m.SetReasonPhrase(KIV_WIDE("Bad Request")));
  CByteBuffer out;
  // Set up only after the phrase is stored, so the one injected failure falls in Encode and not in
  // the preparation.
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(GetParam().call, Os::ERROR_NOT_ENOUGH_MEMORY, 0, 0, 1));
  EXPECT_EQ(m.Encode(&out), 0);
  EXPECT_EQ(rule.Injections(), 1u);
  // Whichever step fails, the caller's buffer must be empty and not hold half a message.
  EXPECT_EQ(out.GetSize(), 0u);
  EXPECT_EQ(out.GetData(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, StunEncodeFailure,
                         ::testing::Values(EncodeFailureCase{"Allocation", Hook::MemAlloc},
                                           EncodeFailureCase{"Conversion", Hook::WideCharToMultiByte}),
                         TestSupport::CaseName());

// The phrase has eleven characters, so with its NUL it fills twelve bytes and can be encoded. The
// decoder stores that NUL as part of the phrase, and GetReasonPhrase cuts it off, which makes the
// text equal again.
TEST(StunEncode, RoundTrip) {
  CStunMessage m;
  WithId(m, 0x0111);
  m.SetError(4, 31);
  ASSERT_TRUE(m.SetReasonPhrase(KIV_WIDE("Integrity!!")));
  CByteBuffer out;
  ASSERT_TRUE(m.Encode(&out));
  CStunMessage back;
  const Decoded d = DecodeExact(back, Contents(out));
  ASSERT_TRUE(d.complete);
  EXPECT_EQ(back.GetErrorCode(), 431);
  CUnicodeString phrase;
  ASSERT_TRUE(back.GetReasonPhrase(&phrase));
  EXPECT_EQ(WString(phrase.GetString()), WString(KIV_WIDE("Integrity!!")));
}

// ---- the record

TEST(StunMessage, ErrorCodeSplitsIntoClassAndNumber) {
  // The code is split by hundreds, 420 into 4 and 20, and put together again by GetErrorCode. 699
  // tests the highest number, 99.
  const struct {
    std::uint16_t code;
    std::uint8_t errorClass;
    std::uint8_t number;
  } cases[] = {{100, 1, 0}, {420, 4, 20}, {699, 6, 99}};
  for (const auto& c : cases) {
    CStunMessage m;
    m.SetErrorCode(c.code);
    EXPECT_EQ(m.GetErrorClass(), c.errorClass) << c.code;
    EXPECT_EQ(m.GetErrorNumber(), c.number) << c.code;
    EXPECT_EQ(m.GetErrorCode(), c.code);
  }
}

TEST(StunMessage, SwapMovesEveryField) {
  CStunMessage a, b;
  ASSERT_TRUE(DecodeExact(a, Datagram(kError, {Error(4, 20, "Unknown Attr")})).complete);
  // A decoded message doesn't fill this list, so it is set by hand; a swap that forgot it would
  // otherwise go unnoticed.
  const std::uint16_t unknown[] = {0x0030};
  ASSERT_TRUE(a.SetUnknownAttributes(unknown, 1));
  EXPECT_EQ(a.Swap(nullptr), 0);
  // Swapping a record with itself succeeds and must keep its contents, while a null partner is
  // refused.
  ASSERT_EQ(a.Swap(&a), 1);
  EXPECT_EQ(a.GetErrorCode(), 420);
  ASSERT_EQ(b.Swap(&a), 1);
  // Swap exchanges and doesn't copy: b was new, so a must now look like a new record in every
  // field.
  EXPECT_EQ(a.GetType(), 0u);
  EXPECT_EQ(a.GetErrorCode(), 0);
  EXPECT_TRUE(a.GetPhrase().IsNull());
  EXPECT_EQ(a.GetUnknownAttributeCount(), 0u);
  EXPECT_EQ(b.GetType(), 0x0111u);
  EXPECT_EQ(std::memcmp(b.GetTransactionId(), kId, 16), 0);
  EXPECT_EQ(b.GetErrorCode(), 420);
  EXPECT_EQ(WString(b.GetPhrase().GetString()), WString(KIV_WIDE("Unknown Attr")));
  EXPECT_EQ(b.GetUnknownAttributeCount(), 1u);
  // Now both records hold data, and of different kinds. The second swap has to carry the addresses
  // one way and the list of unknown types the other.
  ASSERT_TRUE(DecodeExact(a, kClassic).complete);
  ASSERT_EQ(b.Swap(&a), 1);
  EXPECT_TRUE(b.GetMapped().m_present);
  EXPECT_EQ(b.GetSource().m_port, 3478);
  EXPECT_EQ(a.GetUnknownAttributeCount(), 1u);
}

TEST(StunMessage, OutputsAreChecked) {
  CStunMessage m;
  // Both start at 1, so the zeros expected below prove that the call wrote them.
  std::uint32_t ip = 1;
  std::uint16_t port = 1;
  Os::SetLastError(0);
  EXPECT_EQ(m.GetMappedAddress(nullptr, &port), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(m.GetMappedAddress(&ip, nullptr), 0);
  ASSERT_EQ(m.GetMappedAddress(&ip, &port), 1);  // flag not consulted
  EXPECT_EQ(ip, 0u);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(m.GetReasonPhrase(nullptr), 0);
  // Cleared so that the earlier ERROR_INVALID_PARAMETER can't be mistaken for the result of this
  // call. A missing transaction identifier is reported with a different code from a missing
  // output.
  Os::SetLastError(0);
  EXPECT_EQ(m.SetTransactionId(nullptr), 0);
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_INTERNAL_ERROR);
  CUnicodeString phrase;
  ASSERT_EQ(m.GetReasonPhrase(&phrase), 1);
  EXPECT_EQ(phrase.GetSize(), 2u);  // the empty text, not a string without buffer
}

// What is needed depends on the type: a mapped address for a response, an error code for an error
// response. The address set for the first doesn't help the second, so changing the type can make a
// complete record incomplete.
TEST(StunMessage, CompletenessRule) {
  CStunMessage m;
  EXPECT_TRUE(m.IsComplete());  // no type: nothing missing
  m.SetType(0x0101);
  EXPECT_FALSE(m.IsComplete());
  // Address 0 and port 0 are enough, since the rule asks whether the address was set and not what
  // it is.
  m.SetMapped(0, 0);
  EXPECT_TRUE(m.IsComplete());
  m.SetType(0x0111);
  EXPECT_FALSE(m.IsComplete());
  // Class 0 would be malformed in a received datagram but counts here, as completeness doesn't
  // check the range.
  m.SetError(0, 1);
  EXPECT_TRUE(m.IsComplete());
  m.Reset();
  EXPECT_EQ(m.GetType(), 0u);
  EXPECT_FALSE(m.GetMapped().m_present);
  EXPECT_EQ(m.GetErrorCode(), 0);
}

}  // namespace
