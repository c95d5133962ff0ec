#include "main/startup.h"

#include <memory>

#include "http1/http1_connection.h"
#include "main/logger.h"
#include "server/application_factory.h"
#include "server/listener.h"
#include "server/server_instance.h"

namespace stavora::main {

namespace {

using tcp = boost::asio::ip::tcp;

constexpr const char* default_port = "3000";

void start_plain_connection(server::WorkerResources& worker, tcp::socket socket,
                            std::chrono::steady_clock::time_point accepted_at) {
  using Connection = http1::Http1Connection<tcp::socket>;
  Connection::start(std::make_shared<Connection>(worker.registry, worker.application,
                                                 std::move(socket), accepted_at));
}

}  // namespace

std::expected<void, StartupError> serve(boost::asio::thread_pool& runtime) {
  const std::string port = server::unicode_env("PORT").value_or(default_port);
  auto address = server::parse_listen_address(port);
  if (!address) return std::unexpected(address.error());
  auto socket = server::bind_listener(*address);
  if (!socket) return std::unexpected(socket.error());
  STAVORA_LOG_INFO("Listening on {} for http", address->text);

  const server::ApplicationFactory factory(runtime);
  auto plain = server::ServerInstance::create(std::move(*socket), factory, start_plain_connection);
  if (!plain) return std::unexpected(plain.error());

  if (auto started = (*plain)->start(); !started) return started;
  (*plain)->wait();
  return {};
}

}  // namespace stavora::main
