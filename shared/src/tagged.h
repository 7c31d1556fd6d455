#pragma once
// Reading of objects tagged by `type`: signaling messages and input events.

#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "velarin/shared/json_reader.h"

namespace velarin {

template <class Variant, std::size_t I = 0>
Variant make_alternative(std::size_t index) {
  if constexpr (I + 1 < std::variant_size_v<Variant>) {
    if (index != I) return make_alternative<Variant, I + 1>(index);
  }
  return Variant(std::in_place_index<I>);
}

template <std::size_t N>
std::string known_names(const std::string_view (&names)[N]) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// `types` lists the tag spellings in variant order; `read_fields(ObjectReader&, Alternative&)`
// reads one alternative's fields. `type` may stand anywhere in the object.
template <class Variant, std::size_t N, class ReadFields>
Result<Variant> read_tagged(const nlohmann::json& value, const std::string_view (&types)[N],
                            ReadFields&& read_fields) {
  static_assert(N == std::variant_size_v<Variant>);
  auto r = ObjectReader::open(value);
  if (!r) return r.error();
  const nlohmann::json* tag = r->find("type");
  if (tag == nullptr) return make_error("missing field \"type\"");
  if (!tag->is_string()) return make_error("type: expected a string, got " + std::string(json_kind(*tag)));
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (types[i] != name) continue;
    Variant result = make_alternative<Variant>(i);
    Status st = std::visit([&](auto& alternative) { return read_fields(*r, alternative); }, result);
    if (!st) return st.error();
    return result;
  }
  return make_error("unknown type \"" + name + "\", expected one of: " + known_names(types));
}

}  // namespace velarin
