// The annotated configuration shipped in the package must state exactly the
// built-in defaults, so it cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/models.h"
#include "config/settings.h"
#include "support/environment.h"

namespace proxy {
namespace {

const std::string kExample = std::string(ZRS_SOURCE_DIR) + "/packaging/config.yaml";

using zrstest::envOf;

void collectLeaves(const settings::Value& v, const std::string& prefix, std::vector<std::string>& out,
                   std::vector<std::string>& nulls) {
  if (v.kind != settings::Value::Kind::Map) {
    out.push_back(prefix);
    if (v.isNull()) nulls.push_back(prefix);
    return;
  }
  for (size_t i = 0; i < v.keys.size(); ++i) {
    collectLeaves(v.items[i], prefix.empty() ? v.keys[i] : prefix + "." + v.keys[i], out, nulls);
  }
}

TEST(ExampleConfig, YieldsTheBuiltInDefaultsForEveryKeyItLeavesAlone) {
  auto defaults = CreateReverseProxyConfig("", envOf({}));
  ASSERT_TRUE(defaults.ok()) << defaults.error();

  // As shipped: nothing set, so the service refuses to start until the
  // operator gives an endpoint.
  auto asShipped = CreateReverseProxyConfig(kExample, envOf({}));
  ASSERT_TRUE(asShipped.ok()) << asShipped.error();
  EXPECT_EQ(configReport(asShipped.value()), configReport(defaults.value()));
  EXPECT_TRUE(asShipped.value() == defaults.value());

  // As run by the service: the endpoint and the key come from credentials.env.
  const std::string endpoint = "https://metrics.example.test/api/v1/push";
  auto configured = CreateReverseProxyConfig(kExample, envOf({{"ENDPOINT", endpoint},
                                                              {"ZEL_ACCESS_KEY_ID", "AKIDEXAMPLE"},
                                                              {"ZEL_PRIVATE_KEY", "c2VlZA=="},
                                                              {"ZEL_SIGN_ALGORITHM", "ed25519"}}));
  ASSERT_TRUE(configured.ok()) << configured.error();
  ReverseProxyConfig expected = defaults.value();
  expected.Endpoint = endpoint;
  EXPECT_EQ(configReport(configured.value()), configReport(expected));
  EXPECT_TRUE(configured.value() == expected);
}

TEST(ExampleConfig, StatesEveryKeyOnceWithAValue) {
  auto root = settings::readYamlFile(kExample);
  ASSERT_TRUE(root.ok()) << root.error();
  std::vector<std::string> keys, nulls;
  collectLeaves(root.value(), "", keys, nulls);
  std::sort(keys.begin(), keys.end());

  std::vector<std::string> expected = {
      "endpoint",
      "host",
      "port",
      "base_path",
      "credential.file",
      "credential.profile",
      "credential.access_key_name",
      "credential.secret_key_name",
      "credential.sign_algorithm_name",
      "proxy.https_proxy",
      "proxy.http_proxy",
      "proxy.no_proxy",
      "tls.key",
      "tls.cert",
      "tls.insecure_skip_verify",
      "tls.cipher_suites",
      "auth.username",
      "auth.password",
      "client.dump",
      "client.timeout",
      "client.response_timeout",
      "server.idle_timeout",
      "logger.level",
      "logger.file",
      "logger.access_log",
      "sign.auth_header_name",
      "sign.date_header_name",
      "sign.msg_header_name",
      "sign.token_header_name",
      "sign.request_id_header_name",
      "sign.resource_qon_header_name",
      "sign.resource_qon_header",
      "sign.instance_header_name",
      "sign.instance_header",
      "sign.token_validity_min",
      "sign.token_date_file",
      "sign.use_token_header",
      "sign.use_msg_header",
      "sign.use_request_id_header",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(nulls.empty()) << "keys without a value: " << ::testing::PrintToString(nulls);
}

}  // namespace
}  // namespace proxy
