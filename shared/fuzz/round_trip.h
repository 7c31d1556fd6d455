#pragma once
// Whatever the reader accepts must write back to a text that reads as the same value; a mismatch
// is a fault in the reader or the writer, so it stops the fuzzer like a crash would.

#include <cstddef>
#include <cstdint>
#include <string_view>

template <class Parse, class Write, class Render>
void check_round_trip(const std::uint8_t* data, std::size_t size, Parse parse, Write write, Render render) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse(text);
  if (!first) {
    if (first.message().empty()) __builtin_trap();
    return;
  }
  (void)render(*first);
  auto written = write(*first);
  auto second = parse(std::string_view(written));
  if (!second || !(*second == *first)) __builtin_trap();
  if (write(*second) != written) __builtin_trap();
}
