// Who gets regions and who a whole frame, against connections with exact backlogs and refusals.
#include "streaming/video/region_fanout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velarin::host {
namespace {

using namespace std::chrono_literals;

struct ScriptedConnection {
  std::uint64_t backlog = 0;
  bool refuse = false;
  std::vector<std::string> got{};  // what each delivered batch was, by its first packet's tag

  std::uint64_t buffered_amount() const { return backlog; }
  Status send(const PacketBuffer&) {
    if (refuse) return make_error("SCTP send failed");
    return {};
  }
  Result<BatchResult> send_batch(const PacketBatch& packets, std::uint64_t max_buffered) {
    const std::uint64_t before = backlog;
    Result<BatchResult> result = send_packets(*this, *packets, max_buffered);
    if (result && result->outcome == BatchResult::Outcome::sent && before <= max_buffered) {
      const auto tag = (*packets)[0].bytes();
      got.emplace_back(tag.begin(), tag.end());
    }
    return result;
  }
};

// Packets tagged with what they stand for, so a test sees who got what.
PassEncoders::Packets tagged(const std::string& tag, std::uint64_t bytes, std::uint8_t quality) {
  auto packets = std::make_shared<std::vector<PacketBuffer>>();
  packets->push_back(
      PacketBuffer::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size())));
  return {packets, bytes, quality};
}

