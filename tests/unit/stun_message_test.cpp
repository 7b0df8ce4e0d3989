// The classic STUN message codec, byte for byte, and its byte buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/seam.h"
#include "runtime/byte_buffer.h"

namespace {

using KivRT::CByteBuffer;
using Bytes = std::vector<Os::BYTE>;

Bytes Contents(const CByteBuffer& b) { return Bytes(b.GetData(), b.GetData() + b.GetSize()); }

TEST(ByteBuffer, AllocateAssignFree) {
  CByteBuffer b;
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  ASSERT_TRUE(b.Allocate(5));
  EXPECT_EQ(b.GetSize(), 5u);
  EXPECT_NE(b.GetData(), nullptr);
  EXPECT_FALSE(b.Allocate(0));  // the old block is given up first
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  const Os::BYTE bytes[] = {1, 2, 3, 4};
  ASSERT_TRUE(b.Assign(bytes, 4));
  EXPECT_EQ(Contents(b), (Bytes{1, 2, 3, 4}));
  EXPECT_FALSE(b.Assign(nullptr, 4));
  EXPECT_FALSE(b.Assign(bytes, 0));
  EXPECT_EQ(Contents(b), (Bytes{1, 2, 3, 4}));  // refused arguments touch nothing
  ASSERT_TRUE(b.Assign(b.GetData() + 1, 2));     // from its own block
  EXPECT_EQ(Contents(b), (Bytes{2, 3}));
  b.Free();
  EXPECT_EQ(b.GetSize(), 0u);
  EXPECT_EQ(b.GetData(), nullptr);
  b.Free();
}

TEST(ByteBuffer, SwapExchangesBlocks) {
  CByteBuffer a, b;
  const Os::BYTE bytes[] = {9, 8, 7};
  ASSERT_TRUE(a.Assign(bytes, 3));
  a.Swap(b);
  EXPECT_EQ(a.GetSize(), 0u);
  EXPECT_EQ(Contents(b), (Bytes{9, 8, 7}));
  b.Swap(b);
  EXPECT_EQ(Contents(b), (Bytes{9, 8, 7}));
}

TEST(ByteBuffer, AllocationFailureLeavesItEmpty) {
  CByteBuffer b;
  const Os::BYTE bytes[] = {1, 2, 3};
  ASSERT_TRUE(b.Assign(bytes, 3));
  {
    Os::Seam::ScopedRule rule(Os::Seam::FailCall("MemAlloc", Os::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_FALSE(b.Assign(bytes, 2));
    EXPECT_EQ(b.GetSize(), 0u);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_FALSE(b.Allocate(8));
    EXPECT_EQ(b.GetSize(), 0u);
  }
  EXPECT_EQ(Os::GetLastError(), Os::ERROR_NOT_ENOUGH_MEMORY);
}

}  // namespace
