#pragma once
// The samples of an audio block in either of its wire formats (packet_layout.h), both ways: what the
// host writes for a collaborator that takes 16-bit sound, and what a collaborator reads back.

#include "streaming/packets/packet_reader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velarin::host {

// Little-endian float32 samples in, little-endian int16 out (clamped to full scale, rounded, NaN as
// silence): `out` holds at least in.size() / 4 * 2 bytes; a trailing piece of a sample is left out.
void float32_to_pcm16(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The block's samples as floats in `out` (resized to frames × channels); false, `out` empty, when the
// payload does not hold exactly that many samples of its format.
bool audio_samples(const AudioPacket& block, std::vector<float>& out);

}  // namespace velarin::host
