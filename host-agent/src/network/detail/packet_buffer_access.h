#pragma once
// Private to the network module: the stack's buffer object inside a PacketBuffer.

#include "network/packet_buffer.h"

namespace rtc {
class CopyOnWriteBuffer;
}

namespace velarin::host {

struct PacketBuffer::Access {
  static const rtc::CopyOnWriteBuffer& stack_buffer(const PacketBuffer& packet);
};

}  // namespace velarin::host
