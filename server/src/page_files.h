#pragma once
// The collaborators' web page: static files under one directory, served over https. A request can only
// ever reach a regular file inside that directory (no "..", no hidden names, no symlink leading out).

#include <filesystem>
#include <optional>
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

  // `target` is the request target ("/", "/app.js?v=2"); "/" and "dir/" mean their index.html.
  std::optional<File> resolve(std::string_view target) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  explicit PageFiles(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;  // canonical
};

std::string_view content_type_for(const std::filesystem::path& file);

}  // namespace velarin::signal
