// The start logic over the real host, inside the namespace runner: a busy port moves the
// server up and the port actually bound is what is answered, stored and saved; port 0
// gives the port the system chose.

#include "support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace desktop_test {
namespace {

namespace ip = boost::asio::ip;

std::string get_health(std::uint16_t port) {
  boost::asio::io_context io;
  ip::tcp::socket socket(io);
  socket.connect({ip::make_address("127.0.0.1"), port});
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  std::string response;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(response), ec);
  return response;
}

TEST(RealHost, ABusyPortMovesTheServerUpAndTheBoundPortIsSaved) {
  Fixture f;
  f.app.host = desktop::real_host();
  boost::asio::io_context io;
  ip::tcp::acceptor held(io);
  const ip::tcp::endpoint at(ip::address_v4::any(), 4000);
  held.open(at.protocol());
  held.bind(at);
  held.listen();

  auto started = f.run(desktop::launch_server(f.app, f.state.server, std::nullopt));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->port, 4001);
  EXPECT_EQ(started->lan_ip, "10.201.0.1");
  EXPECT_EQ(f.run(desktop::get_network_info(f.app, f.state.server)).port, 4001);
  EXPECT_EQ(f.config_json(), R"({"last_port":4001})");
  EXPECT_TRUE(std::filesystem::exists(f.config_dir / ".env"));
  auto* events = static_cast<RecordingApp*>(f.app.events.get());
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].first, "server-log");
  EXPECT_EQ(events->events()[0].second, R"({"message":"Port 4000 is busy, trying next...","level":"warning"})");
  EXPECT_NE(get_health(4001).find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(f.run(desktop::stop_server(f.state.server)), "Server stopped");

  auto any = f.run(desktop::launch_server(f.app, f.state.server, std::uint16_t{0}));
  ASSERT_TRUE(any) << any.error();
  ASSERT_NE(any->port, 0);
  EXPECT_EQ(f.run(desktop::get_network_info(f.app, f.state.server)).port, any->port);
  EXPECT_EQ(f.config_json(), "{\"last_port\":" + std::to_string(any->port) + "}");
  EXPECT_NE(get_health(any->port).find("HTTP/1.1 200"), std::string::npos);
}

}  // namespace
}  // namespace desktop_test
