#pragma once
// Runs one coroutine of the event-loop code to completion on a local
// io_context, on the calling thread; exceptions come back to the caller.
//
//   boost::asio::io_context io;
//   auto result = zrstest::runTask(io, client.perform(request, sink));
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "common/task.h"

namespace zrstest {

template <class T>
T runTask(boost::asio::io_context& io, proxy::Task<T> task) {
  std::optional<T> out;
  std::exception_ptr fault;
  boost::asio::co_spawn(
      io, [&]() -> proxy::Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { fault = e; });
  io.restart();
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*out);
}

}  // namespace zrstest
