#include "signing/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/fault.h"
#include "common/files.h"
#include "common/json.h"
#include "common/strings.h"
#include "log/logger.h"

namespace proxy {

namespace {

constexpr char kGenerated[] = "Generated new token validity file with timestamp: %s (validity: %lld min)";
// Anything longer is no timestamp; the cap keeps a file pointed at a device
// from being read forever.
constexpr size_t kMaxFileSize = 4096;

std::string sysError(const char* op, const std::string& path, int err) {
  return proxy::formatString("%s %s: %s", op, path.c_str(), std::strerror(err));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the outcome.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The plain way: truncate and write the file itself. Used only when a
// replacement cannot be put in its place (the directory is not ours to change,
// or the path names no regular file), so that such set-ups keep working.
Result<void> writeInPlace(const std::string& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok()) return Error{sysError("open", path, errno)};
  if (int err = writeAll(fd.get(), text)) return Error{sysError("write", path, err)};
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) return Error{sysError("sync", path, errno)};
  return {};
}

// Replaces the file so that it always holds either the old or the new value,
// also across a crash: the new text goes to a temporary file in the same
// directory, reaches the disk, and is then renamed over the old file.
Result<void> writeTokenFile(const std::string& path, std::string_view text) {
  struct stat st {};
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Error{sysError("open", path, errno)};
  std::string target = path;
  if (exists) {
    // A file we may not write stays as it is, even where the directory
    // would let us replace it.
    Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!probe.ok()) return Error{sysError("open", path, errno)};
    if (!S_ISREG(st.st_mode)) return writeInPlace(path, text);
    // Through a symbolic link the file it points to is replaced, not the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }

  std::string dir = ".";
  std::string base = target;
  if (auto slash = target.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : target.substr(0, slash);
    base = target.substr(slash + 1);
  }
  // One name per thread: a leftover of a crashed process with the same ids
  // is ours to remove.
  std::string tmp = proxy::formatString("%s/.%s.tmp-%ld-%ld", dir.c_str(), base.c_str(), static_cast<long>(::getpid()),
                                        static_cast<long>(::syscall(SYS_gettid)));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok() && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!fd.ok()) {
    int err = errno;
    if (exists && (err == EACCES || err == EPERM)) return writeInPlace(target, text);
    return Error{sysError("open", path, err)};
  }
  auto fail = [&](const char* op, int err) -> Result<void> {
    ::unlink(tmp.c_str());
    return Error{sysError(op, path, err)};
  };
  if (exists) ::fchmod(fd.get(), st.st_mode & 0777);  // keep the mode an operator chose
  if (int err = writeAll(fd.get(), text)) return fail("write", err);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    // A sticky directory lets only the file's owner replace it.
    if (exists && (err == EACCES || err == EPERM)) {
      ::unlink(tmp.c_str());
      return writeInPlace(target, text);
    }
    return fail("rename", err);
  }
  // Makes the rename itself durable; a failure here leaves a correct file.
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.ok()) ::fsync(dirFd.get());
  return {};
}

std::string validityError(int64_t validityMin) {
  return proxy::formatString("sign.token_validity_min must be at least 1 minute when the token header is on, not %lld",
                             static_cast<long long>(validityMin));
}

Result<std::string> readTokenFile(const std::string& path) {
  FileContent file = readWholeFile(path, kMaxFileSize);
  if (file.tooLarge) return Error{proxy::formatString("read %s: file is too large for a timestamp", path.c_str())};
  if (!file.ok()) return Error{sysError(file.failedStep, path, file.errorNumber)};
  return std::move(file.text);
}

// Base-10 signed 64-bit over the whole text; an optional sign and leading
// zeros are accepted, nothing else.
Result<int64_t> parseTimestamp(const std::string& text) {
  auto bad = [&](const char* why) {
    return Error{proxy::formatString("parsing token validity timestamp %s: %s", json::quote(text).c_str(), why)};
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return bad("invalid syntax");
  for (char c : digits)
    if (c < '0' || c > '9') return bad("invalid syntax");
  std::string signedDigits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) return bad("value out of range");
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return bad("invalid syntax");
  return value;
}

}  // namespace

int64_t systemNowSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec);
}

