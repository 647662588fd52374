#pragma once
// The token holder: the expiry instant on a grid of TokenValidityMin minutes,
// kept in the token validity file across restarts.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"
#include "config/models.h"
#include "signing/signer.h"

namespace proxy {

// Injectable wall clock (Unix seconds, UTC) so tests can pin time.
using Clock = std::function<int64_t()>;
int64_t systemNowSeconds();

struct Token {
  std::string AccessKeyId;
  int64_t ExpireAt = 0;
};

class TokenHolder {
 public:
  TokenHolder(Token token, const Sign& config, Clock clock = systemNowSeconds);
  // The current valid token, renewing it (and rewriting the file) under the
  // holder's lock when it is out of range. Throws InternalFault when the file
  // cannot be written; the current token is then kept.
  Token GetToken();
  const Sign& Config() const { return config_; }
  // The current token's expiry (Unix seconds) as it stands, without renewing.
  int64_t expiresAt();

  // The token header made with one key for one token stays valid until the
  // token changes, so it is kept here and signed once per token (either
  // algorithm). Empty when none was kept for this token and the signer's key.
  std::string cachedHeader(const Token& token, const Signer& signer);
  void keepHeader(const Token& token, const Signer& signer, std::string header);

 private:
  std::mutex cacheMu_;
  Token cachedToken_;
  // A reference of its own to the key the header was signed with, so that
  // the address cannot be reused by another key while it is compared.
  crypto::PkeyPtr cachedKey_;
  std::string cachedHeader_;

  std::mutex mu_;
  Token token_;
  const Sign& config_;
  Clock clock_;
};

struct NewExpiry {
  int64_t expireAt;
  std::string text;
};

// Null when UseTokenHeader is false. Start-up faults (a validity below one
// minute, a file that cannot be read, parsed or written) are errors; the file
// is left as it was. The token carries signer's access key id.
Result<std::unique_ptr<TokenHolder>> InitTokenHolder(const ReverseProxyConfig& config, const Signer& signer,
                                                     Clock clock = systemNowSeconds);
// What InitTokenHolder would meet, found without writing anything: a file
// that can be read, holds a timestamp and may be rewritten, or a directory a
// new file can be made in. The text says which; the error why not.
Result<std::string> checkTokenDateFile(const Sign& sign);
// The next point of the TokenValidityMin-minute grid (counted from minute 0 of
// the hour), written to the token validity file as decimal digits. The file is
// replaced through a temporary file and a rename, so it holds the old or the
// new value whatever happens; a file that may not be written is an error.
// A validity below one minute is an error.
Result<NewExpiry> createNewTokenDateFile(const Sign& config, const Clock& clock = systemNowSeconds);
// now < timestamp < now + 60 * validityMin, both strict.
bool IsTokenStillValid(int64_t timestamp, int64_t validityMin, const Clock& clock = systemNowSeconds);

}  // namespace proxy