struct Encoders {
  int wholes = 0;
  int roughs = 0;
  std::vector<std::string> passes{};  // "<x>,<y> ... on <base>", each region's corner, ~ when rough
  bool failing = false;
  std::uint8_t quality = 75;  // of the moment: what whole frames and regions are encoded at
  PassEncoders make() {
    return {[this]() -> std::optional<PassEncoders::Packets> {
              ++wholes;
              if (failing) return std::nullopt;
              return tagged("whole", 100'000, quality);
            },
            [this]() -> std::optional<PassEncoders::Packets> {
              ++roughs;
              if (failing) return std::nullopt;
              return tagged("rough", 50'000, quality / 2);
            },
            [this](std::span<const PassRegion> regions,
                   std::uint32_t base) -> std::optional<PassEncoders::Packets> {
              std::string tag;
              for (const PassRegion& r : regions)
                tag += std::to_string(r.rect.x) + "," + std::to_string(r.rect.y) + (r.rough ? "~ " : " ");
              tag += "on " + std::to_string(base);
              passes.push_back(tag);
              if (failing) return std::nullopt;
              return tagged(tag, 5'000, quality);
            },
            quality};
  }
};

constexpr std::uint64_t kWindow = 9;
const ClientId kA = *ClientId::parse("00000000-0000-0000-0000-00000000000a");
const ClientId kB = *ClientId::parse("00000000-0000-0000-0000-00000000000b");
const std::vector<PixelRect> kMeter = {{0, 0, 64, 64}};
const std::vector<PixelRect> kPlayhead = {{320, 0, 64, 64}};
const std::vector<PixelRect> kMostOfIt = {{0, 0, 640, 320}};

struct Pass {
  RegionFanout& fanout;
  std::uint32_t& sequence;
  RegionFanout::Clock::time_point now;
  // A new picture with `changed`, sent to `recipients`; the sequence advances when anything was sent.
  template <class... R>
  std::size_t operator()(std::optional<std::vector<PixelRect>> changed, Encoders& encoders, R... recipients) {
    std::optional<std::span<const PixelRect>> span;
    if (changed) span = std::span<const PixelRect>(*changed);
    fanout.new_picture(kWindow, 640, 480, span);
    return again(encoders, recipients...);
  }
  template <class... R>
  std::size_t again(Encoders& encoders, R... recipients) {
    const std::vector<RegionRecipient<ScriptedConnection>> list = {recipients...};
    PassEncoders pass = encoders.make();
    const std::size_t got =
        fanout.send(kWindow, sequence, std::span(list), pass, 1 << 20, now, [](FrameDelivery) {});
    if (got > 0) ++sequence;
    return got;
  }
};

TEST(RegionFanout, NewcomersGetAWholeFrameThenRegionsEncodedOnceForAllWhoHoldTheSamePicture) {
  RegionFanout fanout;
  std::uint32_t sequence = 100;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a, b;
  Encoders first;
  EXPECT_EQ(pass(std::nullopt, first, RegionRecipient<ScriptedConnection>{kA, &a}), 1u);
  EXPECT_EQ(a.got, (std::vector<std::string>{"whole"}));

  Encoders second;  // b comes: a is up to date with regions, b needs the whole picture
  EXPECT_EQ(pass(kMeter, second, RegionRecipient<ScriptedConnection>{kA, &a},
                 RegionRecipient<ScriptedConnection>{kB, &b}),
            2u);
  EXPECT_EQ(a.got.back(), "0,0 on 100");
  EXPECT_EQ(b.got, (std::vector<std::string>{"whole"}));
  EXPECT_EQ(second.wholes, 1);

  Encoders third;  // both hold frame 101 now: one encode serves both
  EXPECT_EQ(pass(kPlayhead, third, RegionRecipient<ScriptedConnection>{kA, &a},
                 RegionRecipient<ScriptedConnection>{kB, &b}),
            2u);
  EXPECT_EQ(third.passes, (std::vector<std::string>{"320,0 on 101"}));
  EXPECT_EQ(a.got.back(), "320,0 on 101");
  EXPECT_EQ(b.got.back(), "320,0 on 101");
  EXPECT_EQ(third.wholes, 0);

  Encoders fourth;  // most of the window changed: one JPEG of the whole is cheaper
  pass(kMostOfIt, fourth, RegionRecipient<ScriptedConnection>{kA, &a},
       RegionRecipient<ScriptedConnection>{kB, &b});
  EXPECT_EQ(a.got.back(), "whole");
  EXPECT_EQ(fourth.wholes, 1);
  EXPECT_TRUE(fourth.passes.empty());

  Encoders fifth;  // the capture could not tell what changed
  pass(std::nullopt, fifth, RegionRecipient<ScriptedConnection>{kA, &a});
  EXPECT_EQ(a.got.back(), "whole");
}

// A window changing as a whole pass after pass goes rough to collaborators taking regions (encoded
// once for all of them), never to one taking whole frames only; once it keeps still, whether a small
// change or no change at all, a rough holder is sent the picture once more at full quality.
TEST(RegionFanout, AMovingWindowGoesRoughUntilItKeepsStillThenOnceMoreInFull) {
  RegionFanout fanout;
  std::uint32_t sequence = 1;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a, b, w;
  const RegionRecipient<ScriptedConnection> ra{kA, &a}, rb{kB, &b},
      rw{*ClientId::parse("00000000-0000-0000-0000-00000000000c"), &w, nullptr, false};
  Encoders e1, e2, e3, e4;
  pass(std::nullopt, e1, ra, rb, rw);
  pass(kMostOfIt, e2, ra, rb, rw);
  EXPECT_FALSE(fanout.is_moving(kWindow)) << "two pictures are not yet a moving window";
  pass(kMostOfIt, e3, ra, rb, rw);
  EXPECT_TRUE(fanout.is_moving(kWindow));
  EXPECT_EQ(a.got, (std::vector<std::string>{"whole", "whole", "rough"}));
  EXPECT_EQ(b.got, a.got);
  EXPECT_EQ(w.got, (std::vector<std::string>{"whole", "whole", "whole"}));
  EXPECT_EQ(e3.roughs, 1) << "one rough encode serves every collaborator taking regions";
  EXPECT_EQ(e3.wholes, 1);

  pass(kMeter, e4, ra, rw);  // a small change: still now, and a rough picture is not the newest
  EXPECT_FALSE(fanout.is_moving(kWindow));
  EXPECT_EQ(a.got.back(), "whole");
  EXPECT_EQ(e4.roughs, 0);
  const std::vector<RegionRecipient<ScriptedConnection>> just_a = {ra};
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(just_a))) << "a full picture needs no more";

  Encoders e5, e6, e7;  // moving again, then no change at all: b (rough since e3) gets it in full
  for (Encoders* e : {&e5, &e6, &e7}) pass(kMostOfIt, *e, ra);
  EXPECT_EQ(a.got.back(), "rough");
  const std::vector<RegionRecipient<ScriptedConnection>> both = {ra, rb};
  EXPECT_TRUE(fanout.anyone_lacks(kWindow, std::span(both)));
  fanout.no_change(kWindow);
  EXPECT_TRUE(fanout.anyone_lacks(kWindow, std::span(just_a))) << "rough while the window keeps still";
  Encoders e8;
  EXPECT_EQ(pass.again(e8, ra, rb), 2u);
  EXPECT_EQ(a.got.back(), "whole");
  EXPECT_EQ(b.got.back(), "whole");
  EXPECT_EQ(e8.wholes, 1);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(both)));
}

