// Nanoseconds per decode of the two answers the client meets, and per encode
// of the request it sends. Printed, not judged.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "runtime/byte_buffer.h"
#include "stun/stun_message.h"

namespace {

using NQelClient::CStunMessage;

const std::uint8_t kId[16] = {0x51, 0x1e, 0x7a, 0x02, 0xc3, 0x9d, 0x44, 0x10,
                              0x8b, 0x26, 0xf0, 0x5e, 0x71, 0x3a, 0xd9, 0x08};

// Binding Response: MAPPED-ADDRESS 192.0.2.1:54321, SOURCE-ADDRESS
// 198.51.100.1:3478, CHANGED-ADDRESS 203.0.113.1:3479.
const std::uint8_t kResponse[56] = {
    0x01, 0x01, 0x00, 0x24, 0x51, 0x1e, 0x7a, 0x02, 0xc3, 0x9d, 0x44, 0x10, 0x8b, 0x26,
    0xf0, 0x5e, 0x71, 0x3a, 0xd9, 0x08, 0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0xd4, 0x31,
    0xc0, 0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x96, 0xc6, 0x33,
    0x64, 0x01, 0x00, 0x05, 0x00, 0x08, 0x00, 0x01, 0x0d, 0x97, 0xcb, 0x00, 0x71, 0x01};

// Binding Error Response: 400 "Bad Request" with its NUL.
const std::uint8_t kError[40] = {
    0x01, 0x11, 0x00, 0x14, 0x51, 0x1e, 0x7a, 0x02, 0xc3, 0x9d, 0x44, 0x10, 0x8b, 0x26,
    0xf0, 0x5e, 0x71, 0x3a, 0xd9, 0x08, 0x00, 0x09, 0x00, 0x10, 0x00, 0x00, 0x04, 0x00,
    'B',  'a',  'd',  ' ',  'R',  'e',  'q',  'u',  'e',  's',  't',  0x00};

void DecodeBindingResponse(benchmark::State& state) {
  CStunMessage message;
  bool complete = false, malformed = true;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.Decode(kResponse, sizeof kResponse, &complete, &malformed));
    benchmark::DoNotOptimize(message.GetMappedAddress(&address, &port));
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(port);
  }
  if (!complete || address != 0xC0000201u || port != 54321) state.SkipWithError("not the expected answer");
}
BENCHMARK(DecodeBindingResponse);

void DecodeErrorResponse(benchmark::State& state) {
  CStunMessage message;
  bool complete = false, malformed = true;
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.Decode(kError, sizeof kError, &complete, &malformed));
    benchmark::DoNotOptimize(message.GetPhrase().GetBuffer());
  }
  if (!complete || message.GetErrorCode() != 400 || message.GetPhrase().GetLength() != 11) {
    state.SkipWithError("not the expected answer");
  }
}
BENCHMARK(DecodeErrorResponse);

void EncodeBindingRequest(benchmark::State& state) {
  CStunMessage request;
  request.SetType(NQelClient::StunWire::kBindingRequest);
  request.SetTransactionId(kId);
  KivRT::CByteBuffer datagram;
  for (auto _ : state) {
    benchmark::DoNotOptimize(request.Encode(&datagram));
    benchmark::DoNotOptimize(datagram.GetData());
  }
  if (datagram.GetSize() != 20) state.SkipWithError("request is not 20 bytes");
}
BENCHMARK(EncodeBindingRequest);

}  // namespace
