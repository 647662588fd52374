// A stand-alone endpoint for the demonstration: listens on 127.0.0.1, checks
// the signature headers of every request with OpenSSL against a public key,
// decodes remote-write bodies, prints what it saw and answers 200.
//
//   zrs-demo-endpoint PORT PUBLIC_KEY_PEM_FILE
#include <openssl/pem.h>
#include <snappy.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "promclient/remote.pb.h"
#include "signing/crypto.h"
#include "support/receiver.h"

namespace {

zrstest::SharedPkey readPublicKey(const char* path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "r"), std::fclose);
  if (!f) return {};
  EVP_PKEY* key = PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr);
  return zrstest::SharedPkey(key, EVP_PKEY_free);
}

void describe(const zrstest::RecordedRequest& r) {
  std::cout << "\n--- endpoint received " << r.method << " " << r.target << " (" << r.bodySize << " bytes body)\n";
  for (const auto& [name, value] : r.headers) {
    std::string shown = value.size() > 100 ? value.substr(0, 97) + "..." : value;
    std::cout << "    " << name << ": " << shown << "\n";
  }
  const auto& s = r.signature;
  std::cout << "    signed message:\n";
  std::string msg = s.expectedMessage;
  for (size_t pos = 0; (pos = msg.find('\n', pos)) != std::string::npos; pos += 7) msg.replace(pos, 1, "\n      | ");
  std::cout << "      | " << msg << "\n";
  std::cout << "    auth signature (" << s.authMethod << ", key " << s.accessKeyId
            << "): " << (s.authValid ? "VERIFIED" : "INVALID") << "\n";
  if (s.msgPresent) std::cout << "    message header matches: " << (s.msgMatches ? "yes" : "NO") << "\n";
  if (s.tokenPresent)
    std::cout << "    token (expires at " << s.tokenExpiredAt << "): " << (s.tokenValid ? "VERIFIED" : "INVALID")
              << "\n";
  if (!s.ok()) std::cout << "    problems: " << s.describe() << "\n";

  std::string raw;
  prometheus::WriteRequest wr;
  if (r.header("Content-Encoding") == "snappy" && snappy::Uncompress(r.body.data(), r.body.size(), &raw) &&
      wr.ParseFromString(raw)) {
    for (const auto& ts : wr.timeseries()) {
      std::cout << "    series {";
      for (int i = 0; i < ts.labels_size(); ++i)
        std::cout << (i ? ", " : "") << ts.labels(i).name() << "=\"" << ts.labels(i).value() << "\"";
      std::cout << "}";
      for (const auto& sample : ts.samples())
        std::cout << " value " << sample.value() << " at " << sample.timestamp() << " ms";
      std::cout << "\n";
    }
  }
  std::cout << "--- answered 200\n" << std::flush;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " PORT PUBLIC_KEY_PEM_FILE\n";
    return 2;
  }
  if (auto fips = proxy::crypto::enableFips(); !fips.ok()) {
    std::cerr << fips.error() << "\n";
    return 2;
  }
  zrstest::ReceiverOptions options;
  options.port = static_cast<uint16_t>(std::stoi(argv[1]));
  options.verifyKey = readPublicKey(argv[2]);
  if (!options.verifyKey) {
    std::cerr << "cannot read the public key " << argv[2] << "\n";
    return 2;
  }
  zrstest::Receiver receiver(options);
  receiver.setHandler([](const zrstest::RecordedRequest& r) {
    describe(r);
    return zrstest::Reply{.status = 200};
  });
  std::cout << "endpoint listening on " << receiver.url() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
