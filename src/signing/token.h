#pragma once
// The token holder: the expiry instant on a grid of TokenValidityMin minutes,
// kept in the token validity file across restarts.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/task.h"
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

struct NewExpiry {
  int64_t expireAt;
  std::string text;
};

// Works out the next expiry and writes it to the token validity file
// (createNewTokenDateFile); injectable so that tests can hold a renewal up.
using TokenRenewal = std::function<Result<NewExpiry>(const Sign&, const Clock&)>;

// Shared by every event loop and owned by whoever built it (the composition
// root); it owns the thread renewals run on and joins it when it goes. The
// file work of a renewal never runs on a loop: the loop's exchange awaits it.
// Tokens are handed out as copies, so nothing of the holder is held across
// an await.
class TokenHolder {
 public:
  TokenHolder(Token token, Sign config, Clock clock = systemNowSeconds, TokenRenewal renewal = nullptr);
  // Lets a renewal under way finish, then joins the holder's thread.
  ~TokenHolder();
  TokenHolder(const TokenHolder&) = delete;
  TokenHolder& operator=(const TokenHolder&) = delete;

  // The current valid token, renewing it (and rewriting the file) on the
  // calling thread when it is out of range, or waiting for a renewal already
  // under way. For callers that are not on an event loop. Throws
  // InternalFault when the file cannot be written; the current token is then
  // kept.
  Token GetToken();
  // The same for an exchange on an event loop: a valid token at once,
  // without suspending; otherwise the renewal runs on the holder's thread and
  // the exchange resumes on its own executor when it ends. One renewal at a
  // time for the process: whoever needs one meanwhile waits for the same.
  // Throws InternalFault as GetToken does.
  Task<Token> awaitToken();
  // The token when it is still valid, without a coroutine of its own: what
  // nearly every request finds. Nothing when it is due for renewal.
  std::optional<Token> validToken();
  const Sign& Config() const { return config_; }
  // The current token's expiry (Unix seconds) as it stands, without renewing.
  int64_t expiresAt();

  // The token header made with one key for one token stays valid until the
  // token changes, so it is kept here and signed once per token (either
  // algorithm). Empty when none was kept for this token and the signer's key.
  std::string cachedHeader(const Token& token, const Signer& signer);
  void keepHeader(const Token& token, const Signer& signer, std::string header);

 private:
  // An exchange waiting for the renewal under way.
  class Waiter {
   public:
    virtual ~Waiter() = default;
    // Called once, on the thread that renewed: the renewed token, or why the
    // renewal failed. Resumes the exchange on its own executor.
    virtual void complete(const Result<Token>& outcome) = 0;
  };
  template <class Handler>
  class AwaitingRenewal;

  void enqueue(std::unique_ptr<Waiter> waiter);
  // The file work of one renewal, on the calling thread.
  Result<NewExpiry> renewFile();
  // Records the outcome, ends the renewal and wakes whoever waits for it.
  Result<Token> finishRenewal(const Result<NewExpiry>& next);
  void renewLoop();

  std::mutex cacheMu_;
  Token cachedToken_;
  // A reference of its own to the key the header was signed with, so that
  // the address cannot be reused by another key while it is compared.
  crypto::PkeyPtr cachedKey_;
  std::string cachedHeader_;

  // A copy: the holder may outlive the configuration it was built from.
  const Sign config_;
  const Clock clock_;
  const TokenRenewal renewal_;

  // Never held while the file is written.
  std::mutex mu_;
  Token token_;
  bool renewing_ = false;  // a renewal is under way, on some thread
  std::condition_variable renewed_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  // The holder's thread, started by the first renewal a loop awaits.
  bool renewalAsked_ = false;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread worker_;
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
