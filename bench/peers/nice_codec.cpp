#include "nice_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>

#include <cstring>

namespace Suite {

struct CNiceCodec::State {
  StunAgent agent;
};

CNiceCodec::CNiceCodec() : m_state(new State) {
  stun_agent_init(&m_state->agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC3489,
                  static_cast<StunAgentUsageFlags>(0));
}

CNiceCodec::~CNiceCodec() { delete m_state; }

namespace {
// libnice's parser proper: the buffer check its agent starts with, then the
// message view that its attribute readers walk.
bool Parse(StunAgent& agent, const std::uint8_t* data, std::size_t size, StunMessage& message) {
  if (stun_message_validate_buffer_length(data, size, true) <= 0) return false;
  message.agent = &agent;
  message.buffer = const_cast<std::uint8_t*>(data);
  message.buffer_len = size;
  message.key = nullptr;
  message.key_len = 0;
  message.long_term_valid = false;
  return true;
}
}  // namespace

bool CNiceCodec::DecodeMapped(const std::uint8_t* data, std::size_t size, std::uint32_t& address,
                              std::uint16_t& port) {
  StunMessage message;
  if (!Parse(m_state->agent, data, size, message)) return false;
  if (stun_message_get_class(&message) != STUN_RESPONSE) return false;
  sockaddr_storage mapped;
  socklen_t length = sizeof mapped;
  if (stun_message_find_addr(&message, STUN_ATTRIBUTE_MAPPED_ADDRESS, &mapped, &length) !=
      STUN_MESSAGE_RETURN_SUCCESS) {
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&mapped);
  address = ntohl(in->sin_addr.s_addr);
  port = ntohs(in->sin_port);
  return true;
}

bool CNiceCodec::DecodeError(const std::uint8_t* data, std::size_t size, int& code) {
  StunMessage message;
  if (!Parse(m_state->agent, data, size, message)) return false;
  if (stun_message_get_class(&message) != STUN_ERROR) return false;
  return stun_message_find_error(&message, &code) == STUN_MESSAGE_RETURN_SUCCESS;
}

std::size_t CNiceCodec::EncodeRequest(const std::uint8_t id[16], std::uint8_t* out,
                                      std::size_t capacity) {
  StunMessage message;
  StunTransactionId transaction;
  std::memcpy(transaction, id, sizeof transaction);
  message.agent = &m_state->agent;
  message.buffer = out;
  message.buffer_len = capacity;
  message.key = nullptr;
  message.key_len = 0;
  message.long_term_valid = false;
  // Forget the previous send of this ID first, so the agent's table never fills.
  stun_agent_forget_transaction(&m_state->agent, transaction);
  if (!stun_message_init(&message, STUN_REQUEST, STUN_BINDING, transaction)) return 0;
  return stun_agent_finish_message(&m_state->agent, &message, nullptr, 0);
}

}  // namespace Suite
