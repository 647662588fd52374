#pragma once
// Name resolution for the outbound client: asynchronous, and each answer kept
// for a few seconds per host and port, so a busy loop does not ask the
// resolver for every new connection. Owned by one outbound client and used
// on its loop only; answers are handed out as copies (entries change while
// other exchanges await).
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "common/task.h"

namespace proxy {

class DnsCache {
 public:
  using Results = boost::asio::ip::tcp::resolver::results_type;
  using Clock = std::chrono::steady_clock;

  explicit DnsCache(boost::asio::any_io_executor executor, Clock::duration keep = std::chrono::seconds(5))
      : executor_(std::move(executor)), keep_(keep) {}

  // The addresses of host (without brackets) and port, or the resolver's
  // reason. deadline bounds the wait (Clock::time_point::max(): none).
  Task<Result<Results>> resolve(const std::string& host, const std::string& port, Clock::time_point deadline);

 private:
  struct Entry {
    Results results;
    Clock::time_point expires;
  };
  boost::asio::any_io_executor executor_;
  Clock::duration keep_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace proxy
