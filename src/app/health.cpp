#include "app/health.h"

#include <string>
#include <string_view>
#include <utility>

#include "common/fault.h"

namespace proxy {

namespace {

// 405 for any method but GET and HEAD; true when the probe may answer.
Task<bool> probeMethodAllowed(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") co_return true;
  HeaderMap headers;
  headers.set("Allow", "GET, HEAD");
  headers.set("Content-Type", "text/plain; charset=utf-8");
  co_await w.answer(405, headers, "Method Not Allowed\n");
  co_return false;
}

Task<void> answerText(http::ResponseWriter& w, int status, std::string_view text) {
  HeaderMap headers;
  headers.set("Content-Type", "text/plain; charset=utf-8");
  // A probe must see the state of now, never a copy kept on the way.
  headers.set("Cache-Control", "no-store");
  co_await w.answer(status, headers, text);
}

}  // namespace

Task<void> healthyHandler(http::ResponseWriter& w, http::Request& r) {
  const bool allowed = co_await probeMethodAllowed(w, r);
  if (!allowed) co_return;
  co_await answerText(w, 200, "OK\n");
}

Task<std::optional<std::string>> notReadyReason(const Signer& signer, TokenHolder* holder) {
  if (!signer.selfTest()) co_return "credential not usable: the key cannot sign";
  if (holder != nullptr) {
    // The renewal a request would make, off the loop as a request's; when the
    // token validity file cannot be written there is no valid token, and
    // every signed request would fail.
    try {
      co_await holder->awaitToken();
    } catch (const InternalFault&) {
      co_return "no valid token: the token validity file cannot be renewed";
    }
  }
  co_return std::nullopt;
}

ReadinessHandler::ReadinessHandler(std::shared_ptr<const SignerSource> signers, std::shared_ptr<TokenHolder> holder)
    : signers_(std::move(signers)), holder_(std::move(holder)) {}

Task<void> ReadinessHandler::operator()(http::ResponseWriter& w, http::Request& r) const {
  const bool allowed = co_await probeMethodAllowed(w, r);
  if (!allowed) co_return;
  const std::shared_ptr<const Signer> signer = signers_->current();
  const std::optional<std::string> reason = co_await notReadyReason(*signer, holder_.get());
  if (reason) {
    const std::string body = *reason + "\n";
    co_await answerText(w, 503, body);
    co_return;
  }
  co_await answerText(w, 200, "OK\n");
}

}  // namespace proxy
