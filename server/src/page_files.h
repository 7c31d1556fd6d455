#pragma once
// The collaborators' web page: the files directly inside one directory, served over https. Only a
// regular file at the top of that directory with one of the page's own extensions is ever reached: no
// sub-folder (the page's tests live in one), no hidden name, no "..", no symlink leading elsewhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velarin::signal {

class PageFiles {
 public:
  struct File {
    std::filesystem::path path;
    std::string_view content_type;
  };

  // Fails when the directory does not exist.
  static std::optional<PageFiles> open(const std::filesystem::path& root);

  // `target` is the request target ("/", "/app.mjs?v=2"); "/" means index.html.
  std::optional<File> resolve(std::string_view target) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit PageFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

// The content type of a servable file name, or nothing when its extension is not one of the page's.
std::optional<std::string_view> page_content_type(const std::filesystem::path& file);
// The servable extensions for --help, e.g. ".html, .mjs, ...".
std::string page_extensions_text();

}  // namespace velarin::signal
