#pragma once
// The server's TLS context: its certificate chain and key, loaded whole or not at all, so a reload that
// fails (a renewal half written, a key that does not match) leaves the pair in use untouched.

#include <filesystem>
#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "velarin/shared/result.h"

namespace velarin::signal {

Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_context(const std::filesystem::path& cert_file,
                                                                    const std::filesystem::path& key_file);

}  // namespace velarin::signal
