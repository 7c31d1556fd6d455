#pragma once
// Throwaway certificates made in memory: one CA and server certificates it signs for chosen names.

#include <memory>
#include <string>
#include <vector>

namespace velarin::app::testing {

struct ServerCertificate {
  std::string certificate_pem;
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& pem() const { return ca_pem_; }
  // subjectAltName entries such as "DNS:localhost", "IP:127.0.0.1".
  ServerCertificate issue(const std::vector<std::string>& alt_names) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string ca_pem_;
};

}  // namespace velarin::app::testing
