/*
 * Pairs each accepted connection with a new one to the target and copies the two directions
 * independently. Once the constructor has started the thread, sockets, links_ and cut_ are used
 * only there; cut(), restore() and the destructor get in through run_sync(). links_ holds a link
 * until its on_end, and pending handlers hold a shared_ptr too, so a link outlives its callbacks.
 */
#include "tcp_forwarder.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <future>

namespace velarin::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void reset(tcp::socket& socket) {
  boost::system::error_code ignored;
  // Has to be set before the close, which then drops unsent data and sends a reset.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

}  // namespace

// One connection through the forwarder: the accepted side and the side toward the target, each read
// into its own buffer and written to the other.
struct TcpForwarder::Link : std::enable_shared_from_this<Link> {
  // `client` is declared first and so is already built when `server` takes its executor.
  explicit Link(tcp::socket accepted) : client(std::move(accepted)), server(client.get_executor()) {}
  tcp::socket client, server;
  std::array<char, 16384> up{}, down{};
  std::function<void(const std::shared_ptr<Link>&)> on_end;
  bool ended = false;
  int open_directions = 2;

  void reset_both() {
    // Closing the sockets completes pending operations with errors; their handlers see `ended` and
    // return, so on_end runs once.
    if (ended) return;
    ended = true;
    reset(client);
    reset(server);
    if (on_end) on_end(shared_from_this());
  }
  void pump(tcp::socket& from, tcp::socket& to, std::array<char, 16384>& buffer) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                   boost::system::error_code ec, std::size_t n) {
      if (self->ended) return;
      if (ec == asio::error::eof) {
        // An orderly end is passed on as one.
        boost::system::error_code ignored;
        to.shutdown(tcp::socket::shutdown_send, ignored);
        // The first end takes the count from 2 to 1 and the other direction keeps flowing; the
        // second closes both sockets.
        if (--self->open_directions == 0) {
          self->ended = true;
          self->client.close(ignored);
          self->server.close(ignored);
          if (self->on_end) self->on_end(self);
        }
        return;
      }
      if (ec) return self->reset_both();
      asio::async_write(to, asio::buffer(buffer.data(), n),
                        [self, &from, &to, &buffer](boost::system::error_code wec, std::size_t) {
                          if (self->ended) return;
                          if (wec) return self->reset_both();
                          // The next read starts only after the write is done, so the buffer is
                          // never overwritten while in use and a slow receiver holds back the
                          // sender.
                          self->pump(from, to, buffer);
                        });
    });
  }
};

TcpForwarder::TcpForwarder(std::uint16_t target_port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), target_port_(target_port) {
  // Binding to port 0 lets the system choose; the real number is known only now.
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TcpForwarder::~TcpForwarder() {
  run_sync([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto link : std::set<std::shared_ptr<Link>>(links_)) link->reset_both();
  });
  io_.stop();
  thread_.join();
}

// Capturing by reference works because the caller waits here until the action has run. Calling
// this on the forwarder's own thread would deadlock.
void TcpForwarder::run_sync(std::function<void()> action) {
  std::promise<void> done;
  asio::post(io_, [&] {
    action();
    done.set_value();
  });
  done.get_future().wait();
}

void TcpForwarder::cut() {
  run_sync([this] {
    cut_ = true;
    // Loops over a copy, since reset_both() erases the link from links_ through on_end.
    for (auto link : std::set<std::shared_ptr<Link>>(links_)) link->reset_both();
  });
}

void TcpForwarder::restore() {
  run_sync([this] { cut_ = false; });
}

void TcpForwarder::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec) {
      if (cut_) {
        reset(socket);
      } else {
        auto link = std::make_shared<Link>(std::move(socket));
        // Registered before the connect, so a cut also reaches a link still connecting; the
        // handler then finds `ended` set.
        links_.insert(link);
        link->on_end = [this](const std::shared_ptr<Link>& l) { links_.erase(l); };
        const tcp::endpoint target(asio::ip::make_address("127.0.0.1"), target_port_);
        link->server.async_connect(target, [this, link](boost::system::error_code cec) {
          if (link->ended) return;
          if (cec) return link->reset_both();
          ++forwarded_;
          link->pump(link->client, link->server, link->up);
          link->pump(link->server, link->client, link->down);
        });
      }
    }
    // Accepts again after a failed accept or a cut connection too; only a closed acceptor ends the
    // chain.
    accept();
  });
}

}  // namespace velarin::testing
