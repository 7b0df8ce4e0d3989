// CSelfDeletingObject and TSelfDeletingPtr: intrusive reference counting for
// objects shared between threads. The count holds the number of counted
// references minus one, so a fresh object (-1) is owned by nobody; the
// reference that takes it below zero deletes it, on whichever thread that is.
//
//   class CThing : public KivRT::CSelfDeletingObject { ... };
//   KivRT::TSelfDeletingPtr<CThing> ref;
//   ref.Assign(new (std::nothrow) CThing);   // count -1 -> 0 (null: stays empty)
//   other.Assign(ref);                       // 0 -> 1
//   ref.Release();                           // 1 -> 0; the last one deletes
//
// An object that is never given to a TSelfDeletingPtr is never deleted
// through its count, so such objects may live on the stack.
#pragma once

#include <type_traits>

#include "platform/os.h"
#include "runtime/heap_object.h"
#include "runtime/last_error.h"

namespace KivRT {

class CSelfDeletingObject : public CHeapObject {
 public:
  CSelfDeletingObject() noexcept = default;
  virtual ~CSelfDeletingObject() = default;
  CSelfDeletingObject(const CSelfDeletingObject&) = delete;
  CSelfDeletingObject& operator=(const CSelfDeletingObject&) = delete;

  // Counted references minus one; for diagnostics and tests.
  Os::LONG GetReferenceCount() const noexcept { return Os::Interlocked::Read(&m_refCount); }

 private:
  template <class>
  friend class TSelfDeletingPtr;

  mutable volatile Os::LONG m_refCount = -1;
};

template <class T>
class TSelfDeletingPtr {
 public:
  TSelfDeletingPtr() noexcept = default;
  ~TSelfDeletingPtr() { Release(); }
  TSelfDeletingPtr(const TSelfDeletingPtr&) = delete;
  TSelfDeletingPtr& operator=(const TSelfDeletingPtr&) = delete;
  // Moving hands the count over; the count itself does not change.
  TSelfDeletingPtr(TSelfDeletingPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
  TSelfDeletingPtr& operator=(TSelfDeletingPtr&& other) noexcept {
    if (this != &other) {
      Release();
      m_object = other.m_object;
      other.m_object = nullptr;
    }
    return *this;
  }

  void Assign(T* object) noexcept {
    static_assert(std::is_base_of_v<CSelfDeletingObject, T>, "counted objects derive from CSelfDeletingObject");
    if (object == m_object) return;
    Release();
    m_object = object;
    if (object != nullptr) Os::Interlocked::Increment(&Base(object)->m_refCount);
  }

  void Assign(const TSelfDeletingPtr& other) noexcept { Assign(other.m_object); }

  // A null source only releases.
  void Assign(const TSelfDeletingPtr* other) noexcept {
    if (other == nullptr) {
      Release();
    } else {
      Assign(other->m_object);
    }
  }

  void Release() noexcept {
    T* object = m_object;
    if (object == nullptr) return;
    m_object = nullptr;
    if (Os::Interlocked::Decrement(&Base(object)->m_refCount) < 0) {
      // The destructor may run clean-up calls; the caller's reason survives.
      CPreserveLastError keep;
      delete object;
    }
  }

  T* Get() const noexcept { return m_object; }
  T* operator->() const noexcept { return m_object; }
  T& operator*() const noexcept { return *m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }

 private:
  static const CSelfDeletingObject* Base(const T* object) noexcept { return object; }

  T* m_object = nullptr;
};

}  // namespace KivRT
