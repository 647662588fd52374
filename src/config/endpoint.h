#pragma once
// The endpoint every request is forwarded to. Without a usable one the proxy
// could only answer errors, so start-up and the configuration check both
// refuse it through this one rule.
#include <string>

#include "common/result.h"
#include "common/url.h"

namespace proxy {

// The endpoint parsed: an http:// or https:// URL with a host. The errors
// name the setting and show the URL with any password masked.
Result<Url> parseEndpoint(const std::string& endpoint);

}  // namespace proxy
