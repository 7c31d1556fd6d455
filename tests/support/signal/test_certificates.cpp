#include "signal/test_certificates.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace velarin::testing {
namespace {

struct OwnedCertificates {
  TestCertificates certs;
  ~OwnedCertificates() {
    std::error_code ec;
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
  }
};

TestCertificates make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velarin-certs.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot make a temporary folder for certificates");
  TestCertificates certs;
  certs.dir = pattern;
  certs.ca_file = certs.dir / "ca.pem";
  certs.cert_file = certs.dir / "server.pem";
  certs.key_file = certs.dir / "server.key";

  const std::string command =
      std::string("'") + VELARIN_SOURCE_DIR + "/scripts/make-test-certs' '" + pattern + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("Cannot run scripts/make-test-certs");
  std::string output;
  std::array<char, 512> buffer;
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  const int status = pclose(pipe.release());
  if (status != 0) throw std::runtime_error("scripts/make-test-certs failed: " + output);
  return certs;
}

}  // namespace

const TestCertificates& test_certificates() {
  static const OwnedCertificates owned{make()};
  return owned.certs;
}

}  // namespace velarin::testing
