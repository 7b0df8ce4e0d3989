#include "platform/posix/chacha20.h"

#include <string.h>

namespace Os::PosixRandom {
namespace {

constexpr std::uint32_t Rotate(std::uint32_t v, int n) noexcept { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) noexcept {
  x[a] += x[b];
  x[d] = Rotate(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotate(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotate(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotate(x[b] ^ x[c], 7);
}

}  // namespace

void ChaCha20Block(const std::uint32_t (&key)[kChaChaKeyWords], std::uint32_t counter,
                   const std::uint32_t (&nonce)[kChaChaNonceWords],
                   unsigned char (&out)[kChaChaBlockBytes]) noexcept {
  std::uint32_t input[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};  // "expand 32-byte k"
  for (unsigned i = 0; i < kChaChaKeyWords; ++i) input[4 + i] = key[i];
  input[12] = counter;
  for (unsigned i = 0; i < kChaChaNonceWords; ++i) input[13 + i] = nonce[i];
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  for (int round = 0; round < 10; ++round) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t word = x[i] + input[i];
    out[4 * i] = static_cast<unsigned char>(word);
    out[4 * i + 1] = static_cast<unsigned char>(word >> 8);
    out[4 * i + 2] = static_cast<unsigned char>(word >> 16);
    out[4 * i + 3] = static_cast<unsigned char>(word >> 24);
  }
  explicit_bzero(x, sizeof x);
  explicit_bzero(input, sizeof input);
}

}  // namespace Os::PosixRandom
