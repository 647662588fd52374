/*
 * Picks the counter for one status code out of a metrics page by regular expression, with the page
 * either passed in or fetched over HTTP.
 */
#include "support/counters.h"

#include <regex>

#include "support/http_client.h"

namespace zrstest {

long counterValue(const std::string& metricsText, const std::string& code) {
  std::regex re("request_signer_remote_write_http_requests_total\\{status_code=\"" + code + "\"\\} ([0-9]+)");
  std::smatch match;
  if (std::regex_search(metricsText, match, re)) return std::stol(match[1]);
  return 0;
}

long counterValue(uint16_t port, const std::string& code) {
  // A failed request leaves the body empty, so it also reads as 0.
  return counterValue(httpRequest(port, {.method = "GET", .target = "/metrics"}).body, code);
}

}  // namespace zrstest
