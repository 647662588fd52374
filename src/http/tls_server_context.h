#pragma once
// The listener's TLS: TLS 1.2 only, the configured suites, the certificate
// chain and key from PEM files.
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "common/result.h"
#include "http/http_server.h"

namespace proxy::http {

Result<std::unique_ptr<boost::asio::ssl::context>> makeTlsServerContext(const TlsSettings& settings);

}  // namespace proxy::http
