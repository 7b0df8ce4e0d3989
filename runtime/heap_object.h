// CHeapObject: a base that routes a class's heap allocation through the
// platform's non-throwing object allocator, so that failure injection reaches
// every object and list node and no allocation can throw.
//
//   class CNode : public KivRT::CHeapObject { ... };
//   CNode* node = new (std::nothrow) CNode(...);   // null on failure
//   delete node;                                    // Os::ObjectFree
//
// Plain `new CNode` does not compile: an allocation that is not checked has
// no place in the library.
#pragma once

#include <cstddef>
#include <new>

#include "platform/os.h"

namespace KivRT {

class CHeapObject {
 public:
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Os::ObjectAlloc(size); }
  static void operator delete(void* block) noexcept { Os::ObjectFree(block); }
  // Called when a constructor throws after a nothrow allocation.
  static void operator delete(void* block, const std::nothrow_t&) noexcept { Os::ObjectFree(block); }

  // Declaring any class operator new hides the global placement form.
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void*, void*) noexcept {}

  static void* operator new(std::size_t) = delete;
  static void* operator new[](std::size_t) = delete;
  static void* operator new[](std::size_t, const std::nothrow_t&) = delete;

 protected:
  CHeapObject() noexcept = default;
  ~CHeapObject() = default;
};

}  // namespace KivRT
