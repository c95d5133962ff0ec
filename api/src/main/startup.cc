#include "main/startup.h"

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.h"
#include "http/observer_pair.h"
#include "main/access_log.h"
#include "main/logger.h"
#include "metrics/metrics_address.h"
#include "metrics/metrics_registry.h"
#include "metrics/metrics_server.h"
#include "routes/application.h"
#include "routes/route_table.h"
#include "server/front_ends.h"
#include "server/proxied_connection.h"
#include "server/listener.h"
#include "server/server_instance.h"
#include "tls/identity.h"
#include "tls/pem_reader.h"
#include "tls/tls_context.h"

namespace stavora::main {

namespace {

using common::StartupError;
using tcp = boost::asio::ip::tcp;

constexpr const char* default_port = "3000";

// NotUnicode("...") for a variable's raw value: valid text escaped as in every quoted
// rendering (and single quotes as well), each byte outside valid UTF-8 as \x and two
// upper-case hexadecimal digits.
StartupError not_unicode(std::string_view raw) {
  std::string text;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t length = common::utf8_sequence_length(raw.substr(i));
    if (length == 0) {
      static constexpr char digits[] = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(raw[i]);
      text += "\\x";
      text += digits[b >> 4];
      text += digits[b & 0xF];
      ++i;
      continue;
    }
    const std::string_view character = raw.substr(i, length);
    if (character == "'") {
      text += "\\'";
    } else {
      const std::string escaped = common::quoted(character);
      text.append(escaped, 1, escaped.size() - 2);
    }
    i += length;
  }
  return StartupError::rendered("NotUnicode(\"" + text + "\")");
}

// An error in the setting of a variable of this proxy's own (beyond PORT and the TLS
// variables, whose errors keep their established texts): it names the variable and its value.
StartupError setting_error(const char* variable, std::string_view value, const StartupError& error) {
  return StartupError::rendered(std::string(variable) + "=" +
                                common::quoted(common::to_valid_utf8_lossy(value)) + ": " +
                                error.rendering());
}

// PROXY_PROTOCOL: unset, empty or "0" is off, "1" on; anything else stops start-up.
std::expected<bool, StartupError> proxy_protocol_setting() {
  const char* value = std::getenv(server::proxy_protocol_variable);
  const std::string_view text = value == nullptr ? std::string_view() : value;
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  return std::unexpected(setting_error(
      server::proxy_protocol_variable, text,
      StartupError::custom(common::ErrorKind::InvalidInput, "expected 0 or 1")));
}

// The connection starter of a listener: straight to `front_end`, or through the PROXY
// header first.
server::ConnectionStarter starter_for(server::ConnectionStarter front_end, bool proxy_protocol) {
  if (!proxy_protocol) return front_end;
  return server::proxied_connection_starter(std::move(front_end));
}

// A variable the TLS configuration cannot do without.
std::expected<std::string, StartupError> required_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::unexpected(StartupError::rendered("NotPresent"));
  if (const auto text = server::unicode_env(name)) return *text;
  return std::unexpected(not_unicode(value));
}

// The listener half: no TLS listener when TLS_PORT is absent or not valid Unicode;
// otherwise the bound socket, its listening line logged.
std::expected<std::optional<server::ListeningSocket>, StartupError> bind_tls_listener() {
  const std::optional<std::string> port = server::unicode_env("TLS_PORT");
  if (!port) return std::nullopt;
  auto address = server::parse_listen_address(*port);
  if (!address) return std::unexpected(address.error());
  auto socket = server::bind_listener(*address);
  if (!socket) return std::unexpected(socket.error());
  STAVORA_LOG_INFO("Listening on {} for https", address->text);
  return std::optional<server::ListeningSocket>(std::move(*socket));
}

// The configuration half: the files named by TLS_CRT and TLS_KEY, the TLS configuration
// built from them, and the TLS server instance with the bound socket.
std::expected<std::unique_ptr<server::ServerInstance>, StartupError> create_tls_instance(
    server::ListeningSocket socket, const server::HandlerFactory& factory, bool proxy_protocol) {
  auto cert_path = required_env("TLS_CRT");
  if (!cert_path) return std::unexpected(cert_path.error());
  auto key_path = required_env("TLS_KEY");
  if (!key_path) return std::unexpected(key_path.error());
  auto files = tls::read_identity_files(*cert_path, *key_path);
  if (!files) return std::unexpected(files.error());
  auto identity = tls::load_identity(files->chain_der, files->key_der);
  if (!identity) return std::unexpected(identity.error());
  auto context = tls::TlsContext::create(*identity);
  if (!context) return std::unexpected(context.error());

  return server::ServerInstance::create(
      std::move(socket), factory,
      starter_for(
          server::tls_connection_starter(std::make_shared<tls::TlsContext>(std::move(*context))),
          proxy_protocol));
}

