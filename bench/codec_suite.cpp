// Codec figures side by side: our decoder and encoder beside libnice's STUN
// parser on the same bytes, in one process.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "nice_codec.h"
#include "sample_messages.h"
#include "suite_main.h"

#include "stun/stun_message.h"

namespace Suite {
namespace {

using NQelClient::CStunMessage;

void OursDecodeResponse(benchmark::State& state) {
  CStunMessage message;
  bool complete = false, malformed = true;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.Decode(kBindingResponse, sizeof kBindingResponse, &complete, &malformed));
    benchmark::DoNotOptimize(message.GetMappedAddress(&address, &port));
    benchmark::DoNotOptimize(address);
    benchmark::DoNotOptimize(port);
  }
  if (!complete || address != kMappedAddress || port != kMappedPort) state.SkipWithError("wrong mapped address");
}

void OursDecodeError(benchmark::State& state) {
  CStunMessage message;
  bool complete = false, malformed = true;
  int code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        message.Decode(kBindingErrorResponse, sizeof kBindingErrorResponse, &complete, &malformed));
    code = message.GetErrorCode();
    benchmark::DoNotOptimize(code);
  }
  if (!complete || code != kErrorCode) state.SkipWithError("wrong error code");
}

// The record is built once, as a request builds it once and encodes it once;
// the output block is freed each time, as the request frees it.
void OursEncodeRequest(benchmark::State& state) {
  CStunMessage request;
  request.SetType(NQelClient::StunWire::kBindingRequest);
  request.SetTransactionId(kTransactionId);
  std::uint32_t size = 0;
  for (auto _ : state) {
    KivRT::CByteBuffer out;
    benchmark::DoNotOptimize(request.Encode(&out));
    size = out.GetSize();
    benchmark::DoNotOptimize(out.GetData());
  }
  if (size != 20) state.SkipWithError("request is not 20 bytes");
}

// What the encoder's one heap block for its output costs by itself.
void HeapBlockOfRequest(benchmark::State& state) {
  for (auto _ : state) {
    void* block = Os::MemAlloc(20);
    benchmark::DoNotOptimize(block);
    std::memcpy(block, kTransactionId, 16);
    Os::MemFree(block);
  }
}

void NiceDecodeResponse(benchmark::State& state) {
  CNiceCodec codec;
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.DecodeMapped(kBindingResponse, sizeof kBindingResponse, address, port));
    benchmark::DoNotOptimize(address);
  }
  if (address != kMappedAddress || port != kMappedPort) state.SkipWithError("wrong mapped address");
}

void NiceDecodeError(benchmark::State& state) {
  CNiceCodec codec;
  int code = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(codec.DecodeError(kBindingErrorResponse, sizeof kBindingErrorResponse, code));
    benchmark::DoNotOptimize(code);
  }
  if (code != kErrorCode) state.SkipWithError("wrong error code");
}

void NiceEncodeRequest(benchmark::State& state) {
  CNiceCodec codec;
  std::uint8_t out[64];
  std::size_t size = 0;
  for (auto _ : state) {
    size = codec.EncodeRequest(kTransactionId, out, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  if (size != 20) state.SkipWithError("request is not 20 bytes");
}

}  // namespace

// Ours and libnice's take turns, in rounds, so that drift on the machine
// hits both alike; the driver compares the fastest round of each.
void Register(const Options& options) {
  const double seconds = options.smoke ? 0.01 : 0.2;
  const int rounds = options.smoke ? 1 : 5;
  auto add = [&](const char* name, int round, void (*fn)(benchmark::State&)) {
    benchmark::RegisterBenchmark((std::string(name) + "/" + std::to_string(round)).c_str(), fn)->MinTime(seconds);
  };
  for (int round = 1; round <= rounds; ++round) {
    add("Codec/DecodeResponse/Ours", round, OursDecodeResponse);
    add("Codec/DecodeResponse/Nice", round, NiceDecodeResponse);
    add("Codec/DecodeError/Ours", round, OursDecodeError);
    add("Codec/DecodeError/Nice", round, NiceDecodeError);
    add("Codec/EncodeRequest/Ours", round, OursEncodeRequest);
    add("Codec/EncodeRequest/Nice", round, NiceEncodeRequest);
    add("Codec/EncodeRequest/HeapBlock", round, HeapBlockOfRequest);
  }
}

}  // namespace Suite
