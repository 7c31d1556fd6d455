/*
 * Checks that copies of a PacketBuffer share one block of bytes until somebody writes: writable()
 * on a shared buffer must leave the other holders' contents alone. Buffers of length zero count as
 * empty, whichever way they were made.
 */
#include "network/packet_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velarin::host {
namespace {

TEST(PacketBuffer, CopiesShareTheBytes) {
  auto packet = PacketBuffer::allocate(8229);
  ASSERT_EQ(packet.size(), 8229u);
  auto out = packet.writable();
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);

  const PacketBuffer copy = packet;
  const PacketBuffer moved_into = PacketBuffer(copy);
  // Equal addresses show that nothing was copied, which equal contents alone could not.
  EXPECT_EQ(copy.bytes().data(), packet.bytes().data());
  EXPECT_EQ(moved_into.bytes().data(), packet.bytes().data());
  EXPECT_TRUE(std::equal(copy.bytes().begin(), copy.bytes().end(), out.begin(), out.end()));
}

TEST(PacketBuffer, WritingASharedBufferNeverChangesWhatOthersHold) {
  auto packet = PacketBuffer::copy_of(std::vector<std::uint8_t>{1, 2, 3});
  const PacketBuffer sent = packet;
  packet.writable()[0] = 9;
  EXPECT_EQ(sent.bytes()[0], 1);
  EXPECT_EQ(packet.bytes()[0], 9);
}

TEST(PacketBuffer, EmptyBuffers) {
  EXPECT_TRUE(PacketBuffer().empty());
  EXPECT_TRUE(PacketBuffer::allocate(0).empty());
  EXPECT_TRUE(PacketBuffer::allocate(0).writable().empty());
  EXPECT_EQ(PacketBuffer::copy_of({}).size(), 0u);
}

}  // namespace
}  // namespace velarin::host
