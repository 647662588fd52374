#pragma once
// The program's response counter as its metrics page shows it.
#include <cstdint>
#include <string>

namespace zrstest {

// The request_signer_remote_write_http_requests_total sample for one status
// code in a metrics page; 0 when it is not there (not counted yet).
long counterValue(const std::string& metricsText, const std::string& code);
// The same, read from GET /metrics of the program listening on port.
long counterValue(uint16_t port, const std::string& code);

}  // namespace zrstest
