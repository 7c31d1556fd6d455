#pragma once
// A byte buffer that goes to many peers without copying: filled once by its producer, then shared
// read-only. Copies of a PacketBuffer share the same bytes (reference-counted, thread-safe count),
// so a frame chunk is built once and handed to every open channel.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velarin::host {

class PacketBuffer {
 public:
  // An empty buffer (zero bytes).
  PacketBuffer();
  // A buffer of `size` bytes, contents unspecified until written through writable().
  static PacketBuffer allocate(std::size_t size);
  static PacketBuffer copy_of(std::span<const std::uint8_t> bytes);

  PacketBuffer(const PacketBuffer& other);
  PacketBuffer(PacketBuffer&& other) noexcept;
  PacketBuffer& operator=(const PacketBuffer& other);
  PacketBuffer& operator=(PacketBuffer&& other) noexcept;
  ~PacketBuffer();

  // For the producer only, before the buffer is copied or sent. Writing to a buffer that is already
  // shared detaches this copy first (one copy of the bytes), so readers never see a change.
  std::span<std::uint8_t> writable();
  std::span<const std::uint8_t> bytes() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // The stack's own buffer object lives here, so sending needs no allocation of ours.
  struct Access;

 private:
  alignas(8) std::byte storage_[32];
};

}  // namespace velarin::host
