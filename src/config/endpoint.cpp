/*
 * Refuses an endpoint in steps: unset, unparsable, wrong scheme, no host. The errors after the
 * first show the masked URL.
 */
#include "config/endpoint.h"

#include "common/json.h"
#include "config/models.h"

namespace proxy {

Result<Url> parseEndpoint(const std::string& endpoint) {
  if (endpoint.empty())
    return Error{
        "endpoint is not set: give the URL (http:// or https://) to forward to as endpoint in the configuration file "
        "or in the ENDPOINT environment variable"};
  const std::string shown = json::quote(maskUrlPassword(endpoint));
  auto url = parseUrl(endpoint);
  if (!url) {
    // The parser's text repeats the URL unmasked; keep only its reason.
    std::string why = url.error();
    // Takes the last `": `, since the URL itself may hold one. The call with position 0 tests for
    // the prefix.
    if (size_t cut = why.rfind("\": "); why.rfind("parse \"", 0) == 0 && cut != std::string::npos)
      why = why.substr(cut + 3);
    return Error{"endpoint " + shown + " is not a valid URL: " + why};
  }
  if (url->Scheme != "http" && url->Scheme != "https")
    return Error{"endpoint " + shown + " is not an http:// or https:// URL"};
  if (url->Host.empty()) return Error{"endpoint " + shown + " has no host"};
  return url;
}

}  // namespace proxy
