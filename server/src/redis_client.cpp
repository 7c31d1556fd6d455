/*
 * Keeps one hiredis context going on the executor and turns its C callbacks into member calls
 * through the context's data pointer. connect makes a context, connected_now marks it ready and
 * replays the subscriptions, and a failed or lost one goes through lost to retry_later, whose
 * timer calls connect again. The retry connects only while context_ is null, so the failure paths
 * clear it before calling lost. Before the client frees a context in use it sets the data pointer
 * to null, so callbacks that hiredis runs during the free return without touching the client.
 */
#include "redis_client.h"

#include <algorithm>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <spdlog/spdlog.h>

#include "redis_event_hooks.h"

namespace velarin::signal {

namespace asio = boost::asio;

namespace {

// Copies the whole reply, arrays recursively, because hiredis frees it once the callback returns.
// A type without a case, such as an error inside an array, becomes Nil; an error as the whole
// reply is handled in reply_callback before this is called.
RedisReply convert(const redisReply& r) {
  RedisReply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      break;
    default:
      out.type = RedisReply::Type::Nil;
  }
  return out;
}

RedisClient* client_of(const redisAsyncContext* context) {
  return static_cast<RedisClient*>(context->data);
}

}  // namespace

RedisClient::RedisClient(asio::any_io_executor executor, RedisAddress address, std::string name,
                         Backoff backoff)
    : executor_(executor),
      address_(std::move(address)),
      name_(std::move(name)),
      backoff_(backoff),
      next_pause_(backoff.first),
      retry_timer_(executor),
      connect_timer_(executor) {}

RedisClient::~RedisClient() {
  closing_ = true;
  if (redisAsyncContext* context = context_) {
    context_ = nullptr;
    context->data = nullptr;  // the callbacks hiredis runs while freeing find no client
    redisAsyncFree(context);
  }
}

void RedisClient::start() {
  asio::post(executor_, [this] {
    if (!closing_ && !context_) connect();
  });
}

void RedisClient::connect() {
  redisAsyncContext* context = redisAsyncConnect(address_.host.c_str(), address_.port);
  if (!context || context->err) {
    const std::string why = context ? context->errstr : "out of memory";
    if (context) redisAsyncFree(context);
    lost(why);
    return;
  }
  context_ = context;
  context->data = this;
  attach_redis_events(context, executor_);
  // Setting this callback asks the hooks for the first write event, which is how hiredis notices
  // that the connect has finished, so the hooks must be attached before it.
  redisAsyncSetConnectCallback(context, &RedisClient::connect_callback);
  redisAsyncSetDisconnectCallback(context, &RedisClient::disconnect_callback);
  // Queued by hiredis until the socket connects, so the database is chosen ahead of the
  // subscriptions and of commands made from on_up_.
  if (address_.db != 0) command({"SELECT", std::to_string(address_.db)});
  // A connect that neither succeeds nor fails (a silent network) ends here.
  connect_timer_.expires_after(backoff_.connect_timeout);
  connect_timer_.async_wait([this, context](const boost::system::error_code& ec) {
    // The abort test comes first because a wait cancelled by the client's destruction must not
    // read its members. The context comparison keeps an expiry from an earlier attempt off a newer
    // one.
    if (ec == asio::error::operation_aborted || closing_ || ready_ || context_ != context) return;
    context_ = nullptr;
    context->data = nullptr;
    redisAsyncFree(context);
    lost("no answer within " + std::to_string(backoff_.connect_timeout.count()) + " ms");
  });
}

void RedisClient::connect_callback(const redisAsyncContext* context, int status) {
  RedisClient* self = client_of(context);
  if (!self) return;
  if (status != REDIS_OK) {
    // hiredis frees the context when this returns.
    const_cast<redisAsyncContext*>(context)->data = nullptr;
    self->context_ = nullptr;
    self->connect_timer_.cancel();
    self->lost(context->errstr);
    return;
  }
  self->connected_now();
}

void RedisClient::disconnect_callback(const redisAsyncContext* context, int) {
  RedisClient* self = client_of(context);
  if (!self) return;
  const_cast<redisAsyncContext*>(context)->data = nullptr;
  self->context_ = nullptr;
  self->lost(context->err ? std::string(context->errstr) : "connection closed");
}

