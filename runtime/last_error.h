// Keeps the thread's last-error value across a clean-up step, so that the
// value the failing step set is the one the caller reads. Most steps leave
// it alone, so it is written back only when it changed.
#pragma once

#include "platform/os.h"

namespace KivRT {

class CPreserveLastError {
 public:
  CPreserveLastError() noexcept : m_saved(Os::GetLastError()) {}
  ~CPreserveLastError() {
    if (Os::GetLastError() != m_saved) Os::SetLastError(m_saved);
  }
  CPreserveLastError(const CPreserveLastError&) = delete;
  CPreserveLastError& operator=(const CPreserveLastError&) = delete;

 private:
  Os::DWORD m_saved;
};

}  // namespace KivRT