// A region changing pass after pass goes rough (encoded once for everyone who holds the same picture)
// from its second change on, never to a collaborator taking whole frames only; once it has not been
// sent rough for a few passes it is sent once more at full quality, beside what changed meanwhile or on
// its own, and then nothing more.
TEST(RegionFanout, RegionsThatKeepChangingGoRoughThenOnceSettledOnceMoreInFull) {
  RegionFanout fanout;
  std::uint32_t sequence = 1;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a, b, w;
  const RegionRecipient<ScriptedConnection> ra{kA, &a}, rb{kB, &b},
      rw{*ClientId::parse("00000000-0000-0000-0000-00000000000c"), &w, nullptr, false};
  std::vector<Encoders> e(8);
  pass(std::nullopt, e[0], ra, rb, rw);
  pass(kMeter, e[1], ra, rb, rw);
  pass(kMeter, e[2], ra, rb, rw);
  pass(kMeter, e[3], ra, rb, rw);
  EXPECT_EQ(a.got, (std::vector<std::string>{"whole", "0,0 on 1", "0,0~ on 2", "0,0~ on 3"}));
  EXPECT_EQ(b.got, a.got);
  EXPECT_EQ(e[3].passes.size(), 1u) << "one encode for both";
  EXPECT_EQ(w.got, (std::vector<std::string>(4, "whole")));

  // The meter stops; the playhead starts. Sent rough two passes ago, the meter has not settled yet.
  pass(kPlayhead, e[4], ra, rb);
  pass(kPlayhead, e[5], ra, rb);
  EXPECT_EQ(a.got[4], "320,0 on 4");
  EXPECT_EQ(a.got[5], "320,0~ on 5");
  pass(kPlayhead, e[6], ra, rb);
  EXPECT_EQ(a.got.back(), "0,0 320,0~ on 6") << "the settled meter in full, under the playhead still rough";
  EXPECT_EQ(b.got, a.got);

  // Nothing drawn any more: the playhead settles after as many passes, then comes once in full.
  const std::vector<RegionRecipient<ScriptedConnection>> both = {ra, rb};
  fanout.no_change(kWindow);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(both)));
  fanout.no_change(kWindow);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(both)));
  fanout.no_change(kWindow);
  EXPECT_TRUE(fanout.anyone_lacks(kWindow, std::span(both)));
  EXPECT_EQ(pass.again(e[7], ra, rb), 2u);
  EXPECT_EQ(a.got.back(), "320,0 on 7");
  EXPECT_EQ(e[7].passes.size(), 1u);
  EXPECT_EQ(e[7].wholes, 0);
  fanout.no_change(kWindow);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(both))) << "all of it in full now";
  for (const std::string& got : w.got) EXPECT_EQ(got.find('~'), std::string::npos);
}

