#include "streaming/video/update_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velarin::host {
namespace {

using Kind = UpdateChoice::Kind;
using Regions = std::vector<PixelRect>;

TEST(ChooseUpdate, Cases) {
  // A 640x480 window: pictures 1 (whole), 2 (a small region), 3 (more than half the window).
  RegionHistory history;
  history.add(1, 640, 480, std::nullopt);
  const Regions small = {{64, 64, 64, 64}};
  history.add(2, 640, 480, small);
  const Regions large = {{0, 0, 640, 256}};
  history.add(3, 640, 480, large);
  RegionHistory to_two;
  to_two.add(1, 640, 480, std::nullopt);
  to_two.add(2, 640, 480, small);
  RegionHistory exactly_half;
  exactly_half.add(1, 512, 512, std::nullopt);
  const Regions half = {{0, 0, 512, 256}};
  exactly_half.add(2, 512, 512, half);

  struct Case {
    const char* what;
    const RegionHistory& history;
    std::optional<std::uint64_t> held;
    bool refresh_due;
    UpdateChoice expected;
  };
  const Case cases[] = {
      {"holds no picture: a whole frame", to_two, std::nullopt, false, {Kind::whole, {}}},
      {"holds the newest: nothing to send", to_two, 2, false, {Kind::up_to_date, {}}},
      {"one picture behind: that picture's regions", to_two, 1, false, {Kind::regions, small}},
      {"a refresh is due: a whole frame", to_two, 1, true, {Kind::whole, {}}},
      {"more than half changed: a whole frame", history, 2, false, {Kind::whole, {}}},
      {"exactly half: still regions", exactly_half, 1, false, {Kind::regions, half}},
      {"a picture since changed as a whole: a whole frame", history, 0, false, {Kind::whole, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_update(c.held, c.history, c.refresh_due), c.expected) << c.what;
}

}  // namespace
}  // namespace velarin::host
