/*
 * Shares one X client window through a host session on a local signaling server, and gives tests
 * the means to drive that session and judge its output. SetUp builds each part before the ones
 * that need it and sets handle last, so the helpers that go through handle need a SetUp that
 * succeeded. A test joins a collaborator, waits for its event, then grants a level; the results
 * come back through runtime, while the host's UI events are looked up in the shared events record.
 * The free functions need no session: they make a sound file to play and check received pictures.
 */
#include "e2e_session.h"

#include <turbojpeg.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "media/assemble_media.h"
#include "pattern.h"

#include <unistd.h>

namespace velarin::e2e {

using namespace std::chrono_literals;

std::filesystem::path write_tone(int seconds) {
  // The process id keeps test processes running side by side apart; a second call in the same
  // process overwrites the first file.
  const auto path =
      std::filesystem::temp_directory_path() / ("velarin-e2e-tone-" + std::to_string(::getpid()) + ".wav");
  const std::uint32_t rate = 48000, frames = rate * static_cast<std::uint32_t>(seconds);
  std::vector<std::int16_t> samples(std::size_t{frames} * 2);
  // Both channels get the same value, interleaved left and right. The product is a double from its
  // first factor on, so it can't overflow an integer.
  for (std::uint32_t i = 0; i < frames; ++i)
    samples[2 * i] = samples[2 * i + 1] = std::int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate));
  std::ofstream out(path, std::ios::binary);
  // The integers go out in memory order, which matches WAV's little-endian fields only on a
  // little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  // 36 counts the header bytes after the size field: 4 for WAVE, 24 for the format chunk, 8 for
  // the data chunk's head. For 25 seconds, bytes is 4,800,000 and the size field 4,800,036.
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(2), u32(rate),
      u32(rate * 4), u16(4), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
  return path;
}

std::optional<DecodedFrame> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  // The deleter frees the decompressor on every return path below.
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  if (!tj) return std::nullopt;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) !=
      0)
    return std::nullopt;
  // The header is read first because its width and height size this buffer; a 320x240 picture
  // takes 307,200 bytes.
  DecodedFrame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  // The 0 after width is the pitch: rows are packed without padding, which the index arithmetic in
  // pattern_mismatches relies on.
  if (tjDecompress2(tj.get(), jpeg.data(), jpeg.size(), frame.pixels.data(), width, 0, height, TJPF_RGBX,
                    0) != 0)
    return std::nullopt;
  return frame;
}

int pattern_mismatches(const DecodedFrame& frame, int tolerance) {
  int bad = 0;
  // Away from the edges, where chroma subsampling blurs across the border.
  for (int y = 8; y < frame.height - 8; y += 16) {
    // In a 320x240 frame x runs from 8 to 296 and y from 8 to 216, so 19 by 14 points, 266 in all.
    // A frame 16 pixels or less in either direction has no points and yields 0, so check the size
    // separately.
    for (int x = 8; x < frame.width - 8; x += 16) {
      const auto want = velarin::test::pattern_rgb(x, y);
      const std::uint8_t* got = &frame.pixels[(std::size_t(y) * frame.width + x) * 4];
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(got[c]) - int(want[c])) > tolerance) {
          ++bad;
          // A point counts once, however many of its channels are off.
          break;
        }
    }
  }
  return bad;
}

void E2eSession::SetUp() {
  wm = std::make_unique<velarin::test::WindowManager>();
  ASSERT_TRUE(wm->running()) << "openbox did not start";
  window = std::make_unique<velarin::test::TestXClient>(std::vector<std::string>{
      "--class", "VelarinE2e", "--title", "Shared window", "--size",
      std::to_string(kWindowWidth) + "x" + std::to_string(kWindowHeight), "--position", "150,90"});
  ASSERT_TRUE(window->ready()) << "the test X client did not draw its window";

  auto started = testing::SignalServerProcess::start();
  ASSERT_TRUE(started.ok()) << started.message();
  server = std::move(*started);

  auto made = host::PeerFactory::create({.allow_loopback = true});
  ASSERT_TRUE(made.ok()) << made.message();
  factory = std::move(*made);

  app::media::MediaOptions media;
  media.ice_config = loopback_ice();
  media.peer_factory = factory;
  app::session::StartOptions options;
  options.endpoint = server->url();
  std::ifstream ca(server->certificates().ca_file);
  std::stringstream pem;
  pem << ca.rdbuf();
  options.trust.extra_ca_pem = pem.str();
  // A promise takes one value only, so a second call of this callback would throw.
  options.on_session_end = [this](app::session::SessionEnd) { session_ended.set_value(); };
  auto assembly = app::media::streaming_media_assembly(runtime.context().get_executor(), std::move(media));
  auto started_host = runtime.run(app::session::start_host(events, {window->window()}, std::string(kPassword),
                                                           std::move(assembly), std::move(options)));
  ASSERT_TRUE(started_host.ok()) << started_host.message();
  handle = std::move(*started_host);
}

