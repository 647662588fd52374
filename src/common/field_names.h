#pragma once
// Header names as a parser read them, made canonical. Most fields a peer
// sends are ones Beast's parser recognises: their canonical spelling is
// looked up, not worked out again for every request.
#include <boost/beast/http/field.hpp>
#include <string>
#include <string_view>

namespace proxy {

// canonicalHeaderName(text), where known is what the parser recognised text
// as (field::unknown for a name it does not know).
std::string canonicalFieldName(boost::beast::http::field known, std::string_view text);

}  // namespace proxy
