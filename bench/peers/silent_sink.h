// A server that never answers: it notes when each datagram arrived (kernel
// receive time), so the schedule of a request can be judged as the server saw it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace Suite {

class CSilentSink {
 public:
  CSilentSink();
  ~CSilentSink();
  CSilentSink(const CSilentSink&) = delete;
  CSilentSink& operator=(const CSilentSink&) = delete;

  std::uint16_t Port() const { return m_port; }
  // Arrival times in milliseconds by the kernel receive clock, in order.
  std::vector<double> Arrivals();
  void Clear();

 private:
  void Run();

  int m_socket = -1;
  std::uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<double> m_arrivals;
  std::thread m_thread;
};

}  // namespace Suite
