/*
 * Makes one set of test certificates per process, on the first call for them. A function-local
 * static holds the result of `make`, which has a script fill a fresh temporary folder, and its
 * destructor deletes that folder at exit.
 */
#include "signal/test_certificates.h"

#include "child_process.h"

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
    // With an error code passed in, a failed removal is reported there instead of thrown out of a
    // destructor.
    if (!certs.dir.empty()) std::filesystem::remove_all(certs.dir, ec);
  }
};

TestCertificates make() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velarin-certs.XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("Cannot make a temporary folder for certificates");
  TestCertificates certs;
  // mkdtemp has replaced the X's inside `pattern`, so it now holds the real path.
  certs.dir = pattern;
  certs.ca_file = certs.dir / "ca.pem";
  certs.cert_file = certs.dir / "server.pem";
  certs.key_file = certs.dir / "server.key";

  auto made = test::run_to_end({std::string(VELARIN_SOURCE_DIR) + "/scripts/make-test-certs", pattern});
  if (!made) throw std::runtime_error("scripts/make-test-certs failed: " + made.message());
  return certs;
}

}  // namespace

const TestCertificates& test_certificates() {
  static const OwnedCertificates owned{make()};
  return owned.certs;
}

}  // namespace velarin::testing