void RedisClient::connected_now() {
  connect_timer_.cancel();
  ready_ = true;
  if (failures_ > 0 || was_up_) {
    spdlog::info("Redis ({}) at {} is back after {} failed attempt(s)", name_, address_.text(), failures_);
  } else {
    spdlog::info("Connected to Redis ({}) at {}", name_, address_.text());
  }
  failures_ = 0;
  was_up_ = true;
  next_pause_ = backoff_.first;
  for (const auto& [channel, handler] : subscriptions_) send_subscribe(channel);
  if (on_up_) on_up_();
}

// ready_ is cleared before on_down_ runs, so a command made from there returns false. on_down_ is
// skipped for an attempt that never came up, and the pause is logged before retry_later doubles
// it.
void RedisClient::lost(std::string why) {
  const bool was_ready = ready_;
  ready_ = false;
  ++failures_;
  spdlog::warn("Redis ({}) at {}: {}; trying again in {} ms", name_, address_.text(), why,
               next_pause_.count());
  if (was_ready && on_down_) on_down_();
  retry_later();
}

void RedisClient::retry_later() {
  if (closing_) return;
  retry_timer_.expires_after(next_pause_);
  // With the default Backoff the waits run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until
  // connected_now goes back to the first.
  next_pause_ = std::min(next_pause_ * 2, backoff_.max);
  retry_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (!closing_ && !context_) connect();
  });
}

bool RedisClient::command(std::vector<std::string> args, Callback done) {
  // Before the connection is ready only a two-part SELECT passes, the one connect sends itself.
  if (!context_ || (!ready_ && !(args.size() == 2 && args[0] == "SELECT"))) return false;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  // The heap copy travels through hiredis as the callback's data and reply_callback deletes it; if
  // hiredis refuses the command it does not keep the pointer, so it is deleted here.
  auto* pending = new Callback(std::move(done));
  if (redisAsyncCommandArgv(context_, &RedisClient::reply_callback, pending, static_cast<int>(argv.size()),
                            argv.data(), lengths.data()) != REDIS_OK) {
    delete pending;
    return false;
  }
  return true;
}

void RedisClient::reply_callback(redisAsyncContext* context, void* reply, void* data) {
  std::unique_ptr<Callback> done(static_cast<Callback*>(data));
  if (!client_of(context) || !*done) return;
  const auto* r = static_cast<const redisReply*>(reply);
  // hiredis answers commands still pending on a dropped connection with a null reply.
  if (!r) {
    (*done)(make_error("Redis connection lost before the reply"));
  } else if (r->type == REDIS_REPLY_ERROR) {
    (*done)(make_error("Redis: " + std::string(r->str, r->len)));
  } else {
    (*done)(convert(*r));
  }
}

void RedisClient::subscribe(std::string channel, MessageHandler handler) {
  subscriptions_.emplace_back(channel, std::move(handler));
  if (ready_) send_subscribe(channel);
}

void RedisClient::send_subscribe(const std::string& channel) {
  const char* argv[] = {"SUBSCRIBE", channel.data()};
  const std::size_t lengths[] = {9, channel.size()};
  redisAsyncCommandArgv(context_, &RedisClient::message_callback, nullptr, 2, argv, lengths);
}

void RedisClient::message_callback(redisAsyncContext* context, void* reply, void*) {
  RedisClient* self = client_of(context);
  const auto* r = static_cast<const redisReply*>(reply);
  // A null reply means the context is going away; connected_now subscribes again after a
  // reconnect. The confirmation of a SUBSCRIBE also has three elements, so the kind is what tells
  // a message apart.
  if (!self || !r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
  const redisReply* kind = r->element[0];
  if (kind->type != REDIS_REPLY_STRING || std::string_view(kind->str, kind->len) != "message") return;
  const std::string channel(r->element[1]->str, r->element[1]->len);
  std::string message(r->element[2]->str, r->element[2]->len);
  for (const auto& [name, handler] : self->subscriptions_) {
    if (name == channel) handler(channel, std::move(message));
  }
}

}  // namespace velarin::signal
