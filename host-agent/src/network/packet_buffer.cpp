/*
 * Wraps the WebRTC copy-on-write buffer in raw bytes held by each PacketBuffer. Constructors build
 * the buffer in that storage, the other members reach it through as_buffer, and the destructor
 * ends it by hand. Copying shares the bytes; asking for writable ones separates them first.
 */
#include "network/packet_buffer.h"

#include "network/detail/packet_buffer_access.h"

#include <rtc_base/copy_on_write_buffer.h>

#include <new>
#include <utility>

namespace velarin::host {
namespace {

using Buffer = rtc::CopyOnWriteBuffer;

// Valid only between a constructor's placement new and the destructor, while a Buffer really lives
// in the storage.
Buffer& as_buffer(std::byte* storage) {
  return *std::launder(reinterpret_cast<Buffer*>(storage));
}
const Buffer& as_buffer(const std::byte* storage) {
  return *std::launder(reinterpret_cast<const Buffer*>(storage));
}

}  // namespace

// The buffer object sits inside PacketBuffer itself: making a packet costs the stack's own
// allocation and nothing more.
static_assert(sizeof(Buffer) <= sizeof(PacketBuffer) && alignof(Buffer) <= alignof(PacketBuffer),
              "PacketBuffer storage too small for the stack's buffer");

PacketBuffer::PacketBuffer() {
  new (storage_) Buffer();
}

PacketBuffer PacketBuffer::allocate(std::size_t size) {
  PacketBuffer packet;
  as_buffer(packet.storage_).SetSize(size);
  return packet;
}

PacketBuffer PacketBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  PacketBuffer packet;
  as_buffer(packet.storage_).SetData(bytes.data(), bytes.size());
  return packet;
}

// The storage is still raw here, so the buffer is constructed; the assignment operators below work
// on a live one.
PacketBuffer::PacketBuffer(const PacketBuffer& other) {
  new (storage_) Buffer(as_buffer(other.storage_));
}
PacketBuffer::PacketBuffer(PacketBuffer&& other) noexcept {
  // The source keeps a live, moved-from buffer, which its own destructor still ends.
  new (storage_) Buffer(std::move(as_buffer(other.storage_)));
}
PacketBuffer& PacketBuffer::operator=(const PacketBuffer& other) {
  as_buffer(storage_) = as_buffer(other.storage_);
  return *this;
}
PacketBuffer& PacketBuffer::operator=(PacketBuffer&& other) noexcept {
  as_buffer(storage_) = std::move(as_buffer(other.storage_));
  return *this;
}
// A byte array destroys nothing by itself; without this call the shared bytes would never lose
// this reference.
PacketBuffer::~PacketBuffer() {
  as_buffer(storage_).~Buffer();
}

std::span<std::uint8_t> PacketBuffer::writable() {
  auto& buffer = as_buffer(storage_);
  if (buffer.size() == 0) return {};
  // MutableData is the call that detaches shared bytes; bytes() uses cdata, which does not.
  return {buffer.MutableData(), buffer.size()};
}

std::span<const std::uint8_t> PacketBuffer::bytes() const {
  const auto& buffer = as_buffer(storage_);
  return {buffer.cdata(), buffer.size()};
}

std::size_t PacketBuffer::size() const {
  return as_buffer(storage_).size();
}

const rtc::CopyOnWriteBuffer& PacketBuffer::Access::stack_buffer(const PacketBuffer& packet) {
  return as_buffer(packet.storage_);
}

}  // namespace velarin::host