TEST(RegionFanout, OneThatMissedPassesGetsWhatChangedSinceThePictureItHolds) {
  RegionFanout fanout;
  std::uint32_t sequence = 7;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a, b;
  Encoders start;
  pass(std::nullopt, start, RegionRecipient<ScriptedConnection>{kA, &a},
       RegionRecipient<ScriptedConnection>{kB, &b});
  b.backlog = 10 << 20;  // b's channel is backed up for a pass
  Encoders missed;
  pass(kMeter, missed, RegionRecipient<ScriptedConnection>{kA, &a},
       RegionRecipient<ScriptedConnection>{kB, &b});
  EXPECT_EQ(b.got.size(), 1u);
  b.backlog = 0;
  Encoders caught_up;
  pass(kPlayhead, caught_up, RegionRecipient<ScriptedConnection>{kA, &a},
       RegionRecipient<ScriptedConnection>{kB, &b});
  EXPECT_EQ(a.got.back(), "320,0 on 8");
  EXPECT_EQ(b.got.back(), "0,0 320,0 on 7") << "the meter it missed and the playhead, onto frame 7";
  EXPECT_EQ(caught_up.passes.size(), 2u);
  EXPECT_EQ(caught_up.wholes, 0);
}

// A collaborator whose connection was renewed under the same client (it rejoined) holds nothing that
// came over the old one, even where the new connection object sits where the old one did.
TEST(RegionFanout, AConnectionRenewedUnderTheSameClientIsSentTheWholePicture) {
  RegionFanout fanout;
  std::uint32_t sequence = 1;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a;
  Encoders start;
  pass(std::nullopt, start, RegionRecipient<ScriptedConnection>{kA, &a, nullptr, true, 1});
  const RegionRecipient<ScriptedConnection> renewed{kA, &a, nullptr, true, 2};
  fanout.no_change(kWindow);
  EXPECT_TRUE(fanout.anyone_lacks(kWindow, std::span(&renewed, 1)));
  Encoders after;
  EXPECT_EQ(pass.again(after, renewed), 1u);
  EXPECT_EQ(a.got, (std::vector<std::string>{"whole", "whole"}));
  fanout.no_change(kWindow);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(&renewed, 1)));
}

TEST(RegionFanout, ARefusedChunkOrAFailedEncodeDecidesWhatComesNext) {
  RegionFanout fanout;
  std::uint32_t sequence = 1;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a;
  Encoders start;
  pass(std::nullopt, start, RegionRecipient<ScriptedConnection>{kA, &a});
  a.refuse = true;
  Encoders refused;
  EXPECT_EQ(pass(kMeter, refused, RegionRecipient<ScriptedConnection>{kA, &a}), 0u);
  a.refuse = false;
  Encoders after;
  pass(kPlayhead, after, RegionRecipient<ScriptedConnection>{kA, &a});
  EXPECT_EQ(a.got.back(), "whole") << "what it holds after a refused chunk is not known";

  Encoders failing{.failing = true};
  EXPECT_EQ(pass(kMeter, failing, RegionRecipient<ScriptedConnection>{kA, &a}), 0u);
  Encoders next;
  pass(kPlayhead, next, RegionRecipient<ScriptedConnection>{kA, &a});
  EXPECT_EQ(a.got.back(), "0,0 320,0 on 2") << "nothing was sent: it still holds frame 2";
}