void E2eSession::TearDown() {
  // VELARIN_E2E_LOG_DUMP=FILE appends each test's application log lines to FILE.
  if (const char* dump = std::getenv("VELARIN_E2E_LOG_DUMP")) {
    std::ofstream out(dump, std::ios::app);
    for (const auto& line : logs.lines()) out << line << "\n";
  }
  // Empty when SetUp stopped at a failed assertion, since there is then no session to end.
  if (handle) {
    runtime.run(handle->stop());
    // The session releases its media on its own strand; the runtime must outlive that.
    EXPECT_EQ(session_ended.get_future().wait_for(15s), std::future_status::ready)
        << "the session did not end";
    // Once the session has ended nothing of it may keep the media (and its threads) alive.
    std::weak_ptr<app::session::SessionMedia> media = handle->streaming_manager();
    // The weak pointer had to be taken through the handle before this, and it doesn't keep the
    // media alive itself.
    handle.reset();
    EXPECT_TRUE(velarin::test::eventually([&] { return media.expired(); }, 10s))
        << "the media outlived the session";
  }
}

std::unique_ptr<collaborator::TestCollaborator> E2eSession::join(std::vector<std::string> accepts,
                                                                 bool compose) {
  collaborator::CollaboratorOptions o;
  o.accepts = std::move(accepts);
  o.compose = compose;
  o.server_url = server->url();
  o.ca_file = server->certificates().ca_file.string();
  o.session_id = handle->session_id();
  o.password = kPassword;
  o.ice = loopback_ice();
  o.factory = factory;
  auto joined = collaborator::TestCollaborator::start(std::move(o));
  EXPECT_TRUE(joined.ok()) << joined.message();
  // ASSERT_TRUE can't be used in a function that returns a value, so the caller gets null and must
  // check for it.
  if (!joined) return nullptr;
  return std::move(*joined);
}

// A failed admit returns before WebRTC is started, but only from this helper: the test body runs
// on unless it checks for the failure.
void E2eSession::grant(const ClientId& id, PermissionLevel level) {
  ASSERT_TRUE(runtime.run(handle->admit(id.to_string(), level)).ok());
  ASSERT_TRUE(runtime.run(handle->start_webrtc(id.to_string())).ok());
}

void E2eSession::change(const ClientId& id, PermissionLevel level) {
  ASSERT_TRUE(runtime.run(handle->change_level(id.to_string(), level)).ok());
}

void E2eSession::refuse(const ClientId& id) {
  ASSERT_TRUE(runtime.run(handle->refuse(id.to_string())).ok());
  ASSERT_TRUE(
      runtime.run(handle->kick_client(id.to_string(), std::string("Connection denied by host"))).ok());
}

// Searches the whole record on each try, so a matching event from before the call satisfies it at
// once. To wait for a repeat, compare count_events instead.
bool E2eSession::wait_for_event(std::string_view name, const ClientId& id, std::chrono::milliseconds limit) {
  return velarin::test::eventually(
      [&] {
        for (const auto& [event, payload] : events->events())
          if (event == name && payload.find(id.to_string()) != std::string::npos) return true;
        return false;
      },
      limit);
}

int E2eSession::count_events(std::string_view name, const ClientId& id) {
  int n = 0;
  for (const auto& [event, payload] : events->events())
    if (event == name && payload.find(id.to_string()) != std::string::npos) ++n;
  return n;
}

std::size_t E2eSession::peer_count() {
  return runtime.run(handle->streaming_manager()->peer_count());
}

std::vector<std::string> E2eSession::window_input(std::chrono::milliseconds quiet) {
  return window->process().drain(quiet);
}

}  // namespace velarin::e2e
