#pragma once
// The listener's request parser; reading goes through the capped reader
// (common/capped_read.h) shared with the outbound client.
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

#include "common/capped_read.h"
#include "common/headers.h"

namespace proxy::http {

// The request parser. The head's fields go straight into a HeaderMap
// (canonical names, arrival order), the only copy made of them; a head with
// more than limits.fields fields ends with LimitError::TooManyFields, a name
// or value over limits.field with LimitError::FieldTooLarge. Trailer fields
// are checked for size and dropped. Everything else (method, target,
// version, keep-alive, framing) is Beast's.
class RequestParser final : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  // With the head limit from limits and no limit on the body (bodies are
  // streamed).
  explicit RequestParser(const ReadLimits& limits);

  // The head's fields; taken whole by the one request they belong to.
  HeaderMap& fields() { return fields_; }

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override;

  HeaderMap fields_;
  size_t fieldLimit_;
  size_t countLimit_;
};

}  // namespace proxy::http
