// The exit table and the reports, checked without ending a process.
#include "app/process_exit.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "log/logger.h"

namespace proxy {
namespace {

// Pins the status and the kind of report for each listed reason. The status is checked twice,
// through exitRule() and through ProcessExit::status(), so the two cannot drift apart.
TEST(ExitTable, StatusAndReportOfEachReason) {
  struct Case {
    ExitReason reason;
    int status;
    ExitReport report;
  } cases[] = {
      {ExitReason::ConfigFileMissing, 1, ExitReport::DatedStderr},
      {ExitReason::ConfigInvalid, 1, ExitReport::StdoutLine},
      {ExitReason::LogLevelInvalid, 2, ExitReport::StderrLine},
      {ExitReason::CredentialUnusable, 2, ExitReport::StderrLine},
      {ExitReason::EndpointInvalid, 2, ExitReport::StderrLine},
      {ExitReason::TokenFileFault, 2, ExitReport::StderrLine},
      {ExitReason::ServerStopped, 1, ExitReport::FatalLogLine},
      {ExitReason::PingFailed, 1, ExitReport::FatalLogLine},
      {ExitReason::PingPassed, 0, ExitReport::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    EXPECT_EQ(exitRule(c.reason).status, c.status);
    EXPECT_EQ(exitRule(c.reason).report, c.report);
    // The outer parentheses are needed: the preprocessor would otherwise take the comma inside the
    // braces as separating macro arguments.
    EXPECT_EQ((ProcessExit{c.reason, "x"}.status()), c.status);
  }
}

TEST(ExitReports, EachReportGoesWhereItsRuleSays) {
  // Logger settings outlast a single test, so they are put into a known state before the fatal
  // line is expected on the captured stderr.
  log::setStderrSinkForTest(nullptr);
  log::resetForTest();
  struct Case {
    ExitReason reason;
    // Both patterns must match the entire output, so an empty one demands that nothing was
    // written, and a second line after "bad config" fails.
    std::string out;  // regular expressions
    std::string err;
  } cases[] = {
      {ExitReason::ConfigInvalid, "bad config\n", ""},
      {ExitReason::TokenFileFault, "", "bad config\n"},
      {ExitReason::ConfigFileMissing, "", "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bad config\n"},
      {ExitReason::ServerStopped, "", R"(\{"level":"fatal","message":"bad config","time":"[^"]+"\}\n)"},
      {ExitReason::PingPassed, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = reportExit({c.reason, "bad config"});
    // Both captures end before the first assertion, or the text of a failure would be swallowed by
    // the capture.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, exitRule(c.reason).status);
    EXPECT_TRUE(std::regex_match(out, std::regex(c.out))) << out;
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
  }
  // A fatal line filtered out by the level still ends with status 1.
  log::setLevel(Level::Panic);
  testing::internal::CaptureStderr();
  EXPECT_EQ(reportExit({ExitReason::PingFailed, "quiet"}), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Puts the level back, since it would otherwise stay at Panic for tests that run later in this
  // process.
  log::setLevel(Level::Info);
}

TEST(ExitSignal, FirstOutcomeWins) {
  ExitSignal signal;
  // Both posts come from one thread, so their order is fixed and the expected winner does not
  // depend on scheduling.
  std::thread poster([&] {
    signal.post({ExitReason::PingFailed, "first"});
    signal.post({ExitReason::PingPassed, ""});
  });
  ProcessExit got = signal.wait();
  // After the join both posts have surely happened. The second wait() below therefore shows that
  // the later outcome did not replace the first, and that waiting again returns it once more.
  poster.join();
  EXPECT_EQ(got.reason, ExitReason::PingFailed);
  EXPECT_EQ(got.text, "first");
  EXPECT_EQ(signal.wait().reason, ExitReason::PingFailed);
}

}  // namespace
}  // namespace proxy
