#pragma once
// Runs a coroutine to its end on a private event loop, for tests that call
// asynchronous code directly. Exceptions are passed on.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "common/task.h"

namespace zrstest {

template <class T>
T runTask(boost::asio::io_context& io, proxy::Task<T> task) {
  std::optional<T> value;
  std::exception_ptr fault;
  // Through a wrapper, so T need not be default-constructible.
  boost::asio::co_spawn(
      io, [&]() -> proxy::Task<void> { value.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { fault = e; });
  io.restart();
  io.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*value);
}

inline void runTask(boost::asio::io_context& io, proxy::Task<void> task) {
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { fault = e; });
  io.restart();
  io.run();
  if (fault) std::rethrow_exception(fault);
}

template <class T>
T runTask(proxy::Task<T> task) {
  boost::asio::io_context io;
  return runTask(io, std::move(task));
}

}  // namespace zrstest
