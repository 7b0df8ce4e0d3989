// Keeps the thread's last-error value across a clean-up step, so that the
// value the failing step set is the one the caller reads.
#pragma once

#include "platform/os.h"

namespace KivRT {

class CPreserveLastError {
 public:
  CPreserveLastError() noexcept : m_saved(Os::GetLastError()) {}
  ~CPreserveLastError() { Os::SetLastError(m_saved); }
  CPreserveLastError(const CPreserveLastError&) = delete;
  CPreserveLastError& operator=(const CPreserveLastError&) = delete;

 private:
  Os::DWORD m_saved;
};

}  // namespace KivRT
