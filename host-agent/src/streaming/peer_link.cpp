#include "streaming/peer_link.h"

#include <nlohmann/json.hpp>

namespace velarin::host {

PeerWishes read_accepts(const nlohmann::json& answer) {
  PeerWishes wishes;
  if (!answer.is_object()) return wishes;
  const auto accepts = answer.find("accepts");
  if (accepts == answer.end() || !accepts->is_array()) return wishes;
  for (const nlohmann::json& item : *accepts) {
    if (!item.is_string()) continue;
    const auto& text = item.get_ref<const std::string&>();
    if (text == "regions") wishes.regions = true;
    if (text == "acks") wishes.acks = true;
  }
  return wishes;
}

}  // namespace velarin::host
