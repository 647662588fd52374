#pragma once
// A request-time internal fault: a failure inside one request that is no
// error value (the token validity file cannot be rewritten, the random source
// or a digest fails). Only the connection loop catches it: it logs the text
// through the plain standard-error logger, closes the client's connection
// without answering, and goes on serving.
#include <stdexcept>
#include <string>

namespace proxy {

class InternalFault : public std::runtime_error {
 public:
  explicit InternalFault(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace proxy