// The metrics listener at METRICS_ADDR, bound and serving, its listening line logged.
std::expected<std::unique_ptr<metrics::MetricsServer>, StartupError> start_metrics(
    std::string_view address_text, std::shared_ptr<const metrics::MetricsRegistry> registry) {
  constexpr const char* variable = "METRICS_ADDR";
  auto address = metrics::parse_metrics_address(address_text);
  if (!address) return std::unexpected(setting_error(variable, address_text, address.error()));
  auto socket = metrics::bind_metrics_listener(*address);
  if (!socket) return std::unexpected(setting_error(variable, address_text, socket.error()));
  STAVORA_LOG_INFO("Listening on {} for metrics", address->text);
  return metrics::MetricsServer::start(std::move(*socket), std::move(registry));
}

// Starts the instances in order and waits until all have stopped. When one fails to
// start, it has left nothing of itself running; the ones already running are stopped at
// once, and the error ends start-up.
std::expected<void, StartupError> run_instances(
    std::initializer_list<server::ServerInstance*> instances) {
  for (auto* instance : instances) {
    if (auto started = instance->start(); !started) {
      for (auto* running : instances) {
        if (running == instance) break;
        running->stop_now();
      }
      return started;
    }
  }
  for (auto* instance : instances) instance->wait();
  return {};
}

}  // namespace

std::expected<void, StartupError> serve(boost::asio::thread_pool& runtime) {
  // Declared before the server instances, so that it outlives their workers' observers.
  auto access_log = AccessLog::from_environment();
  if (!access_log) {
    const char* value = std::getenv(AccessLog::variable);
    return std::unexpected(
        setting_error(AccessLog::variable, value != nullptr ? value : "", access_log.error()));
  }
  const auto proxy_protocol = proxy_protocol_setting();
  if (!proxy_protocol) return std::unexpected(proxy_protocol.error());

  const std::string port = server::unicode_env("PORT").value_or(default_port);
  auto address = server::parse_listen_address(port);
  if (!address) return std::unexpected(address.error());
  auto socket = server::bind_listener(*address);
  if (!socket) return std::unexpected(socket.error());
  STAVORA_LOG_INFO("Listening on {} for http", address->text);

  // Metrics only when METRICS_ADDR is set and not empty.
  const char* metrics_address = std::getenv("METRICS_ADDR");
  std::shared_ptr<metrics::MetricsRegistry> registry;
  AccessLog* const log = access_log->get();
  if (metrics_address != nullptr && *metrics_address != '\0') {
    static const std::vector<std::string_view> route_groups = [] {
      std::vector<std::string_view> names;
      for (const routes::RouteGroup& group : routes::route_groups()) names.push_back(group.module);
      return names;
    }();
    registry = std::make_shared<metrics::MetricsRegistry>(STAVORA_PROGRAM_VERSION, route_groups);
    if (log != nullptr) {
      registry->add_counter_source(
          "stavora_access_log_dropped_records_total",
          "Access log records dropped because a worker's buffer was full or writing failed.",
          [log] { return log->dropped_records(); });
    }
  }

  const server::HandlerFactory factory = [&runtime, registry,
                                          log](boost::asio::io_context& worker_context,
                                               http::DeadlineTimers& deadlines) {
    std::unique_ptr<http::RequestObserver> logged = log ? log->worker_observer() : nullptr;
    if (!registry) {
      return server::WorkerServices{
          std::make_unique<routes::Application>(worker_context.get_executor(), runtime,
                                                deadlines),
          std::move(logged)};
    }
    metrics::WorkerMetrics counted = registry->attach_worker();
    return server::WorkerServices{
        std::make_unique<routes::Application>(worker_context.get_executor(), runtime, deadlines,
                                              std::move(counted.upstreams)),
        http::pair_observers(std::move(counted.observer), std::move(logged))};
  };
  auto plain = server::ServerInstance::create(
      std::move(*socket), factory,
      starter_for(server::plain_connection_starter(), *proxy_protocol));
  if (!plain) return std::unexpected(plain.error());

  auto tls_socket = bind_tls_listener();
  if (!tls_socket) return std::unexpected(tls_socket.error());
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (registry) {
    auto started = start_metrics(metrics_address, registry);
    if (!started) return std::unexpected(started.error());
    metrics_server = std::move(*started);
  }
  // The health check says so as soon as either listener begins a graceful stop.
  const auto report_stop_to = [&metrics_server](server::ServerInstance& instance) {
    if (metrics_server) instance.on_graceful_stop([server = metrics_server.get()] { server->begin_drain(); });
  };
  report_stop_to(**plain);
  if (!*tls_socket) return run_instances({plain->get()});

  auto tls = create_tls_instance(std::move(**tls_socket), factory, *proxy_protocol);
  if (!tls) return std::unexpected(tls.error());
  report_stop_to(**tls);
  return run_instances({plain->get(), tls->get()});
}

}  // namespace stavora::main
