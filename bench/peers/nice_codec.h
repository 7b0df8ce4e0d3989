// libnice's STUN parser and encoder on our sample bytes, in its classic
// RFC 3489 mode: the reference of the codec figures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Suite {

class CNiceCodec {
 public:
  CNiceCodec();
  ~CNiceCodec();
  CNiceCodec(const CNiceCodec&) = delete;
  CNiceCodec& operator=(const CNiceCodec&) = delete;

  // Validates the datagram as libnice's agent does and reads MAPPED-ADDRESS.
  bool DecodeMapped(const std::uint8_t* data, std::size_t size, std::uint32_t& address,
                    std::uint16_t& port);
  // Validates the datagram and reads the ERROR-CODE.
  bool DecodeError(const std::uint8_t* data, std::size_t size, int& code);
  // Builds a Binding Request with the given transaction ID; returns its size.
  std::size_t EncodeRequest(const std::uint8_t id[16], std::uint8_t* out, std::size_t capacity);

 private:
  struct State;
  State* m_state;
};

}  // namespace Suite
