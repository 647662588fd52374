#include "signing/signer_source.h"

#include <utility>

namespace proxy {

SignerSource::SignerSource(std::shared_ptr<const Signer> signer) : signer_(std::move(signer)) {}

std::shared_ptr<const Signer> SignerSource::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signer_;
}

void SignerSource::replace(std::shared_ptr<const Signer> signer) {
  // The old signer is released outside the lock: freeing its key is not
  // something other loops should wait for.
  std::shared_ptr<const Signer> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(signer_, std::move(signer));
  }
}

}  // namespace proxy
