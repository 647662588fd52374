#pragma once
// "/-/healthy" and "/-/ready", the probe routes: answered by the process
// itself with a short plain-text body, never forwarded or signed. Both take
// GET and HEAD only.
//   /-/healthy  200 while the process serves.
//   /-/ready    200 when a request could be signed now: the credential's key
//               signs, and with the token header on the token holder has a
//               valid token (renewing it when due, as a request would);
//               503 with the reason otherwise.
#include <memory>
#include <optional>
#include <string>

#include "http/http_server.h"
#include "signing/signer.h"
#include "signing/signer_source.h"
#include "signing/token.h"

namespace proxy {

Task<void> healthyHandler(http::ResponseWriter& w, http::Request& r);

// Why a request could not be signed now, or nothing when it could. holder is
// null when the token header is off. The reason names no secret. A token due
// for renewal is awaited as a request's is.
Task<std::optional<std::string>> notReadyReason(const Signer& signer, TokenHolder* holder);

class ReadinessHandler {
 public:
  ReadinessHandler(std::shared_ptr<const SignerSource> signers, std::shared_ptr<TokenHolder> holder);
  Task<void> operator()(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<const SignerSource> signers_;
  std::shared_ptr<TokenHolder> holder_;
};

}  // namespace proxy
