/*
 * Runs choose_update over a table of cases that share three region histories, and compares the
 * whole UpdateChoice: kind, changed regions and settled regions. The areas are picked to land on
 * either side of the half-window limit and exactly on it.
 */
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
  // 640 * 256 = 163840 pixels, over half of the window's 307200, so for a holder of picture 2 this
  // change alone makes the choice a whole frame.
  const Regions large = {{0, 0, 640, 256}};
  history.add(3, 640, 480, large);
  RegionHistory to_two;
  to_two.add(1, 640, 480, std::nullopt);
  to_two.add(2, 640, 480, small);
  RegionHistory exactly_half;
  exactly_half.add(1, 512, 512, std::nullopt);
  // Twice 512 * 256 is 262144, the same as 512 * 512, so the strict comparison in choose_update
  // still picks regions.
  const Regions half = {{0, 0, 512, 256}};
  exactly_half.add(2, 512, 512, half);

  struct Case {
    const char* what;
    // A reference, so the histories above must outlive the table.
    const RegionHistory& history;
    std::optional<std::uint64_t> held;
    bool refresh_due;
    UpdateChoice expected;
    Regions settled = {};
  };
  const Regions meter_settled = {{0, 0, 16, 16}};
  // Spans 80 to 96 both ways, within the 64 to 128 of the small change, so it is left out of the
  // settled list.
  const Regions inside_small = {{80, 80, 16, 16}};
  // 153600 pixels are exactly half; the 4096 of the small change bring the doubled sum to 315392,
  // over 307200.
  const Regions wide_settled = {{0, 240, 640, 240}};  // half the window, and the small change besides
  const Case cases[] = {
      {"holds no picture: a whole frame", to_two, std::nullopt, false, {Kind::whole, {}}},
      {"holds the newest: nothing to send", to_two, 2, false, {Kind::up_to_date, {}}},
      {"one picture behind: that picture's regions", to_two, 1, false, {Kind::regions, small}},
      {"a refresh is due: a whole frame", to_two, 1, true, {Kind::whole, {}}},
      {"more than half changed: a whole frame", history, 2, false, {Kind::whole, {}}},
      {"exactly half: still regions", exactly_half, 1, false, {Kind::regions, half}},
      {"a picture since changed as a whole: a whole frame", history, 0, false, {Kind::whole, {}}},
      {"holds the newest, something settled: that again",
       to_two,
       2,
       false,
       {Kind::regions, {}, meter_settled},
       meter_settled},
      {"settled beside a change: both",
       to_two,
       1,
       false,
       {Kind::regions, small, meter_settled},
       meter_settled},
      {"settled inside a changed region: goes with it",
       to_two,
       1,
       false,
       {Kind::regions, small, {}},
       inside_small},
      {"settled and changed over half the window: a whole frame",
       to_two,
       1,
       false,
       {Kind::whole, {}},
       wide_settled},
      {"settled, but a refresh is due: a whole frame", to_two, 2, true, {Kind::whole, {}}, meter_settled},
  };
  for (const Case& c : cases)
    EXPECT_EQ(choose_update(c.held, c.history, c.refresh_due, c.settled), c.expected) << c.what;
}

}  // namespace
}  // namespace velarin::host
