// The forwarder carries bytes both ways and passes an orderly end on as one; cut() resets both ends of
// every connection and each new one until restore().

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "tcp_forwarder.h"

namespace velarin::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A loopback listener and a client connected to it through a forwarder.
struct Through {
  asio::io_context io;
  tcp::acceptor listener{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  TcpForwarder forwarder{listener.local_endpoint().port()};

  // The client's socket and the listener's side of it.
  std::pair<tcp::socket, tcp::socket> connect() {
    tcp::socket client(io);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), forwarder.port()));
    tcp::socket server = listener.accept();
    return {std::move(client), std::move(server)};
  }
};

std::string read_some(tcp::socket& socket, boost::system::error_code& ec) {
  char buffer[64];
  const auto n = socket.read_some(asio::buffer(buffer), ec);
  return std::string(buffer, n);
}

void exchange(tcp::socket& client, tcp::socket& server) {
  boost::system::error_code ec;
  asio::write(client, asio::buffer(std::string("ping")));
  std::string got;
  while (got.size() < 4 && !ec) got += read_some(server, ec);
  ASSERT_EQ(got, "ping") << ec.message();
  asio::write(server, asio::buffer(std::string("pong")));
  got.clear();
  while (got.size() < 4 && !ec) got += read_some(client, ec);
  ASSERT_EQ(got, "pong") << ec.message();
}

TEST(TcpForwarder, CarriesBytesBothWaysAndAnOrderlyEndAsOne) {
  Through t;
  auto [client, server] = t.connect();
  exchange(client, server);
  client.shutdown(tcp::socket::shutdown_send);
  boost::system::error_code ec;
  read_some(server, ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(t.forwarder.forwarded(), 1u);
}

TEST(TcpForwarder, ACutResetsBothEndsAndEveryNewConnectionUntilRestored) {
  Through t;
  auto [client, server] = t.connect();
  exchange(client, server);
  t.forwarder.cut();
  boost::system::error_code client_ec, server_ec;
  read_some(client, client_ec);
  read_some(server, server_ec);
  EXPECT_EQ(client_ec, asio::error::connection_reset) << client_ec.message();
  EXPECT_EQ(server_ec, asio::error::connection_reset) << server_ec.message();

  // While cut, a new connection is accepted and reset at once; the other end never hears of it.
  tcp::socket refused(t.io);
  refused.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), t.forwarder.port()));
  boost::system::error_code refused_ec;
  read_some(refused, refused_ec);
  EXPECT_EQ(refused_ec, asio::error::connection_reset) << refused_ec.message();
  EXPECT_EQ(t.forwarder.forwarded(), 1u);

  t.forwarder.restore();
  auto [again_client, again_server] = t.connect();
  exchange(again_client, again_server);
  EXPECT_EQ(t.forwarder.forwarded(), 2u);
}

}  // namespace
}  // namespace velarin::testing
