/*
 * Matches an answer's texts by exact comparison, case included; order and repeats change nothing,
 * and an empty list leaves every flag false.
 */
#include "streaming/peer_link.h"

namespace velarin::host {

PeerWishes wishes_from(std::span<const std::string> accepts) {
  PeerWishes wishes;
  for (const std::string& text : accepts) {
    if (text == "regions") wishes.regions = true;
    if (text == "acks") wishes.acks = true;
    if (text == "pcm16") wishes.pcm16 = true;
  }
  return wishes;
}

}  // namespace velarin::host
