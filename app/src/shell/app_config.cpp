/*
 * Turns a signaling endpoint into the https address that collaborators open.
 */
#include "shell/app_config.h"

#include "session/endpoint.h"

namespace velarin::app::shell {

Result<std::string> collaborators_address(std::string_view signaling_endpoint) {
  auto endpoint = session::parse_endpoint(signaling_endpoint);
  if (!endpoint) return endpoint.error();
  std::string host = endpoint->host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string address = "https://" + host;
  // 443 is the https default and is left out.
  if (endpoint->port != "443") address += ":" + endpoint->port;
  return address + "/";
}

}  // namespace velarin::app::shell
