// The collaborators' page: only its own files at the top of the page folder are served, with their types.

#include <fstream>

#include <gtest/gtest.h>

#include "flow_helpers.h"
#include "http_helpers.h"
#include "page_files.h"

namespace velarin::testing {
namespace {

namespace fs = std::filesystem;

// Builds a page folder full of files that must and must not be reachable, then asks for them first
// through PageFiles directly and then over HTTPS from a running server. The folder lies inside a
// larger temporary one, so paths and links that lead out of it have a real file to hit and a
// refusal can't be put down to a missing file. The later tests use no fixture: one walks the
// shipped page folder, the other runs the server without a page.
class PageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velarin-page.XXXXXX").string();
    // The X's are replaced in place, so base_ can only be taken from the string after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "page";
    fs::create_directories(root_ / "tests");
    fs::create_directories(root_ / "js");
    write(root_ / "index.html", "<!doctype html><title>join</title>");
    write(root_ / "app.mjs", "export {}");
    write(root_ / "style.css", "body{}");
    write(root_ / "a b.html", "space");
    write(root_ / "tests" / "page.test.mjs", "test()");
    // With an index here, a refused "/js/" shows that sub-folders are closed, not that there was
    // nothing to serve.
    write(root_ / "js" / "index.html", "nested index");
    write(root_ / "js" / "app.js", "nested script");
    write(root_ / ".env", "SECRET=1");
    write(root_ / "notes.txt", "not a page file");
    write(root_ / "build.sh", "#!/bin/sh");
    write(base_ / "outside.html", "not for you");
    fs::create_directories(base_ / "elsewhere");
    write(base_ / "elsewhere" / "index.html", "escaped");
    // Four kinds of link: to a file outside, to a folder outside, to a page file beside it, and to
    // a file in a sub-folder. Only the third may be served, so what counts is where a link ends
    // and not where it lies.
    fs::create_symlink(base_ / "outside.html", root_ / "link-out.html");
    fs::create_directory_symlink(base_ / "elsewhere", root_ / "dir-out");
    fs::create_symlink(root_ / "style.css", root_ / "link-in.css");
    fs::create_symlink(root_ / "tests" / "page.test.mjs", root_ / "link-tests.mjs");
    // A folder with a permitted extension, which a check of the name alone would let through.
    fs::create_directory(root_ / "folder.js");
  }
  void TearDown() override {
    // With an error code remove_all doesn't throw, so a failed clean-up can't fail the test.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // anything reads it.
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path base_, root_;
};

TEST_F(PageFolder, ResolvesOnlyPageFilesAtTheTopOfTheFolder) {
  auto page = signal::PageFiles::open(root_);
  ASSERT_TRUE(page);
  struct Case {
    const char* target;
    const char* file;  // relative to the page folder, or nullptr when refused
    const char* type;
  };
  // Refusals have to hold after decoding: "/js%2f..%2f..%2foutside.html" becomes
  // /js/../../outside.html, which is the real file above the page folder. "/index.html%00.js" ends
  // in a permitted extension, but a C string would stop at the zero byte and open index.html.
  const Case cases[] = {
      {"/", "index.html", "text/html; charset=utf-8"},
      {"/index.html?session=abc", "index.html", "text/html; charset=utf-8"},
      {"/app.mjs", "app.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "style.css", "text/css; charset=utf-8"},
      {"/a%20b.html", "a b.html", "text/html; charset=utf-8"},
      {"/link-in.css", "style.css", "text/css; charset=utf-8"},
      {"/missing.html", nullptr, nullptr},
      {"/tests/page.test.mjs", nullptr, nullptr},
      {"/tests/", nullptr, nullptr},
      {"/js/app.js", nullptr, nullptr},
      {"/js/", nullptr, nullptr},
      {"/js", nullptr, nullptr},
      {"/folder.js", nullptr, nullptr},
      {"/notes.txt", nullptr, nullptr},
      {"/build.sh", nullptr, nullptr},
      {"/../outside.html", nullptr, nullptr},
      {"/js/../../outside.html", nullptr, nullptr},
      {"/%2e%2e/outside.html", nullptr, nullptr},
      {"/tests%2fpage.test.mjs", nullptr, nullptr},
      {"/js%2f..%2f..%2foutside.html", nullptr, nullptr},
      {"/.env", nullptr, nullptr},
      {"/link-out.html", nullptr, nullptr},
      {"/link-tests.mjs", nullptr, nullptr},
      {"/dir-out/", nullptr, nullptr},
      {"/dir-out/index.html", nullptr, nullptr},
      {"//index.html", nullptr, nullptr},
      {"//etc/passwd", nullptr, nullptr},
      {"/index.html%00.js", nullptr, nullptr},
      {"http://example.com/index.html", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto file = page->resolve(c.target);
    if (!c.file) {
      // The path is only evaluated when the expectation fails, and then there is a file to read it
      // from.
      EXPECT_FALSE(file) << file->path;
      continue;
    }
    ASSERT_TRUE(file);
    // The result must be the resolved path, so "/link-in.css" gives style.css. canonical also
    // covers a temporary folder that is itself reached through a link.
    EXPECT_EQ(file->path, fs::canonical(root_ / c.file));
    EXPECT_EQ(file->content_type, c.type);
  }
}

Result<HttpAnswer> https_request(const SignalServerProcess& server, boost::beast::http::verb method,
                                 const std::string& target) {
  // The qualified name is needed: inside this unnamed namespace the overload above hides the
  // helper that takes a port and a CA file.
  return velarin::testing::https_request(server.port(), server.certificates().ca_file, method, target);
}

TEST_F(PageFolder, ServedOverHttps) {
  namespace http = boost::beast::http;
  auto server = start_server({.page_dir = root_});
  ASSERT_TRUE(server);
  struct Case {
    http::verb method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // Forbidden files get the same 404 and body as a missing one, so the answer doesn't tell that
  // they exist.
  const Case cases[] = {
      {http::verb::get, "/", 200, "<!doctype html><title>join</title>"},
      {http::verb::get, "/app.mjs", 200, "export {}"},
      {http::verb::head, "/style.css", 200, ""},
      {http::verb::get, "/missing.js", 404, "Not found\n"},
      {http::verb::get, "/tests/page.test.mjs", 404, "Not found\n"},
      {http::verb::get, "/notes.txt", 404, "Not found\n"},
      {http::verb::get, "/../outside.html", 404, "Not found\n"},
      {http::verb::get, "/link-out.html", 404, "Not found\n"},
      {http::verb::post, "/", 405, "Method not allowed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = https_request(*server, c.method, c.target);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  auto js = https_request(*server, http::verb::get, "/app.mjs");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript; charset=utf-8");
  // The WebSocket endpoint still works beside the page.
  auto client = connect_client(*server);
  // A page folder must not take over the WebSocket path, so a client still has to connect and
  // register.
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->register_remote());
}

// The page as it ships: each of its own files is served, and none of its tests.
TEST(Page, TheRealPageFolderServesItsFilesAndNotItsTests) {
  namespace http = boost::beast::http;
  const fs::path page_dir = VELARIN_PAGE_DIR;
  auto server = start_server({.page_dir = page_dir});
  ASSERT_TRUE(server);
  std::size_t served = 0, refused = 0;
  for (const auto& entry : fs::recursive_directory_iterator(page_dir)) {
    if (!entry.is_regular_file()) continue;
    // Relative with forward slashes, so it can be used as the request path. It is sent without
    // escaping, so page file names must not need any.
    const std::string relative = fs::relative(entry.path(), page_dir).generic_string();
    SCOPED_TRACE(relative);
    // Only files directly in the folder count as served; anything deeper is expected to give 404,
    // whatever its type.
    const bool top = entry.path().parent_path() == page_dir;
    auto answer = https_request(*server, http::verb::get, "/" + relative);
    ASSERT_TRUE(answer) << answer.message();
    EXPECT_EQ(answer->status, top ? 200u : 404u);
    // Both counters have the same type, so the conditional yields the variable itself and the
    // right one is incremented.
    ++(top ? served : refused);
  }
  // Without these two checks the test would also pass on an empty folder, or on one without
  // sub-folders, having compared nothing.
  EXPECT_GT(served, 0u);
  EXPECT_GT(refused, 0u) << "the page's tests live in a sub-folder";
}

TEST(Page, WithoutAPageFolderEverythingIs404AndWebSocketsOnlyOnWs) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto answer = https_request(*server, boost::beast::http::verb::get, "/");
  ASSERT_TRUE(answer) << answer.message();
  EXPECT_EQ(answer->status, 404u);
  // The upgrade itself must fail on another path, so there is no client to register.
  auto elsewhere = SignalTestClient::connect(*server, {.target = "/other"});
  EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace velarin::testing
