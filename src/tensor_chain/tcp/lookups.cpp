#include "tensor_chain/tcp/internal/lookups.hpp"

#include <ares.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tensor_chain/tcp/internal/common.hpp"

namespace quorvel::tensor_chain::tcp::internal {

namespace {

std::mutex test_servers_mutex;
std::string test_servers;  // guarded by test_servers_mutex

// The library's process-wide set-up, before its first channel; never undone, since channels may
// be made until the process ends.
bool library_ready() {
  static const bool ready = ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

}  // namespace

void Lookup::use_servers_for_tests(std::string servers) {
  std::lock_guard lock(test_servers_mutex);
  test_servers = std::move(servers);
}

// One lookup's channel and what the loop waits on for it. Everything here runs on the strand,
// or with the state in no one else's hands (its end): a channel is used by one thread at a time.
struct Lookup::State : std::enable_shared_from_this<State> {
  // A socket of the channel. The loop waits on a duplicate of it, so that whatever the channel
  // does with its own descriptor (it closes it when it is done with the socket, and the number
  // may be reused at once), the loop's registration belongs to this watch alone.
  struct Watch {
    Watch(asio::io_context& io, ares_socket_t socket, int duplicate)
        : fd(socket), waited(io, duplicate) {}
    const ares_socket_t fd;
    asio::posix::stream_descriptor waited;
    bool want_read = false;
    bool want_write = false;
    bool reading = false;  // a wait is under way
    bool writing = false;
    bool closed = false;
  };

  explicit State(const Strand& on) : strand(on), timer(on) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { stop(); }

  const Strand strand;
  ares_channel channel = nullptr;
  asio::steady_timer timer;
  std::vector<std::shared_ptr<Watch>> watches;
  Answered answered;             // until it is called or the lookup is cancelled
  std::optional<Answer> answer;  // the channel's, once it has one
  bool stopping = false;

  // The channel's socket callback: `fd` is to be waited on for reading and/or writing, or for
  // nothing any more.
  static void on_socket(void* data, ares_socket_t fd, int readable, int writable) {
    auto& state = *static_cast<State*>(data);
    auto found = std::find_if(state.watches.begin(), state.watches.end(),
                              [&](const auto& watch) { return watch->fd == fd; });
    if (readable == 0 && writable == 0) {
      if (found == state.watches.end()) return;
      close(**found);
      state.watches.erase(found);
      return;
    }
    if (state.stopping) return;
    if (found == state.watches.end()) {
      const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (duplicate < 0) {
        state.fail(std::strerror(errno));
        return;
      }
      // Nothing may be thrown through the channel, which calls this.
      std::shared_ptr<Watch> watch;
      try {
        watch = std::make_shared<Watch>(asio::query(state.strand, asio::execution::context), fd,
                                        duplicate);
      } catch (const std::exception& error) {
        ::close(duplicate);  // not taken over
        state.fail(error.what());
        return;
      }
      try {
        state.watches.push_back(std::move(watch));
      } catch (const std::exception& error) {
        state.fail(error.what());
        return;
      }
      found = std::prev(state.watches.end());
    }
    (*found)->want_read = readable != 0;
    (*found)->want_write = writable != 0;
  }

  static void on_answer(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& state = *static_cast<State*>(data);
    if (!state.stopping && !state.answer) {
      if (status == ARES_SUCCESS) {
        state.answer = all_addresses(result);
      } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
        state.answer = std::string("unknown host");
      } else {
        state.answer = std::string(::ares_strerror(status));
      }
    }
    if (result != nullptr) ::ares_freeaddrinfo(result);
  }

  static Answer all_addresses(const ares_addrinfo* result) {
    Addresses addresses;
    for (const ares_addrinfo_node* node = result != nullptr ? result->nodes : nullptr;
         node != nullptr; node = node->ai_next) {
      if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
      asio::ip::tcp::endpoint endpoint;
      if (node->ai_addrlen > endpoint.capacity()) continue;
      std::memcpy(endpoint.data(), node->ai_addr, node->ai_addrlen);
      endpoint.resize(node->ai_addrlen);
      // A hosts file may list an address twice, and the file and a name server the same one.
      if (std::find(addresses.begin(), addresses.end(), endpoint.address()) == addresses.end())
        addresses.push_back(endpoint.address());
    }
    if (addresses.empty()) return std::string("unknown host");
    return addresses;
  }