Result<NewExpiry> createNewTokenDateFile(const Sign& config, const Clock& clock) {
  const int64_t v = config.TokenValidityMin;
  if (v <= 0)
    return Error{proxy::formatString("token validity must be at least 1 minute, not %lld", static_cast<long long>(v))};
  // Unix time has no leap seconds, so the minute of the hour is the count of
  // whole minutes modulo 60.
  const int64_t now = clock();
  int64_t minutes = now / 60;
  if (now % 60 < 0) --minutes;
  int64_t minuteOfHour = minutes % 60;
  if (minuteOfHour < 0) minuteOfHour += 60;
  const int64_t expireAt = (minutes + (v - minuteOfHour % v)) * 60;
  NewExpiry out{expireAt, std::to_string(expireAt)};
  if (auto written = writeTokenFile(config.TokenDateFile, out.text); !written) return Error{written.error()};
  return out;
}

bool IsTokenStillValid(int64_t timestamp, int64_t validityMin, const Clock& clock) {
  const __int128 now = clock();
  const __int128 ts = timestamp;
  return now < ts && ts < now + static_cast<__int128>(60) * validityMin;
}

// A coroutine awaiting a renewal: completed from the thread that renewed, it
// resumes on the executor it was suspended on, which is kept busy until then.
template <class Handler>
class TokenHolder::AwaitingRenewal final : public TokenHolder::Waiter {
 public:
  explicit AwaitingRenewal(Handler handler)
      : executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                      boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}

  void complete(const Result<Token>& outcome) override {
    // Each exchange gets a fault of its own to throw.
    std::exception_ptr fault;
    Token token;
    if (outcome) {
      token = *outcome;
    } else {
      fault = std::make_exception_ptr(InternalFault(outcome.error()));
    }
    boost::asio::post(executor_, [handler = std::move(handler_), fault, token = std::move(token)]() mutable {
      handler(fault, std::move(token));
    });
  }

 private:
  decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                               boost::asio::execution::outstanding_work.tracked)) executor_;
  Handler handler_;
};

TokenHolder::TokenHolder(Token token, Sign config, Clock clock, TokenRenewal renewal)
    : config_(std::move(config)),
      clock_(std::move(clock)),
      renewal_(renewal ? std::move(renewal) : TokenRenewal(createNewTokenDateFile)),
      token_(std::move(token)) {}

TokenHolder::~TokenHolder() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

int64_t TokenHolder::expiresAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return token_.ExpireAt;
}

Token TokenHolder::GetToken() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (IsTokenStillValid(token_.ExpireAt, config_.TokenValidityMin, clock_)) return token_;
      if (!renewing_) break;
      // The renewal under way is this caller's too; should it fail, the
      // caller tries once more itself.
      renewed_.wait(lock);
    }
    renewing_ = true;
  }
  auto renewed = finishRenewal(renewFile());
  if (!renewed) throw InternalFault(renewed.error());
  return *renewed;
}

std::optional<Token> TokenHolder::validToken() {
  std::lock_guard<std::mutex> lock(mu_);
  if (IsTokenStillValid(token_.ExpireAt, config_.TokenValidityMin, clock_)) return token_;
  return std::nullopt;
}

Task<Token> TokenHolder::awaitToken() {
  if (std::optional<Token> valid = validToken()) co_return std::move(*valid);
  auto join = [this](auto handler) {
    enqueue(std::make_unique<AwaitingRenewal<decltype(handler)>>(std::move(handler)));
  };
  Token token =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, Token)>(
          join, boost::asio::use_awaitable);
  co_return token;
}

void TokenHolder::enqueue(std::unique_ptr<Waiter> waiter) {
  std::unique_lock<std::mutex> lock(mu_);
  if (IsTokenStillValid(token_.ExpireAt, config_.TokenValidityMin, clock_)) {
    const Token token = token_;  // renewed in the meantime
    lock.unlock();
    waiter->complete(token);
    return;
  }
  waiters_.push_back(std::move(waiter));
  if (renewing_) return;
  renewing_ = true;
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { renewLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process or thread limit): the renewal runs
      // here, on the loop, rather than not at all.
      lock.unlock();
      finishRenewal(renewFile());
      return;
    }
  }
  renewalAsked_ = true;
  wake_.notify_one();
}

Result<NewExpiry> TokenHolder::renewFile() {
  // Whoever waits must be woken whatever happens.
  try {
    return renewal_(config_, clock_);
  } catch (const std::exception& e) {
    return Error{e.what()};
  }
}

