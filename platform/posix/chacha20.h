// The ChaCha20 block function (RFC 8439, section 2.3), the core of the
// random generator behind CryptGenRandom.
#pragma once

#include <cstdint>

namespace Os::PosixRandom {

constexpr unsigned kChaChaKeyWords = 8;
constexpr unsigned kChaChaNonceWords = 3;
constexpr unsigned kChaChaBlockBytes = 64;

// One 64-byte block of key stream for the key, block counter and nonce, in
// the RFC's byte order. The working state is wiped before it returns, so that
// nothing on the stack tells the key once the caller has erased it.
void ChaCha20Block(const std::uint32_t (&key)[kChaChaKeyWords], std::uint32_t counter,
                   const std::uint32_t (&nonce)[kChaChaNonceWords],
                   unsigned char (&out)[kChaChaBlockBytes]) noexcept;

}  // namespace Os::PosixRandom
