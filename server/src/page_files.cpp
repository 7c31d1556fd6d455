#include "page_files.h"

#include <algorithm>
#include <string>
#include <system_error>

#include <boost/url/parse.hpp>

namespace velarin::signal {
namespace {

bool is_inside(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto [root_end, p_end] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return root_end == root.end();
}

bool acceptable_segment(const std::string& s) {
  if (s.empty() || s.front() == '.') return false;  // also "." and ".."
  return s.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos;
}

}  // namespace

std::optional<PageFiles> PageFiles::open(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  if (ec || !std::filesystem::is_directory(canonical, ec)) return std::nullopt;
  return PageFiles(std::move(canonical));
}

std::optional<PageFiles::File> PageFiles::resolve(std::string_view target) const {
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return std::nullopt;
  std::filesystem::path relative;
  const auto segments = url->segments();
  std::size_t index = 0;
  for (auto it = segments.begin(); it != segments.end(); ++it, ++index) {
    std::string segment = *it;
    const bool last = index + 1 == segments.size();
    if (segment.empty() && last) break;  // trailing slash: the folder's index
    if (!acceptable_segment(segment)) return std::nullopt;
    relative /= segment;
  }
  std::filesystem::path candidate = root_ / relative;
  std::error_code ec;
  if (relative.empty() || std::filesystem::is_directory(candidate, ec)) candidate /= "index.html";
  auto real = std::filesystem::canonical(candidate, ec);
  if (ec || !is_inside(root_, real) || !std::filesystem::is_regular_file(real, ec)) return std::nullopt;
  return File{real, content_type_for(real)};
}

std::string_view content_type_for(const std::filesystem::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

}  // namespace velarin::signal