Result<Token> TokenHolder::finishRenewal(const Result<NewExpiry>& next) {
  if (next) log::infof(kGenerated, next->text.c_str(), static_cast<long long>(config_.TokenValidityMin));
  std::vector<std::unique_ptr<Waiter>> waiters;
  Token token;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (next) token_ = Token{token_.AccessKeyId, next->expireAt};
    token = token_;
    renewing_ = false;
    waiters.swap(waiters_);
  }
  renewed_.notify_all();
  Result<Token> outcome = next ? Result<Token>(std::move(token)) : Result<Token>(Error{next.error()});
  for (auto& waiter : waiters) waiter->complete(outcome);
  return outcome;
}

void TokenHolder::renewLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // A renewal asked for is finished even when the holder is going: its
    // waiters keep their loops busy until they are resumed.
    wake_.wait(lock, [this] { return renewalAsked_ || stopping_; });
    if (!renewalAsked_) return;
    renewalAsked_ = false;
    lock.unlock();
    finishRenewal(renewFile());
    lock.lock();
  }
}

std::string TokenHolder::cachedHeader(const Token& token, const Signer& signer) {
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (cachedHeader_.empty() || token.ExpireAt != cachedToken_.ExpireAt ||
      token.AccessKeyId != cachedToken_.AccessKeyId || signer.key() == nullptr || signer.key() != cachedKey_.get())
    return {};
  return cachedHeader_;
}

void TokenHolder::keepHeader(const Token& token, const Signer& signer, std::string header) {
  if (signer.key() == nullptr) return;
  std::lock_guard<std::mutex> lock(cacheMu_);
  cachedToken_ = token;
  if (cachedKey_.get() != signer.key()) {
    EVP_PKEY_up_ref(signer.key());
    cachedKey_.reset(signer.key());
  }
  cachedHeader_ = std::move(header);
}

Result<std::string> checkTokenDateFile(const Sign& sign) {
  if (!sign.UseTokenHeader) return std::string("not used: the token header is off");
  if (sign.TokenValidityMin <= 0) return Error{validityError(sign.TokenValidityMin)};
  const std::string& path = sign.TokenDateFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error{sysError("stat", path, errno)};
    std::string dir = ".";
    if (auto slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(dir.c_str(), &st) != 0)
      return Error{proxy::formatString("cannot create %s: %s", path.c_str(), sysError("stat", dir, errno).c_str())};
    if (!S_ISDIR(st.st_mode))
      return Error{proxy::formatString("cannot create %s: %s is not a directory", path.c_str(), dir.c_str())};
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
      return Error{proxy::formatString("cannot create %s: %s", path.c_str(), sysError("access", dir, errno).c_str())};
    return path + " does not exist yet and will be created";
  }
  auto content = readTokenFile(path);
  if (!content) return Error{content.error()};
  auto stored = parseTimestamp(*content);
  if (!stored) return Error{stored.error()};
  if (::access(path.c_str(), W_OK) != 0) return Error{sysError("open", path, errno)};
  return path + " holds a timestamp";
}

Result<std::unique_ptr<TokenHolder>> InitTokenHolder(const ReverseProxyConfig& config, const Signer& signer,
                                                     Clock clock) {
  const Sign& sign = config.Sign;
  if (!sign.UseTokenHeader) return std::unique_ptr<TokenHolder>();
  const long long v = static_cast<long long>(sign.TokenValidityMin);
  if (v <= 0) return Error{validityError(sign.TokenValidityMin)};
  Token token{signer.accessKeyId(), 0};
  const std::string& path = sign.TokenDateFile;

  auto renew = [&]() -> Result<void> {
    auto next = createNewTokenDateFile(sign, clock);
    if (!next) return Error{next.error()};
    token.ExpireAt = next->expireAt;
    log::infof(kGenerated, next->text.c_str(), v);
    return {};
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error{sysError("stat", path, errno)};
    log::infof("Token validity file does not exist. Creating it ...");
    if (auto renewed = renew(); !renewed) return Error{renewed.error()};
  } else {
    auto content = readTokenFile(path);
    if (!content) return Error{content.error()};
    auto stored = parseTimestamp(*content);
    if (!stored) return Error{stored.error()};
    if (IsTokenStillValid(*stored, sign.TokenValidityMin, clock)) {
      log::infof("Token validity timestamp (%s) is in the right range (+%lld min), keep using it.", content->c_str(),
                 v);
      token.ExpireAt = *stored;
    } else {
      log::infof("Token validity timestamp (%s) is not in the right range (+%lld min), regenerating it...",
                 content->c_str(), v);
      if (auto renewed = renew(); !renewed) return Error{renewed.error()};
    }
  }
  return std::make_unique<TokenHolder>(std::move(token), sign, std::move(clock));
}

}  // namespace proxy
