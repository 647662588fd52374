#pragma once
// Reading the credential again while serving (on SIGHUP), so that a key can
// be rotated without a restart. Only a credential from the credentials file
// can change: the environment of a running process stays as it was.
#include "config/models.h"
#include "signing/signer_source.h"

namespace proxy {

enum class ReloadOutcome {
  Reloaded,         // the file's credential signs from now on
  NothingToReload,  // the credential comes from the environment
  Kept,             // the file could not be used; the current credential stays
};

// Reads the credentials file named by where, builds a signer from the
// profile and checks that it signs and verifies a test message; only then
// does it replace the signer in source. Logs one line saying what happened:
// info when reloaded or when there is nothing to reload, error with the
// reason when the current credential is kept. No line holds key material.
ReloadOutcome reloadCredential(const Credential& where, SignerSource& source);

}  // namespace proxy
