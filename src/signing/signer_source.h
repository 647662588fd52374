#pragma once
// The signer every event loop signs with, behind one lock. Start-up puts the
// first one in; a credential reload swaps it. A request takes the current
// signer once and signs all its headers with it, so a swap never mixes two
// keys in one request, and the old signer lives on until the last request
// holding it is done.
#include <memory>
#include <mutex>

#include "signing/signer.h"

namespace proxy {

class SignerSource {
 public:
  explicit SignerSource(std::shared_ptr<const Signer> signer);
  SignerSource(const SignerSource&) = delete;
  SignerSource& operator=(const SignerSource&) = delete;

  std::shared_ptr<const Signer> current() const;
  void replace(std::shared_ptr<const Signer> signer);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Signer> signer_;
};

}  // namespace proxy