  void fail(std::string why) {
    if (!answer) answer = std::move(why);
  }

  // After each call into the channel (never from within one): waits on what the channel now
  // waits for, or hands its answer on and frees the channel.
  void settle() {
    if (stopping) return;
    if (answer) {
      finish();
      return;
    }
    for (const auto& watch : watches) arm(watch);
    timeval wait{};
    if (::ares_timeout(channel, nullptr, &wait) != nullptr) {
      timer.expires_at(platform::deadline_after<Clock>(
          Clock::now(),
          std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec)));
      timer.async_wait([self = shared_from_this()](std::error_code ec) {
        if (ec || self->stopping) return;
        ::ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        self->settle();
      });
    }
  }

  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->want_read && !watch->reading) await(watch, false);
    if (watch->want_write && !watch->writing) await(watch, true);
  }

  // Waits until the socket is ready in one direction, then lets the channel take it up.
  void await(const std::shared_ptr<Watch>& watch, bool write) {
    // Lives in the watch, which the wait holds.
    bool* const waiting = write ? &watch->writing : &watch->reading;
    *waiting = true;
    watch->waited.async_wait(write ? asio::posix::stream_descriptor::wait_write
                                   : asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(strand, [self = shared_from_this(), watch, waiting,
                                                          write](std::error_code ec) {
                               *waiting = false;
                               if (ec || watch->closed || self->stopping) return;
                               ::ares_process_fd(self->channel, write ? ARES_SOCKET_BAD : watch->fd,
                                                 write ? watch->fd : ARES_SOCKET_BAD);
                               self->settle();
                             }));
  }

  static void close(Watch& watch) {
    watch.closed = true;
    std::error_code ignored;
    watch.waited.close(ignored);  // ends its waits, and closes the duplicate
  }

  // Hands the answer on, after this call, unless the lookup is cancelled first.
  void finish() {
    stop_channel();
    asio::post(strand, [self = shared_from_this()] {
      if (auto answered = std::exchange(self->answered, nullptr))
        answered(std::move(*self->answer));
    });
  }

  void stop_channel() {
    stopping = true;
    if (channel != nullptr) {
      // Its query, if one is left, is answered with the channel's end, which on_answer ignores.
      ::ares_destroy(std::exchange(channel, nullptr));
    }
    for (const auto& watch : watches) close(*watch);
    watches.clear();
    timer.cancel();
  }

  void stop() {
    answered = nullptr;
    stop_channel();
  }
};

std::shared_ptr<Lookup> Lookup::start(const Strand& strand, const std::string& host,
                                      Answered answered) {
  auto state = std::make_shared<State>(strand);
  state->answered = std::move(answered);
  if (auto here = loopback_addresses(host)) {
    // Loopback by definition, hosts file or not: a minimal system may have no hosts file, and a
    // name server must never be asked for this name.
    state->answer = std::move(*here);
  } else if (!library_ready()) {
    state->fail("the resolver library could not start");
  } else {
    ares_options options{};
    options.sock_state_cb = &State::on_socket;
    options.sock_state_cb_data = state.get();
    int status = ::ares_init_options(&state->channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status == ARES_SUCCESS) {
      std::lock_guard lock(test_servers_mutex);
      if (!test_servers.empty())
        status = ::ares_set_servers_ports_csv(state->channel, test_servers.c_str());
    }
    if (status != ARES_SUCCESS) {
      state->fail(::ares_strerror(status));
    } else {
      ares_addrinfo_hints hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      ::ares_getaddrinfo(state->channel, host.c_str(), nullptr, &hints, &State::on_answer,
                         state.get());
    }
  }
  state->settle();
  return std::shared_ptr<Lookup>(new Lookup(std::move(state)));
}

Lookup::~Lookup() { cancel(); }

void Lookup::cancel() { state_->stop(); }

}  // namespace quorvel::tensor_chain::tcp::internal
