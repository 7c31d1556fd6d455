/*
 * Loads the relay's shared secret and signs user names with it: issue joins expiry and id into a
 * user name, and relay_credential turns that into the matching credential.
 */
#include "relay_credentials.h"

#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velarin::signal {

std::string relay_credential(std::string_view secret, std::string_view user_name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(user_name.data()), user_name.size(), digest, &digest_size);
  // Base64 gives 4 characters per 3 bytes, rounded up: the 20 bytes of SHA-1 need 4 * ((20 + 2) /
  // 3) = 28. EVP_EncodeBlock also writes a terminating zero, which lands on the string's own.
  std::string out(4 * ((digest_size + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(digest_size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

Result<RelayCredentials> RelayCredentials::load(std::vector<std::string> urls,
                                                const std::filesystem::path& secret_file) {
  std::ifstream in(secret_file);
  if (!in) return make_error(fmt::format("Cannot read the relay secret file {}", secret_file.string()));
  std::string line;
  std::getline(in, line);
  // Counting \r as white space copes with Windows line ends: "  abc\r" has first 2 and last 4, so
  // 3 characters are kept.
  const auto first = line.find_first_not_of(" \t\r");
  const auto last = line.find_last_not_of(" \t\r");
  if (first == std::string::npos) {
    return make_error(fmt::format("The relay secret file {} is empty", secret_file.string()));
  }
  return RelayCredentials(std::move(urls), line.substr(first, last - first + 1));
}

IceServer RelayCredentials::issue(std::string_view id, std::chrono::system_clock::time_point expiry) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  IceServer server;
  server.urls = urls_;
  server.username = fmt::format("{}:{}", seconds, id);
  // Signs the exact text sent as the user name, so that must be set first.
  server.credential = relay_credential(secret_, *server.username);
  return server;
}

}  // namespace velarin::signal
