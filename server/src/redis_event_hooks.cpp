#include "redis_event_hooks.h"

#include <memory>

#include <hiredis/async.h>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace velarin::signal {
namespace {

namespace asio = boost::asio;

// Owned by the hooks; a wait in flight holds it too, so the context going away during a wait is safe.
struct Watch : std::enable_shared_from_this<Watch> {
  Watch(redisAsyncContext* c, asio::any_io_executor executor) : context(c), socket(executor, c->c.fd) {}

  redisAsyncContext* context;  // null once hiredis has freed it
  asio::posix::stream_descriptor socket;
  bool want_read = false;
  bool want_write = false;
  bool read_armed = false;
  bool write_armed = false;

  void arm_read() {
    if (read_armed || !want_read || !context) return;
    read_armed = true;
    socket.async_wait(asio::posix::descriptor_base::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->read_armed = false;
                        if (ec || !self->context || !self->want_read) return;
                        redisAsyncHandleRead(self->context);  // may free the context
                        self->arm_read();
                      });
  }
  void arm_write() {
    if (write_armed || !want_write || !context) return;
    write_armed = true;
    socket.async_wait(asio::posix::descriptor_base::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->write_armed = false;
                        if (ec || !self->context || !self->want_write) return;
                        redisAsyncHandleWrite(self->context);
                        self->arm_write();
                      });
  }
};

// The hooks' private data: a heap handle on the shared Watch, deleted by cleanup.
using Handle = std::shared_ptr<Watch>;

Watch& watch(void* data) {
  return **static_cast<Handle*>(data);
}

void add_read(void* data) {
  watch(data).want_read = true;
  watch(data).arm_read();
}
void del_read(void* data) {
  watch(data).want_read = false;
}
void add_write(void* data) {
  watch(data).want_write = true;
  watch(data).arm_write();
}
void del_write(void* data) {
  watch(data).want_write = false;
}
void cleanup(void* data) {
  auto* handle = static_cast<Handle*>(data);
  Watch& w = **handle;
  w.context = nullptr;
  w.want_read = w.want_write = false;
  boost::system::error_code ec;
  w.socket.cancel(ec);
  w.socket.release();  // the descriptor is hiredis's to close
  delete handle;
}

}  // namespace

void attach_redis_events(redisAsyncContext* context, asio::any_io_executor executor) {
  auto* handle = new Handle(std::make_shared<Watch>(context, std::move(executor)));
  context->ev.data = handle;
  context->ev.addRead = add_read;
  context->ev.delRead = del_read;
  context->ev.addWrite = add_write;
  context->ev.delWrite = del_write;
  context->ev.cleanup = cleanup;
}

}  // namespace velarin::signal
