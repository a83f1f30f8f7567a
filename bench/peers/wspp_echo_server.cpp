// The WebSocket echo peer of bench/run: Debian's websocketpp (header-only)
// on standalone asio, one thread running the io_context, TCP_NODELAY on
// every connection, logging off. Each message is sent back with its opcode.
//
//   wspp_echo_server --port N
#define ASIO_STANDALONE
#define _WEBSOCKETPP_CPP11_STL_

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using Server = websocketpp::server<websocketpp::config::asio>;

int main(int argc, char** argv) {
  int port = (argc == 3 && std::strcmp(argv[1], "--port") == 0) ? std::atoi(argv[2]) : 0;
  if (port <= 0) {
    std::fprintf(stderr, "usage: wspp_echo_server --port N\n");
    return 2;
  }
  Server server;
  server.clear_access_channels(websocketpp::log::alevel::all);
  server.clear_error_channels(websocketpp::log::elevel::all);
  server.init_asio();
  server.set_reuse_addr(true);
  server.set_listen_backlog(4096);
  // The accepted socket is open once the TCP part is set up.
  server.set_tcp_post_init_handler([&server](websocketpp::connection_hdl hdl) {
    asio::error_code ignored;
    server.get_con_from_hdl(hdl)->get_socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  });
  server.set_message_handler([&server](websocketpp::connection_hdl hdl, Server::message_ptr msg) {
    websocketpp::lib::error_code ec;
    server.send(hdl, msg->get_payload(), msg->get_opcode(), ec);
  });
  websocketpp::lib::error_code ec;
  server.listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                ec);
  if (!ec) server.start_accept(ec);
  if (ec) {
    std::fprintf(stderr, "wspp_echo_server: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("ready ws=%d\n", port);
  std::fflush(stdout);
  server.run();
  return 0;
}
