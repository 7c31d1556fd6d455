#pragma once
// What a collaborator sends on its "input" channel: frame acknowledgements, {"sequence":N,"type":"Ack"},
// which the frame distributor takes, and everything else (input events, {"event":{...},"type":"input"}),
// which goes to the host session's reader unchanged, to be read, checked against the collaborator's
// level and logged as the same payload on the relay would be.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velarin::host {

// The frame an acknowledgement names; none for anything that is not exactly an acknowledgement (a
// JSON object whose "type" is the text Ack and whose "sequence" is an integer from 0 to 2^32 - 1,
// written without fraction or exponent; other keys are ignored).
std::optional<std::uint32_t> read_frame_ack(std::string_view message);

}  // namespace velarin::host
