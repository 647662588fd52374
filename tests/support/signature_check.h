#pragma once
// Independent check of the signature headers on one signed request, with
// OpenSSL verify on a known public key:
//   auth   "<b64url meta JSON>.<b64url signature>", meta {"access_key_id","auth_method"}
//   msg    b64url of the five-line message  METHOD \n application/x-protobuf \n
//          <date header> \n <resource path> \n <auth method>
//   token  b64url JSON {"access_key_id","expiredAt","signedStr"}, signedStr
//          being the b64url signature over the expiredAt digits.
// b64url means the URL-safe alphabet with "=" padding; unpadded text fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/keys.h"

namespace zrstest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header (case-insensitive name), or "" when absent.
std::string headerValue(const HeaderList& headers, std::string_view name);
// Number of header lines with that name.
size_t headerCount(const HeaderList& headers, std::string_view name);

struct SignatureNames {
  std::string auth = "X-Vorna-Auth";
  std::string date = "X-Vorna-Date";
  std::string msg = "X-Vorna-Msg";
  std::string token = "X-Vorna-Token";
};

struct SignatureCheck {
  // Auth header: present, well formed, and the signature verifies over the
  // rebuilt message.
  bool authPresent = false;
  bool authValid = false;
  std::string metaJson{};  // decoded metadata, exactly as sent
  std::string accessKeyId{};
  std::string authMethod{};
  std::string date{};             // the date header
  std::string resourcePath{};     // the one used to rebuild the message
  std::string expectedMessage{};  // the rebuilt five-line message

  // Msg header, when present: its decoded text equals expectedMessage.
  bool msgPresent = false;
  bool msgMatches = false;
  std::string msg{};

  // Token header, when present: well formed and signedStr verifies.
  bool tokenPresent = false;
  bool tokenValid = false;
  std::string tokenJson{};  // decoded, exactly as sent
  std::string tokenAccessKeyId{};
  std::string tokenExpiredAt{};  // the digits as sent

  // Why something failed, one line per problem (empty when all is well).
  std::vector<std::string> problems{};

  // Auth valid, and every optional header that is present is valid too.
  bool ok() const { return authValid && (!msgPresent || msgMatches) && (!tokenPresent || tokenValid); }
  std::string describe() const;  // problems joined, for assertion messages
};

// The five-line message the program signs.
std::string signedMessage(std::string_view method, std::string_view date, std::string_view resourcePath,
                          std::string_view authMethod);

// Checks the signature headers found in headers for a request with the given
// method whose signed resource path should be resourcePath. publicKey is an
// Ed25519 or EC public key; the algorithm follows from the key type.
SignatureCheck checkSignature(const HeaderList& headers, std::string_view method, std::string_view resourcePath,
                              EVP_PKEY* publicKey, const SignatureNames& names = {});

// The Unix time of an HTTP date written exactly as "Mon, 03 Mar 2025
// 09:05:07 GMT" (two-digit day, GMT), or nullopt for any other text.
std::optional<int64_t> parseHttpDate(std::string_view text);

// True for a version 4 UUID in its 36-character lower-case text form with the
// RFC 4122 variant.
bool isUuidV4(std::string_view text);

// Default resource path for a received request target: basePath joined to the
// target's path as received, plus "?" and the query in canonical order (pairs
// sorted by name, values of one name in their order, re-encoded) when any pair
// is left. Paths with bytes that need escaping or doubled slashes are better
// given explicitly by the test.
std::string defaultResourcePath(std::string_view basePath, std::string_view target);

}  // namespace zrstest
