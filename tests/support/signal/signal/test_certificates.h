#pragma once
// A throwaway CA and a server certificate for localhost / 127.0.0.1, made once per test process in a
// private temporary folder (removed at exit) by scripts/make-test-certs.

#include <filesystem>

namespace velarin::testing {

struct TestCertificates {
  std::filesystem::path dir;
  std::filesystem::path ca_file;    // trust anchor for clients (PEM)
  std::filesystem::path cert_file;  // server certificate (PEM)
  std::filesystem::path key_file;   // server key (PEM)
};

// Throws std::runtime_error with the script's output when the certificates cannot be made.
const TestCertificates& test_certificates();

}  // namespace velarin::testing
