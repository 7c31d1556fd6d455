#include "tls_context.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

namespace velarin::signal {

namespace asio = boost::asio;

Result<std::shared_ptr<asio::ssl::context>> load_tls_context(const std::filesystem::path& cert_file,
                                                             const std::filesystem::path& key_file) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  // The key first: loaded after the certificate, a key of another pair fails with OpenSSL's bare "key
  // values mismatch"; loaded before, the mismatch is left for the check below to name.
  tls->use_private_key_file(key_file.string(), asio::ssl::context::pem, ec);
  if (ec) return make_error(fmt::format("Cannot load key {}: {}", key_file.string(), ec.message()));
  tls->use_certificate_chain_file(cert_file.string(), ec);
  if (ec) return make_error(fmt::format("Cannot load certificate {}: {}", cert_file.string(), ec.message()));
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return make_error(fmt::format("The key {} does not belong to the certificate {}", key_file.string(),
                                  cert_file.string()));
  }
  return tls;
}

}  // namespace velarin::signal
