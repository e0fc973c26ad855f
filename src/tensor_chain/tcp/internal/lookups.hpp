#pragma once

// Host name lookups for dials, on the network loop. Each lookup is a resolver channel of its own
// whose sockets and timer the loop waits on, so no thread is held while a name server is slow or
// silent, and one name's lookup never waits for another's. The channel reads the hosts file and
// the system's resolver settings as it starts; the hosts file answers without a query, and a
// loopback name (loopback_addresses) is answered by definition, without either. A lookup
// runs on a strand (the dial's): its answer arrives there, and there it may be cancelled, which
// closes its sockets and frees everything it held at once, whatever the name server does later.

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/strand.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::tensor_chain::tcp::internal {

class Lookup {
 public:
  using Strand = asio::strand<asio::io_context::executor_type>;
  // Every address of the name, IPv4 and IPv6, each once, in the resolver's order (which sorts
  // them by the system's preference); or why there is none: "unknown host" when the name has no
  // address, else the resolver's reason.
  using Addresses = std::vector<asio::ip::address>;
  using Answer = std::variant<Addresses, std::string>;
  using Answered = std::function<void(Answer)>;

  // Starts looking `host` up on `strand`; `answered` is called once there, never from within
  // this call, unless the lookup is cancelled first. Call it on the strand.
  static std::shared_ptr<Lookup> start(const Strand& strand, const std::string& host,
                                       Answered answered);

  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
  ~Lookup();

  // Ends the lookup now, on its strand: `answered` is not called any more, and its sockets are
  // closed. Does nothing once it has answered.
  void cancel();

  // The name servers ("host:port", comma-separated) every lookup started from now on asks
  // instead of the system's; empty for the system's again. For tests only: they run a name
  // server of their own on loopback.
  static void use_servers_for_tests(std::string servers);

  struct State;

 private:
  explicit Lookup(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::tensor_chain::tcp::internal
