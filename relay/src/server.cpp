/*
 * Wires the relay together and runs it on one io_context. State builds every service in dependency
 * order and binds the acceptor last; accept() hands each socket to a plain or TLS session, which
 * registers through the enlist callback in Services. A stop, from a signal or posted by stop(),
 * closes the acceptor and hub sockets, asks each live session to shut, and polls until they are
 * gone or the grace runs out.
 */
#include "server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <vector>

#include "api.h"
#include "chat.h"
#include "delivery.h"
#include "hub.h"
#include "log.h"
#include "models.h"
#include "session.h"
#include "signin.h"
#include "store.h"
#include "upstream.h"

namespace pellora::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// After a stop, connections get this long to finish before the loop ends anyway.
constexpr auto STOP_GRACE = std::chrono::seconds(3);
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

std::optional<ssl::context> tls_context(const Options& options) {
  // An empty certificate path means plain HTTP, whatever the key path holds.
  if (options.tls_cert.empty()) return std::nullopt;
  std::optional<ssl::context> tls(std::in_place, ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  try {
    tls->use_certificate_chain_file(options.tls_cert.string());
    tls->use_private_key_file(options.tls_key.string(), ssl::context::pem);
  } catch (const std::exception& error) {
    // Rethrown as runtime_error with a sentence for the operator, as the Server constructor
    // promises.
    throw std::runtime_error("cannot use the TLS certificate and key: " +
                             std::string(error.what()));
  }
  return tls;
}

std::optional<std::set<std::string>> invites(const Options& options) {
  if (options.invite_file.empty()) return std::nullopt;
  return read_invites(options.invite_file);
}

LinePrinter printer(const Options& options) {
  if (options.print_line) return options.print_line;
  // Flushing after each line lets a program reading the pipe see the listening line and each code
  // at once.
  return [](std::string_view line) { std::cout << line << '\n' << std::flush; };
}

tcp::acceptor listen_on(asio::io_context& loop, const Options& options) {
  const std::string where = options.listen_host + ":" + std::to_string(options.listen_port);
  try {
    tcp::resolver resolver(loop);
    // passive with numeric_service resolves an address to bind to and takes the port as a number,
    // not a service name; only the first result is used.
    const auto found = resolver.resolve(options.listen_host, std::to_string(options.listen_port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service);
    const tcp::endpoint endpoint = found.begin()->endpoint();
    tcp::acceptor acceptor(loop);
    acceptor.open(endpoint.protocol());
    // reuse_address lets a restarted relay bind the port again while old connections linger in
    // TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
  } catch (const std::exception& error) {
    throw std::runtime_error("cannot listen on " + where + ": " + error.what());
  }
}

}  // namespace

struct Server::State {
  // Members are initialised in declaration order, not in the order written here; the field order
  // below follows the dependencies, with acceptor last so the port is bound only after the rest
  // was built.
  explicit State(Options given)
      : options(std::move(given)),
        tls(tls_context(options)),
        store(options.data_dir),
        print(printer(options)),
        delivery(loop, options.code_command, print),
        upstream(loop, options.upstream, options.upstream_key),
        models(upstream, options.models, options.clock),
        hub(store, options.clock),
        sign_in(store, delivery, invites(options), options.clock),
        chat(store, upstream, models, options.daily_cap, options.clock),
        api(store, hub, sign_in, models, chat, options.daily_cap, options.clock),
        services{api, hub, [this](std::weak_ptr<Shuttable> session) { enlist(std::move(session)); },
                 stopping},
        acceptor(listen_on(loop, options)) {}

  void accept() {
    // The handler re-arms itself after each connection or transient error, so one accept stays
    // pending until the acceptor is closed.
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) {
        // A closed acceptor reports operation_aborted; returning there ends the accept chain.
        if (error == asio::error::operation_aborted || stopping) return;
        relay_log().warn("accept: {}", error.message());
      } else {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        if (tls) {
          serve_tls(std::move(socket), *tls, services);
        } else {
          serve_plain(std::move(socket), services);
        }
      }
      accept();
    });
  }

  void enlist(std::weak_ptr<Shuttable> session) {
    // Expired entries are pruned only when the list reaches prune_at, which is then reset to twice
    // the survivors, at least 64: 64 entries with 10 alive leave 10 and the next prune at 64,
    // while 50 alive move it to 100.
    if (sessions.size() >= prune_at) {
      std::erase_if(sessions, [](const auto& held) { return held.expired(); });
      prune_at = std::max<std::size_t>(64, sessions.size() * 2);
    }
    sessions.push_back(std::move(session));
  }

  void stop_now() {
    // A signal and a stop() may both arrive; the flag makes the second call do nothing.
    if (stopping) return;
    stopping = true;
    relay_log().info("stopping");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    hub.close_all();
    for (const auto& held : sessions) {
      // Sessions already gone fail the lock and are skipped; an HTTP session with a request in
      // hand finishes answering it first.
      if (const auto session = held.lock()) session->shut();
    }
    stop_deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    wait_for_sessions();
  }

  // The loop ends when every connection has ended, or when the grace is over.
  void wait_for_sessions() {
    std::erase_if(sessions, [](const auto& held) { return held.expired(); });
    // Checked every STOP_POLL: with a 3 s grace that is about 150 checks at most before
    // loop.stop() ends run() regardless of open connections.
    if (sessions.empty() || std::chrono::steady_clock::now() >= stop_deadline) {
      loop.stop();
      return;
    }
    grace.expires_after(STOP_POLL);
    grace.async_wait([this](boost::system::error_code) { wait_for_sessions(); });
  }

  std::string url() const {
    const auto endpoint = acceptor.local_endpoint();
    const auto address = endpoint.address();
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(endpoint.port());
  }

  Options options;
  asio::io_context loop{1};
  std::optional<ssl::context> tls;
  Store store;
  LinePrinter print;
  CodeDelivery delivery;
  Upstream upstream;
  ModelCatalogue models;
  Hub hub;
  SignIn sign_in;
  ChatProxy chat;
  Api api;
  bool stopping = false;
  std::vector<std::weak_ptr<Shuttable>> sessions;
  std::size_t prune_at = 64;
  Services services;
  tcp::acceptor acceptor;
  asio::signal_set signals{loop};
  asio::steady_timer grace{loop};
  std::chrono::steady_clock::time_point stop_deadline;
};

Server::Server(Options options) : state_(std::make_unique<State>(std::move(options))) {}

Server::~Server() = default;

std::uint16_t Server::port() const {
  return state_->acceptor.local_endpoint().port();
}

std::string Server::url() const {
  return state_->url();
}

void Server::run(bool handle_signals) {
  State& state = *state_;
  if (handle_signals) {
    state.signals.add(SIGINT);
    state.signals.add(SIGTERM);
    // An error here, such as the cancel in stop_now, does nothing.
    state.signals.async_wait([&state](boost::system::error_code error, int) {
      if (!error) state.stop_now();
    });
  }
  state.accept();
  // The upstream's model list is fetched now rather than on the first sign-in.
  state.models.when_ready([] {});
  relay_log().info("data in {}", state.options.data_dir.string());
  state.print("pellora-relay listening on " + state.url());
  state.loop.run();
}

void Server::stop() {
  // Posting makes stop_now run on the loop's thread, where all of State is used, so stop() can be
  // called from any thread.
  asio::post(state_->loop, [state = state_.get()] { state->stop_now(); });
}

}  // namespace pellora::relay
