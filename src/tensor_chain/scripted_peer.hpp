#pragma once

// A peer of the tests' own that speaks the transport's frames by hand.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"

namespace quorvel::tensor_chain::test {

// A peer of our own that speaks the transport's frames by hand, so that it can stop reading
// whenever a test says; plaintext, or TLS with a certificate for its id.
class ScriptedPeer {
 public:
  ScriptedPeer(const tcp::testing::TestCa* ca, std::string id)
      : id_(std::move(id)), context_(asio::ssl::context::tls_client) {
    if (ca != nullptr) {
      const auto issued = ca->issue(id_);
      context_.add_certificate_authority(asio::buffer(ca->certificate_pem()));
      context_.set_verify_mode(asio::ssl::verify_peer);
      context_.use_certificate_chain(asio::buffer(issued.certificate_pem));
      context_.use_private_key(asio::buffer(issued.private_key_pem), asio::ssl::context::pem);
    }
    tls_ = ca != nullptr;
    stream_.emplace(io_, context_);
  }
  ~ScriptedPeer() {
    watchdog_.request_stop();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // Connects to the node at `port` with a receive buffer of `receive_buffer` bytes, and makes
  // the opening exchange; the node's id.
  std::string connect(std::uint16_t port, int receive_buffer) {
    auto& socket = stream_->next_layer();
    socket.open(asio::ip::tcp::v4());
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    std::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec && tls_) stream_->handshake(asio::ssl::stream_base::client, ec);
    if (ec) return "";
    // A read that nothing ends would hold the test: the socket is shut after a minute.
    watchdog_ = std::jthread([fd = socket.native_handle()](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!stop.stop_requested()) ::shutdown(fd, SHUT_RDWR);
    });
    Bytes preamble = {0, 0, 0, static_cast<std::uint8_t>(id_.size())};
    preamble.insert(preamble.end(), id_.begin(), id_.end());
    if (!write(preamble)) return "";
    std::array<std::uint8_t, 4> header{};
    if (!read(asio::buffer(header))) return "";
    std::string id(header[3], '\0');
    if (!read(asio::buffer(id))) return "";
    return id;
  }

  bool send(const Message& message) {
    return write(tcp::LengthDelimitedCodec(kMaxFrame).encode(message).value());
  }
  // Bytes as they are, whatever frames they make.
  bool send_bytes(const Bytes& bytes) { return write(bytes); }

  // The next message, or nothing once the node has closed the connection (or at a bad frame).
  std::optional<Message> receive() {
    std::array<std::uint8_t, tcp::kFrameHeaderBytes> header{};
    if (!read(asio::buffer(header))) return std::nullopt;
    const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                               (std::size_t{header[2]} << 8) | header[3];
    Bytes payload(length);
    if (!read(asio::buffer(payload))) return std::nullopt;
    auto message = tcp::LengthDelimitedCodec::decode_payload(payload);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

 private:
  static constexpr std::size_t kMaxFrame = 16 * 1024 * 1024;

  bool write(const Bytes& bytes) {
    std::error_code ec;
    if (tls_) {
      asio::write(*stream_, asio::buffer(bytes), ec);
    } else {
      asio::write(stream_->next_layer(), asio::buffer(bytes), ec);
    }
    return !ec;
  }
  bool read(asio::mutable_buffer bytes) {
    std::error_code ec;
    if (tls_) {
      asio::read(*stream_, bytes, ec);
    } else {
      asio::read(stream_->next_layer(), bytes, ec);
    }
    return !ec;
  }

  std::string id_;
  asio::io_context io_;
  asio::ssl::context context_;
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  bool tls_ = false;
  std::jthread watchdog_;
};

}  // namespace quorvel::tensor_chain::test
