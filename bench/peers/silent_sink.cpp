#include "silent_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>

namespace Suite {

CSilentSink::CSilentSink() {
  m_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (m_socket < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  const int on = 1;
  setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(m_socket);
    m_socket = -1;
    return;
  }
  m_port = ntohs(local.sin_port);
  m_thread = std::thread([this] { Run(); });
}

CSilentSink::~CSilentSink() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_socket >= 0) close(m_socket);
}

std::vector<double> CSilentSink::Arrivals() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_arrivals;
}

void CSilentSink::Clear() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_arrivals.clear();
}

void CSilentSink::Run() {
  while (!m_stop) {
    pollfd ready{m_socket, POLLIN, 0};
    // Short polls so that destruction is never held up for long.
    if (poll(&ready, 1, 50) <= 0) continue;
    unsigned char data[2048];
    alignas(cmsghdr) unsigned char control[256];
    iovec part{data, sizeof data};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (recvmsg(m_socket, &message, 0) < 0) continue;
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        at = *reinterpret_cast<const timespec*>(CMSG_DATA(c));
      }
    }
    std::lock_guard<std::mutex> hold(m_lock);
    m_arrivals.push_back(at.tv_sec * 1e3 + at.tv_nsec / 1e6);
  }
}

}  // namespace Suite
