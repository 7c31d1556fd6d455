#pragma once
// Drives a hiredis asynchronous context from an asio executor: hiredis says when it wants to read or
// write, and the socket's readiness is awaited with async_wait, so no thread waits on Redis.

#include <boost/asio/any_io_executor.hpp>

struct redisAsyncContext;

namespace velarin::signal {

// Installs the hooks; hiredis removes them (its cleanup hook) when it frees the context.
void attach_redis_events(redisAsyncContext* context, boost::asio::any_io_executor executor);

}  // namespace velarin::signal
