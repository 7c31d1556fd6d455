#pragma once
// Private to the network module: what the stack-facing files need from a PeerFactory. Forward
// declarations only; the stack's headers stay in the .cpp files.

#include "network/peer_factory.h"

#include <functional>

namespace webrtc {
class PeerConnectionFactoryInterface;
}

namespace velarin::host::stack {

webrtc::PeerConnectionFactoryInterface& factory_interface(PeerFactory& factory);
// Runs `task` on the factory's signaling thread, where every stack call and callback happens.
void post_to_signaling(PeerFactory& factory, std::function<void()> task);
bool on_signaling_thread(PeerFactory& factory);

}  // namespace velarin::host::stack
