/*
 * Checks which regions a history of numbered pictures reports as changed since a given version.
 * Each case feeds its pictures to a fresh RegionHistory in order and then asks once. An empty list
 * means nothing changed, while an absent result means the history cannot tell. The second test
 * adds more pictures than the history keeps apart, where answers may name too much but must not
 * leave out a change.
 */
#include "streaming/video/region_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velarin::host {
namespace {

using Regions = std::vector<PixelRect>;

struct Picture {
  std::uint64_t version;
  std::optional<Regions> changed;  // absent: all of it
  std::uint32_t width = 640, height = 480;
};

TEST(RegionHistory, WhatChangedSinceAPicture) {
  struct Case {
    const char* what;
    std::vector<Picture> pictures;
    std::uint64_t since;
    std::optional<Regions> expected;
  };
  // a and b share an edge, so together they form one 128x64 rectangle; far touches neither.
  const Regions a = {{0, 0, 64, 64}};
  const Regions b = {{64, 0, 64, 64}};
  const Regions far = {{320, 320, 64, 64}};
  // A picture's regions are relative to the version before it, so a history starting at 5 can
  // still answer for 4, but not for 3. A whole change or a new size blocks only versions from
  // before it.
  const Case cases[] = {
      {"the newest picture: nothing changed since", {{1, std::nullopt}, {2, a}}, 2, Regions{}},
      {"one picture later: its own regions", {{1, std::nullopt}, {2, a}}, 1, a},
      {"neighbours from two pictures join", {{1, std::nullopt}, {2, a}, {3, b}}, 1, Regions{{0, 0, 128, 64}}},
      {"apart they stay apart", {{1, std::nullopt}, {2, far}, {3, a}}, 1, Regions{a[0], far[0]}},
      {"the picture held changed as a whole: what followed still counts", {{5, std::nullopt}, {6, a}}, 5, a},
      {"from just before the first remembered picture", {{5, a}, {6, b}}, 4, Regions{{0, 0, 128, 64}}},
      {"older than that: not known", {{5, a}, {6, b}}, 3, std::nullopt},
      {"newer than the newest: not known", {{5, a}}, 6, std::nullopt},
      {"a picture in between changed as a whole", {{1, a}, {2, std::nullopt}, {3, b}}, 1, std::nullopt},
      {"the size changed in between", {{1, a}, {2, b, 800, 600}, {3, b, 800, 600}}, 1, std::nullopt},
      {"a version that does not follow starts afresh", {{1, a}, {2, a}, {7, b}}, 1, std::nullopt},
      {"nothing remembered: not known", {}, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    RegionHistory history;
    for (const Picture& p : c.pictures) {
      std::optional<std::span<const PixelRect>> changed;
      if (p.changed) changed = std::span<const PixelRect>(*p.changed);
      history.add(p.version, p.width, p.height, changed);
    }
    // The comparison depends on order: far is added before a in one case, yet a is expected first.
    EXPECT_EQ(history.changed_since(c.since), c.expected) << c.what;
  }
}

TEST(RegionHistory, BeyondItsDepthTheOldestPicturesAreFoldedTogether) {
  struct Case {
    const char* what;
    std::optional<Regions> first;  // the first picture's change; the others change `a`, then `b` last
    std::uint64_t since;
    std::optional<Regions> expected;
  };
  const Regions a = {{0, 0, 64, 64}};
  const Regions b = {{128, 128, 64, 64}};
  const Regions far = {{512, 384, 64, 64}};
  // Three times the depth, so the first picture is folded long before the question is asked.
  constexpr std::uint64_t kFirst = 100, kCount = 3 * RegionHistory::kDepth;
  const std::uint64_t newest = kFirst + kCount - 1;
  // Once folded, pictures can no longer be told apart: asked since kFirst + 1, the answer still
  // includes far, which changed only in kFirst. A whole change is not spread that way, or versions
  // after it would become unknown too.
  const Case cases[] = {
      {"a picture still remembered on its own", a, newest - 1, b},
      {"one long folded: what changed since, and a little more", far, kFirst + 1,
       Regions{a[0], b[0], far[0]}},
      {"from just before the first picture", far, kFirst - 1, Regions{a[0], b[0], far[0]}},
      {"older than that: not known", far, kFirst - 2, std::nullopt},
      {"a whole change folded away: known from after it", std::nullopt, kFirst + 1, Regions{a[0], b[0]}},
      {"and from the picture it made", std::nullopt, kFirst, Regions{a[0], b[0]}},
      {"not from before it", std::nullopt, kFirst - 1, std::nullopt},
  };
  for (const Case& c : cases) {
    RegionHistory history;
    for (std::uint64_t v = kFirst; v <= newest; ++v) {
      const Regions& changed = v == newest ? b : a;
      // An absent first change stands for a picture that changed as a whole, so there are no
      // regions to pass.
      if (v == kFirst && !c.first) {
        history.add(v, 640, 480, std::nullopt);
        continue;
      }
      history.add(v, 640, 480, std::span<const PixelRect>(v == kFirst ? *c.first : changed));
    }
    // Folding joins the old end only; the newest version stays the last one added.
    EXPECT_EQ(history.newest(), newest);
    EXPECT_EQ(history.changed_since(c.since), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace velarin::host