// Regions encoded at a lower quality than the collaborator's last whole frame (the quality of the
// moment fell) stay beside the better picture around them: a whole frame replaces them once its last is
// kRefreshEvery old and the quality has risen above theirs again. Regions as good or better need none,
// however long it has been, and while the quality stays low a whole frame would mend nothing.
TEST(RegionFanout, APeriodicWholeFrameOnlyOnceRegionsCameAtALowerQualityThanTheLastWholeFrame) {
  struct Step {
    std::chrono::milliseconds wait;  // since the step before (the first: since a whole frame at 75)
    std::uint8_t quality;            // of the moment
    bool whole;                      // what it brings: a whole frame, or the region that changed
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr auto kDue = std::chrono::duration_cast<std::chrono::milliseconds>(RegionFanout::kRefreshEvery);
  const Case kCases[] = {
      {"as good", {{0ms, 75, false}, {kDue, 75, false}, {kDue, 75, false}}},
      {"better", {{0ms, 80, false}, {kDue, 90, false}}},
      {"worse, and still as low", {{0ms, 70, false}, {kDue, 70, false}, {kDue, 70, false}}},
      {"worse, then better: the worse is still on show",
       {{0ms, 70, false}, {0ms, 80, false}, {kDue - 1ms, 80, false}, {1ms, 80, true}}},
      {"worse, then better and mended", {{0ms, 70, false}, {kDue, 72, true}, {kDue, 72, false}}},
  };
  // Each step changes a region of its own, so none goes rough.
  const PixelRect kSpots[] = {{0, 0, 64, 64}, {320, 0, 64, 64}, {0, 320, 64, 64}, {320, 320, 64, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RegionFanout fanout;
    std::uint32_t sequence = 1;
    Pass pass{fanout, sequence, {}};
    ScriptedConnection a;
    Encoders start;
    pass(std::nullopt, start, RegionRecipient<ScriptedConnection>{kA, &a});
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      pass.now += s.wait;
      Encoders now{.quality = s.quality};
      ASSERT_EQ(pass(std::vector<PixelRect>{kSpots[i]}, now, RegionRecipient<ScriptedConnection>{kA, &a}),
                1u);
      EXPECT_EQ(a.got.back() == "whole", s.whole) << "step " << i << ": " << a.got.back();
    }
  }
}

// 640x480 in 64x64 regions: 75 of them add up to the window, and twice that, long after the last whole
// frame, is still no reason for another (each is encoded afresh from the capture; rough, as the meter
// keeps changing).
TEST(RegionFanout, RegionsAsGoodAsTheWholeFrameNeverBringAnotherHoweverMuchTheyAddUpTo) {
  RegionFanout fanout;
  std::uint32_t sequence = 1;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a;
  Encoders start;
  pass(std::nullopt, start, RegionRecipient<ScriptedConnection>{kA, &a});
  pass.now += 2 * RegionFanout::kRefreshEvery;
  for (int i = 0; i < 150; ++i) {
    Encoders small;
    pass(kMeter, small, RegionRecipient<ScriptedConnection>{kA, &a});
    ASSERT_EQ(a.got.back(), (i == 0 ? "0,0 on " : "0,0~ on ") + std::to_string(sequence - 2)) << i;
  }
}

TEST(RegionFanout, WhileItsAcknowledgementsLagACollaboratorIsHeldAndCatchesUpFromWhatItHolds) {
  RegionFanout fanout;
  std::uint32_t sequence = 50;
  Pass pass{fanout, sequence, {}};
  ScriptedConnection a;
  AckWindow acks;
  const RegionRecipient<ScriptedConnection> acking{kA, &a, &acks};
  Encoders e1, e2, e3, e4;
  pass(std::nullopt, e1, acking);  // frame 50
  pass(kMeter, e2, acking);        // frame 51: two unacknowledged
  EXPECT_EQ(acks.frames_in_flight(), 2u);
  EXPECT_EQ(pass(kPlayhead, e3, acking), 0u);
  EXPECT_EQ(e3.wholes + e3.passes.size(), 0u) << "nothing is encoded for a collaborator that is held";
  EXPECT_TRUE(fanout.anyone_lacks(kWindow, std::span(&acking, 1)));

  ASSERT_TRUE(acks.acknowledged(51, pass.now + 20ms));
  pass.now += 20ms;
  EXPECT_EQ(pass.again(e4, acking), 1u);
  EXPECT_EQ(a.got.back(), "320,0 on 51") << "the playhead it missed, from its picture";
  EXPECT_EQ(acks.frames_in_flight(), 1u);
  EXPECT_FALSE(fanout.anyone_lacks(kWindow, std::span(&acking, 1)));
}

}  // namespace
}  // namespace velarin::host
