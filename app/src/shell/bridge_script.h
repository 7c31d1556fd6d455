#pragma once
// The page's way into the core: a frozen global object `velarin` defined before any page script runs,
//   velarin.invoke(name, args) -> Promise (result, or rejection with the error text as a plain string)
//   velarin.listen(event, handler) -> Promise<unlisten>; handler({event, payload})
//   velarin.collaboratorsUrl: the address collaborators open
//   velarin.endpointProblem: why no session can start (the signaling endpoint set is unusable), or null
// and the hidden entry the core uses to deliver events. A "session_ended" delivered while nothing listens
// for it is kept and given to the first listener.

#include <string>
#include <string_view>

namespace velarin::app::shell {

inline constexpr const char* kMessageHandler = "velarin";
inline constexpr const char* kEventEntry = "__velarinEvent";

std::string bridge_script(std::string_view collaborators_url, std::string_view endpoint_problem = {});

// The JavaScript statement that delivers one event to the page's listeners.
std::string event_delivery(std::string_view event, std::string_view payload_json);

}  // namespace velarin::app::shell
