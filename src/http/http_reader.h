#pragma once
// The listener's request parser; reading goes through the capped reader
// (common/capped_read.h) shared with the outbound client.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/capped_read.h"

namespace proxy::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

}  // namespace proxy::http
