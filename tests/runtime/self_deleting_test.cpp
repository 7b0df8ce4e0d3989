#include "runtime/self_deleting.h"

#include <gtest/gtest.h>

#include <new>

#include "support/seam_rules.h"

namespace {

using Os::Seam::Hook;

using KivRT::CSelfDeletingObject;
using KivRT::TSelfDeletingPtr;

// Counts destructions and spoils the last-error value on the way, as a real
// clean-up call might.
class CProbe : public CSelfDeletingObject {
 public:
  explicit CProbe(int* destroyed) : m_destroyed(destroyed) {}
  ~CProbe() override {
    ++*m_destroyed;
    Os::SetLastError(5);
  }

 private:
  int* m_destroyed;
};

TEST(SelfDeleting, FreshObjectHasNoReference) {
  int destroyed = 0;
  CProbe onStack(&destroyed);
  EXPECT_EQ(onStack.GetReferenceCount(), -1);
}

TEST(SelfDeleting, LastReleaseDeletesAndKeepsLastError) {
  int destroyed = 0;
  TSelfDeletingPtr<CProbe> first;
  first.Assign(new (std::nothrow) CProbe(&destroyed));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetReferenceCount(), 0);
  {
    TSelfDeletingPtr<CProbe> second;
    second.Assign(first);
    EXPECT_EQ(first->GetReferenceCount(), 1);
  }
  EXPECT_EQ(destroyed, 0);
  Os::SetLastError(87);
  first.Release();
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(first);
  EXPECT_EQ(Os::GetLastError(), 87u);
  first.Release();  // a second release of an empty reference does nothing
  EXPECT_EQ(destroyed, 1);
}

TEST(SelfDeleting, AssignVariants) {
  int destroyed = 0;
  TSelfDeletingPtr<CProbe> ref;
  ref.Assign(new (std::nothrow) CProbe(&destroyed));
  CProbe* object = ref.Get();

  ref.Assign(object);  // the object already held: count unchanged
  EXPECT_EQ(object->GetReferenceCount(), 0);
  ref.Assign(ref);
  EXPECT_EQ(object->GetReferenceCount(), 0);

  ref.Assign(static_cast<const TSelfDeletingPtr<CProbe>*>(nullptr));  // a null source only releases
  EXPECT_EQ(destroyed, 1);
  EXPECT_FALSE(ref);

  int destroyedB = 0;
  ref.Assign(new (std::nothrow) CProbe(&destroyed));
  ref.Assign(new (std::nothrow) CProbe(&destroyedB));  // the old object goes
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(destroyedB, 0);
  ref.Release();
  EXPECT_EQ(destroyedB, 1);
}

TEST(SelfDeleting, AllocationGoesThroughTheObjectAllocator) {
  Os::Seam::ScopedRule rule(Os::Seam::FailCall(Hook::ObjectAlloc, 8));
  int destroyed = 0;
  EXPECT_EQ(new (std::nothrow) CProbe(&destroyed), nullptr);
  EXPECT_EQ(rule.Injections(), 1u);
}

}  // namespace
