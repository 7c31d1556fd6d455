/*
 * Maps a request target to a file of one folder and its content type, or to nothing. open() fixes
 * the folder's real path once, and resolve() then checks the name before touching the disk and the
 * file's real path after it. The extension table decides what may be served and also supplies the
 * list in the help.
 */
#include "page_files.h"

#include <array>
#include <system_error>
#include <utility>

#include <boost/url/parse.hpp>

namespace velarin::signal {
namespace {

// Compared exactly, so "A.HTML" is not served.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPageTypes{{
    {".html", "text/html; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".json", "application/json"},
}};

bool acceptable_name(const std::string& s) {
  if (s.empty() || s.front() == '.') return false;  // also "." and ".."
  // Segments arrive decoded, so "%2F" can put a slash inside one name. The length 3 is needed
  // because the text holds a zero character.
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

std::optional<PageFiles> PageFiles::open(const std::filesystem::path& root) {
  std::error_code ec;
  // With links resolved here, comparing the parent folder in resolve() is exact.
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
  return PageFiles(std::move(canonical));
}

std::optional<PageFiles::File> PageFiles::resolve(std::string_view target) const {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  const auto segments = url->segments();
  std::string name = "index.html";
  if (!segments.empty()) {
    if (segments.size() != 1) return std::nullopt;
    name = std::string(*segments.begin());
    if (name.empty()) name = "index.html";  // "/"
  }
  if (!acceptable_name(name) || !page_content_type(name)) return std::nullopt;
  std::error_code ec;
  auto real = std::filesystem::canonical(root_ / name, ec);
  // A link inside the folder may name another of its files, nothing further away.
  if (ec || real.parent_path() != root_ || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  // Taken from the link's target: a.html pointing to b.png is sent as a PNG, and a target of an
  // unlisted type is refused.
  auto type = page_content_type(real);
  if (!type) return std::nullopt;
  return File{real, *type};
}

std::optional<std::string_view> page_content_type(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  for (const auto& [known, type] : kPageTypes) {
    if (ext == known) return type;
  }
  return std::nullopt;
}

std::string page_extensions_text() {
  std::string text;
  // Follows the table's order, so a new entry appears in the help by itself.
  for (const auto& [ext, type] : kPageTypes) {
    if (!text.empty()) text += ", ";
    text += ext;
  }
  return text;
}

}  // namespace velarin::signal
