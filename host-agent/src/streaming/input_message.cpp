#include "streaming/input_message.h"

#include <nlohmann/json.hpp>

namespace velarin::host {

std::optional<std::uint32_t> read_frame_ack(std::string_view message) {
  // Acknowledgements are a few dozen bytes; anything much larger is not one and is not parsed here.
  if (message.size() > 256) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  const auto type = value.find("type");
  if (type == value.end() || !type->is_string() || type->get_ref<const std::string&>() != "Ack")
    return std::nullopt;
  const auto sequence = value.find("sequence");
  if (sequence == value.end() || !sequence->is_number_unsigned()) return std::nullopt;
  const std::uint64_t number = sequence->get<std::uint64_t>();
  if (number > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

}  // namespace velarin::host
