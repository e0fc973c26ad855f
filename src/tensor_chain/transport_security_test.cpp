// Strict mode's authenticated peers, Development mode's limits, and the transport's bounded
// memory, tried over 127.0.0.1 with throw-away certificates made here.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <semaphore>
#include <set>
#include <thread>

#include "platform/async/async_runtime.hpp"
#include "platform/env/mem_env.hpp"
#include "platform/logging.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/internal/internals.hpp"
#include "tensor_chain/tcp/test_certificates.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using tcp::SecurityMode;
using tcp::TcpError;
using tcp::TcpTransportConfig;
using tcp::testing::IssuedCertificate;
using tcp::testing::TestCa;
using test::connections_to;
using test::eventually;
using test::heap_in_use;
using test::query_request;
using test::reply_text;
using test::within;
using asio_tcp = asio::ip::tcp;

bool any_contains(const std::vector<std::string>& texts, std::string_view part) {
  for (const auto& text : texts)
    if (text.find(part) != std::string::npos) return true;
  return false;
}

std::string joined(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, "\n"));
}

Bytes preamble(std::string_view id) {
  Bytes out(4 + id.size());
  out[3] = static_cast<std::uint8_t>(id.size());
  std::copy(id.begin(), id.end(), out.begin() + 4);
  return out;
}

Bytes header_of(std::uint32_t n) {
  return {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
}

// A header that declares `n` bytes, then first bytes that begin no message (no kind has the
// index 255): a frame past the receiver's maximum that it cannot read past.
Bytes no_message_of(std::uint32_t n) {
  Bytes frame = header_of(n);
  frame.resize(frame.size() + 64, 0xff);
  return frame;
}

class Secure : public ::testing::Test {
 public:
  std::shared_ptr<ClusterOrchestrator> start(const std::string& id, TcpTransportConfig config) {
    config.node_id = id;
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return nullptr;
    auto node = std::move(started).value();
    node->set_query_executor(
        [id](const QueryRequest& request) -> platform::Result<Bytes, std::string> {
          const std::string answer = id + ":" + request.query;
          return Bytes(answer.begin(), answer.end());
        });
    nodes_.push_back(node);
    return node;
  }
  // A Strict node holding a certificate of `ca` for its own id.
  std::shared_ptr<ClusterOrchestrator> strict(const std::string& id,
                                              TcpTransportConfig config = {}) {
    config.tls = ca_.config_for(ca_.issue(id));
    return start(id, std::move(config));
  }
  std::shared_ptr<ClusterOrchestrator> development(const std::string& id,
                                                   TcpTransportConfig config = {}) {
    config.security_mode = SecurityMode::Development;
    return start(id, std::move(config));
  }
  void TearDown() override {
    for (auto& n : nodes_) n->shutdown();
  }

  TestCa ca_;
  std::shared_ptr<platform::AsyncRuntime> runtime_ =
      std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(4).value());
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
};

// Opens `socket` for IPv4, with a receive buffer of `receive_buffer` bytes unless 0: a peer that
// reads slowly should not have the kernel hold much for it.
void open_socket(asio_tcp::socket& socket, int receive_buffer) {
  socket.open(asio_tcp::v4());
  if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
}

// A TLS client of our own that does whatever a test says, certificate or none.
struct RawTlsClient {
  asio::io_context io;
  asio::ssl::context context{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<asio_tcp::socket>> stream;

  RawTlsClient(const std::string& ca_pem, const IssuedCertificate* own) {
    context.add_certificate_authority(asio::buffer(ca_pem));
    context.set_verify_mode(asio::ssl::verify_peer);
    if (own != nullptr) {
      context.use_certificate_chain(asio::buffer(own->certificate_pem));
      context.use_private_key(asio::buffer(own->private_key_pem), asio::ssl::context::pem);
    }
    stream.emplace(io, context);
  }
  // `receive_buffer`: the socket's receive buffer in bytes, when not 0.
  std::error_code connect(std::uint16_t port, int receive_buffer = 0) {
    std::error_code ec;
    open_socket(stream->next_layer(), receive_buffer);
    stream->next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream->handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }
  std::error_code write(const Bytes& bytes) {
    std::error_code ec;
    asio::write(*stream, asio::buffer(bytes), ec);
    return ec;
  }
  // The node's answering id, or the error that ended the read.
  platform::Result<std::string, std::error_code> read_id() {
    std::array<std::uint8_t, 4> header{};
    std::error_code ec;
    asio::read(*stream, asio::buffer(header), ec);
    if (ec) return platform::fail(ec);
    std::string id(header[3], '\0');
    asio::read(*stream, asio::buffer(id), ec);
    if (ec) return platform::fail(ec);
    return id;
  }
};

TEST_F(Secure, StrictNodesAnswerEachOtherOverMutualTls) {
  auto a = strict("a");
  auto b = strict("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->connect("b", "127.0.0.1", b->transport().port()));
  EXPECT_EQ(reply_text(a->send_query("b", query_request("SELECT 1")).value()), "b:SELECT 1");
  ASSERT_TRUE(eventually([&] { return b->transport().connections().get_pool("a") != nullptr; }));
  EXPECT_EQ(reply_text(b->send_query("a", query_request("SELECT 2")).value()), "a:SELECT 2");
  // Larger than one TLS record, both ways.
  const std::string big(100'000, 'x');
  EXPECT_EQ(reply_text(a->send_query("b", query_request(big)).value()), "b:" + big);
}

TEST_F(Secure, SecurityModesAtStart) {
  TcpTransportConfig config;
  config.node_id = "p";
  config.security_mode = SecurityMode::Permissive;
  auto refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TcpError::Kind::MutualTlsRequired);
  EXPECT_TRUE(refused.error().message().starts_with(
      "mutual TLS required by security mode Permissive: it would take peers that present no "
      "certificate"))
      << refused.error().message();

  config.security_mode = SecurityMode::Legacy;
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TcpError::Kind::TlsRequired);
  EXPECT_TRUE(refused.error().message().starts_with("TLS required by security mode Legacy: "));

  // Strict is the default, and needs its certificates.
  config.security_mode = SecurityMode::Strict;
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "mutual TLS required by security mode Strict: no CA certificate is set");

  // A node whose own certificate names another node.
  config.tls = ca_.config_for(ca_.issue("q"));
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "NodeId verification required by security mode Strict: the node's own certificate "
            "names node 'q', not 'p'");

  config.tls.private_key = ca_.config_for(ca_.issue("p")).private_key;
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "TLS error: cannot load the private key from PEM text: key values mismatch"))
      << refused.error().message();

  config.tls.ca_certificates = tcp::Pem::file("/nonexistent/ca.pem");
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "TLS error: cannot load the CA certificates from /nonexistent/ca.pem"));

  // Development: loopback only.
  config.security_mode = SecurityMode::Development;
  config.bind_address = "0.0.0.0";
  refused = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "TLS required by security mode Development: 0.0.0.0 is not a loopback address"));
}

// Settings that name files are read through the node's environment.
TEST_F(Secure, CertificatesFromFiles) {
  platform::MemEnv env;
  const IssuedCertificate issued = ca_.issue("f");
  auto put = [&](const char* name, const std::string& pem) {
    auto file = env.open_writable(name, platform::Env::OpenMode::Truncate).value();
    EXPECT_TRUE(
        file->append(std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())));
    return tcp::Pem::file(name);
  };
  TcpTransportConfig config;
  config.env = &env;
  config.tls = {put("ca.pem", ca_.certificate_pem()), put("f.pem", issued.certificate_pem),
                put("f.key", issued.private_key_pem)};
  auto f = start("f", config);
  auto g = strict("g");
  ASSERT_TRUE(f && g);
  ASSERT_TRUE(g->connect("f", "127.0.0.1", f->transport().port()));
  EXPECT_EQ(reply_text(g->send_query("f", query_request("x")).value()), "f:x");
}

TEST_F(Secure, RefusesCertificatesOfAnotherCaExpiredOrNamingAnotherNode) {
  auto a = strict("a");
  ASSERT_TRUE(a);
  const std::uint16_t port = a->transport().port();

  // Another CA: each side refuses the other's certificate.
  TestCa other("another CA");
  TcpTransportConfig foreign;
  foreign.tls = other.config_for(other.issue("x"));
  auto x = start("x", foreign);
  ASSERT_TRUE(x);
  auto dialled = x->connect("a", "127.0.0.1", port);
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind(), TcpError::Kind::TlsError);
  EXPECT_NE(dialled.error().message().find("certificate verify failed"), std::string::npos)
      << dialled.error().message();
  dialled = a->connect("x", "127.0.0.1", x->transport().port());
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().kind(), TcpError::Kind::TlsError);

  // An expired certificate from the right CA.
  TcpTransportConfig expired;
  expired.tls = ca_.config_for(ca_.issue("e", -7200, -3600));
  auto e = start("e", expired);
  ASSERT_TRUE(e);
  ASSERT_FALSE(e->connect("a", "127.0.0.1", port));
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(), "certificate has expired");
  })) << joined(a->transport().recent_refusals());
  dialled = a->connect("e", "127.0.0.1", e->transport().port());
  ASSERT_FALSE(dialled);
  EXPECT_NE(dialled.error().message().find("certificate has expired"), std::string::npos)
      << dialled.error().message();

  // Dialling node b at an address where node c answers.
  auto c = strict("c");
  ASSERT_TRUE(c);
  dialled = a->connect("b", "127.0.0.1", c->transport().port());
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(),
            "handshake failed: certificate NodeId mismatch: cert='c', claimed='b'");

  // A peer whose certificate names c announcing itself as b.
  const IssuedCertificate c_cert = ca_.issue("c");
  RawTlsClient liar(ca_.certificate_pem(), &c_cert);
  ASSERT_FALSE(liar.connect(port));
  ASSERT_FALSE(liar.write(preamble("b")));
  EXPECT_FALSE(liar.read_id());
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(),
                        "handshake failed: certificate NodeId mismatch: cert='c', claimed='b'");
  }));

  // A certificate of the right CA that names no node id.
  const IssuedCertificate nameless = ca_.issue_without_node_id("somewhere.example");
  RawTlsClient anonymous(ca_.certificate_pem(), &nameless);
  ASSERT_FALSE(anonymous.connect(port));
  ASSERT_FALSE(anonymous.write(preamble("b")));
  EXPECT_FALSE(anonymous.read_id());
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(),
                        "NodeId verification required by security mode Strict: the certificate "
                        "of 127.0.0.1:");
  })) << joined(a->transport().recent_refusals());

  // No client certificate at all.
  RawTlsClient bare(ca_.certificate_pem(), nullptr);
  (void)bare.connect(port);  // TLS 1.3: the server's refusal may come after the client is done
  (void)bare.write(preamble("b"));
  EXPECT_FALSE(bare.read_id());
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(),
                        "rejected: client certificate required but not provided");
  })) << joined(a->transport().recent_refusals());

  // Nobody got in.
  for (const char* id : {"x", "e", "b", "c"})
    EXPECT_EQ(a->transport().connections().get_pool(id), nullptr) << id;
}

TEST_F(Secure, PlaintextAgainstStrict) {
  auto a = strict("a");
  ASSERT_TRUE(a);
  asio::io_context io;
  asio_tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), a->transport().port()});
  asio::write(socket, asio::buffer(preamble("b")));
  QueryRequest query = query_request("VAULT GET 'db/pw'");
  asio::write(socket, asio::buffer(tcp::LengthDelimitedCodec(1 << 20).encode(query).value()));
  std::array<std::uint8_t, 64> answer{};
  std::error_code ec;
  asio::read(socket, asio::buffer(answer), ec);
  EXPECT_TRUE(ec) << "the node answered a plaintext peer";
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(),
                        "plaintext connection rejected from 127.0.0.1:");
  })) << joined(a->transport().recent_refusals());
  EXPECT_TRUE(any_contains(a->transport().recent_refusals(), ": TLS is required"));

  // A Development node cannot dial it either.
  auto d = development("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->connect("a", "127.0.0.1", a->transport().port()).error().kind(),
            TcpError::Kind::HandshakeFailed);
  EXPECT_EQ(a->transport().connections().get_pool("b"), nullptr);
  EXPECT_EQ(a->transport().connections().get_pool("d"), nullptr);
}

// A second holder of a certificate for b cannot join while b is connected, and b's replies
// all come back to b.
TEST_F(Secure, ImpostorClaimingAConnectedNodeId) {
  auto a = strict("a");
  auto b = strict("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(b->connect("a", "127.0.0.1", a->transport().port()));

  const IssuedCertificate second_b = ca_.issue("b");
  std::atomic<int> impostor_got_in{0};
  std::atomic<int> attempts{0};
  std::jthread impostor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      RawTlsClient client(ca_.certificate_pem(), &second_b);
      ++attempts;
      if (client.connect(a->transport().port())) continue;
      if (client.write(preamble("b"))) continue;
      if (client.read_id()) ++impostor_got_in;
    }
  });
  // A reply that went astray would leave its query waiting out its time-out: the first one ends
  // the count.
  int right = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string query = fmt::format("q{}", i);
    auto reply = b->send_query("a", query_request(query));
    if (!reply || reply_text(*reply) != "a:" + query) break;
    ++right;
  }
  ASSERT_TRUE(eventually([&] { return attempts >= 5; }));
  impostor.request_stop();
  impostor.join();
  EXPECT_EQ(right, 20);
  EXPECT_EQ(impostor_got_in.load(), 0);
  EXPECT_TRUE(any_contains(a->transport().recent_refusals(),
                           "identity verification failed for node 'b': the node already has "
                           "verified connections made with another certificate"))
      << joined(a->transport().recent_refusals());
  EXPECT_EQ(connections_to(a->transport(), "b"), 1u);

  // Once b's connections are gone, b may come back with a renewed certificate.
  b->shutdown();
  ASSERT_TRUE(eventually([&] { return a->transport().connections().get_pool("b") == nullptr; }));
  TcpTransportConfig renewed;
  renewed.tls = ca_.config_for(second_b);
  auto b2 = start("b", renewed);
  ASSERT_TRUE(b2);
  ASSERT_TRUE(b2->connect("a", "127.0.0.1", a->transport().port()));
  EXPECT_EQ(reply_text(b2->send_query("a", query_request("again")).value()), "a:again");
}

// ---- bounded memory --------------------------------------------------------------------------

// Whether the other end closed `socket` within `limit`: a read (by `read_some`, which may
// read through TLS) ends without data.
template <typename ReadSome>
bool closed_within(asio_tcp::socket& socket, std::chrono::milliseconds limit, ReadSome read_some) {
  pollfd fd{socket.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(limit.count())) <= 0) return false;
  std::array<std::uint8_t, 16> byte{};
  std::error_code ec;
  read_some(asio::buffer(byte), ec);
  return static_cast<bool>(ec);
}

// A peer that speaks the opening exchange and then whatever a test writes.
struct HostilePeer {
  asio::io_context io;
  std::optional<RawTlsClient> tls;
  std::optional<asio_tcp::socket> plain;

  HostilePeer(std::uint16_t port, const TestCa* ca, const IssuedCertificate* certificate,
              const std::string& id, int receive_buffer = 0) {
    if (ca != nullptr) {
      tls.emplace(ca->certificate_pem(), certificate);
      EXPECT_FALSE(tls->connect(port, receive_buffer));
      EXPECT_FALSE(tls->write(preamble(id)));
      EXPECT_TRUE(tls->read_id());
    } else {
      plain.emplace(io);
      open_socket(*plain, receive_buffer);
      plain->connect({asio::ip::make_address("127.0.0.1"), port});
      asio::write(*plain, asio::buffer(preamble(id)));
      std::array<std::uint8_t, 64> answer{};
      plain->read_some(asio::buffer(answer));
    }
  }
  std::error_code write(const Bytes& bytes) {
    if (tls) return tls->write(bytes);
    std::error_code ec;
    asio::write(*plain, asio::buffer(bytes), ec);
    return ec;
  }
  std::size_t read_some(asio::mutable_buffer buffer, std::error_code& ec) {
    return tls ? tls->stream->read_some(buffer, ec) : plain->read_some(buffer, ec);
  }
  // The TCP socket, under TLS or not.
  asio_tcp::socket& socket() { return tls ? tls->stream->next_layer() : *plain; }
  // Whether the node closed the connection within `limit` (a read ends without data).
  bool closed_by_node(std::chrono::milliseconds limit = 15s) {
    return closed_within(socket(), limit, [&](asio::mutable_buffer buffer, std::error_code& ec) {
      read_some(buffer, ec);
    });
  }
};

void hostile_frames(Secure& test, ClusterOrchestrator& node, const TestCa* ca,
                    ClusterOrchestrator& honest) {
  const std::uint16_t port = node.transport().port();
  IssuedCertificate certificate;
  if (ca != nullptr) certificate = ca->issue("h");
  std::mt19937 random(7);
  // The honest peer's connection is up and has been read from.
  ASSERT_TRUE(honest.send_query(node.node_id(), query_request("before")));
  const std::size_t heap_before = heap_in_use();
  // The honest peer's connection keeps a small buffer between frames.
  const std::size_t buffered_before = node.transport().stats().frame_buffer_bytes;

  // Length 0, 2^32 - 1 or past the maximum and no message, garbage: each closes its connection
  // at once.
  for (const Bytes& frame :
       {header_of(0), no_message_of(0xffffffffu), no_message_of(16 * 1024 * 1024 + 1), [&] {
          Bytes garbage(64 * 1024);
          for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
          garbage[0] = 0;  // declares less than the maximum, then is no Message
          garbage[1] = 0;
          return garbage;
        }()}) {
    HostilePeer peer(port, ca, ca != nullptr ? &certificate : nullptr, "h");
    (void)peer.write(frame);
    EXPECT_TRUE(peer.closed_by_node());
  }

  // 24 slow senders, each announcing a 16 MiB frame and sending 100 KB of it, then stalling:
  // the node holds what they sent, not what they announced, and closes them at the deadline.
  {
    std::vector<std::unique_ptr<HostilePeer>> slow;
    for (int i = 0; i < 24; ++i) {
      slow.push_back(
          std::make_unique<HostilePeer>(port, ca, ca != nullptr ? &certificate : nullptr, "h"));
    }
    Bytes part = header_of(16 * 1024 * 1024);
    part.resize(4 + 100'000, 1);
    for (auto& peer : slow) (void)peer->write(part);
    ASSERT_TRUE(eventually([&] {
      return node.transport().stats().frame_buffer_bytes >= buffered_before + 24 * 100'000;
    })) << node.transport().stats().frame_buffer_bytes
        << " bytes in frame buffers, " << node.transport().stats().open_connections
        << " connections";
    const auto held = node.transport().stats().frame_buffer_bytes;
    EXPECT_LE(held, 24u * 300'000) << "buffers grow with the bytes received";
    for (auto& peer : slow) EXPECT_TRUE(peer->closed_by_node());
  }
  EXPECT_TRUE(eventually([&] {
    return node.transport().stats().frame_buffer_bytes == buffered_before;
  })) << node.transport().stats().frame_buffer_bytes;

  // Strict: the start of a TLS record that never completes is closed at the deadline too.
  if (ca != nullptr) {
    HostilePeer peer(port, ca, &certificate, "h");
    const std::array<std::uint8_t, 5> record_start = {0x17, 0x03, 0x03, 0x40, 0x00};
    asio::write(peer.tls->stream->next_layer(), asio::buffer(record_start));
    EXPECT_TRUE(peer.closed_by_node());
  }

  // A truncated frame followed by the sender leaving.
  {
    HostilePeer peer(port, ca, ca != nullptr ? &certificate : nullptr, "h");
    Bytes part = header_of(1000);
    part.resize(4 + 10, 2);
    (void)peer.write(part);
  }

  // 100 SnapshotChunks of 256 KiB, a kind nobody here reads: dropped and counted.
  const auto dropped_before = node.transport().stats().dropped_messages;
  {
    HostilePeer peer(port, ca, ca != nullptr ? &certificate : nullptr, "h");
    SnapshotChunk chunk;
    chunk.data.resize(256 * 1024);
    for (auto& byte : chunk.data) byte = static_cast<std::uint8_t>(random());
    const Bytes frame = tcp::LengthDelimitedCodec(1 << 24).encode(chunk).value();
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(peer.write(frame));
    EXPECT_TRUE(eventually(
        [&] { return node.transport().stats().dropped_messages >= dropped_before + 100; }));
  }
  EXPECT_EQ(node.transport().stats().incoming_messages, 0u);
  EXPECT_TRUE(eventually([&] { return node.transport().stats().open_connections <= 1; }))
      << node.transport().stats().open_connections;
  EXPECT_TRUE(eventually([&] {
    return node.transport().stats().frame_buffer_bytes == buffered_before;
  })) << node.transport().stats().frame_buffer_bytes;

  const std::size_t heap_after = heap_in_use();
  EXPECT_LT(static_cast<std::int64_t>(heap_after) - static_cast<std::int64_t>(heap_before),
            4 * 1024 * 1024)
      << "heap before " << heap_before << ", after " << heap_after;
  EXPECT_TRUE(eventually([&] { return node.transport().stats().closed_for_frames >= 4; }))
      << node.transport().stats().closed_for_frames;

  // An honest peer is answered afterwards.
  ASSERT_TRUE(
      eventually([&] { return node.transport().connections().get_pool("honest") != nullptr; }));
  const auto reply = honest.send_query(node.node_id(), query_request("after"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply_text(*reply), node.node_id() + ":after");
  (void)test;
}

TEST_F(Secure, HostileFramesAgainstAStrictNode) {
  // Room for all the slow senders to send before the first is closed.
  TcpTransportConfig config;
  config.read_timeout = 2 * test::kLiveRoom;
  config.max_connections_per_peer = 32;  // the hostile peers all claim one node id
  auto node = strict("n", config);
  auto honest = strict("honest");
  ASSERT_TRUE(node && honest);
  ASSERT_TRUE(honest->connect("n", "127.0.0.1", node->transport().port()));
  hostile_frames(*this, *node, &ca_, *honest);
}

TEST_F(Secure, HostileFramesAgainstADevelopmentNode) {
  TcpTransportConfig config;
  config.read_timeout = 2 * test::kLiveRoom;
  config.max_connections_per_peer = 32;
  auto node = development("n", config);
  auto honest = development("honest");
  ASSERT_TRUE(node && honest);
  ASSERT_TRUE(honest->connect("n", "127.0.0.1", node->transport().port()));
  hostile_frames(*this, *node, nullptr, *honest);
}

// A Development listener that a node dials: it answers the opening exchange as "h", then
// reads frames and writes whatever a test says.
struct HostileListener {
  asio::io_context io;
  asio_tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::optional<asio_tcp::socket> socket;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  // Takes one dial and makes its opening exchange, on a thread of the test's: a dial that gives
  // up, or a listener shut by the test, ends it without the exchange.
  void accept() {
    socket.emplace(io);
    std::error_code ec;
    acceptor.accept(*socket, ec);
    std::array<std::uint8_t, 4> header{};
    if (!ec) asio::read(*socket, asio::buffer(header), ec);
    std::string id(header[3], '\0');
    if (!ec) asio::read(*socket, asio::buffer(id), ec);
    if (!ec) asio::write(*socket, asio::buffer(preamble("h")), ec);
  }
  // Takes one dial on a thread of its own, which ends with the exchange, or once the test ends.
  test::SocketThread accept_aside() {
    return {acceptor.native_handle(), [this] { accept(); }};
  }
  Message read_message() {
    std::array<std::uint8_t, 4> header{};
    asio::read(*socket, asio::buffer(header));
    Bytes payload((header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3]);
    asio::read(*socket, asio::buffer(payload));
    return tcp::LengthDelimitedCodec::decode_payload(payload).value();
  }
  void write(const Bytes& bytes) { asio::write(*socket, asio::buffer(bytes)); }
  void write(const Message& message) {
    write(tcp::LengthDelimitedCodec(1 << 20).encode(message).value());
  }
  bool closed_by_node(std::chrono::milliseconds limit) {
    return closed_within(*socket, limit, [&](asio::mutable_buffer buffer, std::error_code& ec) {
      socket->read_some(buffer, ec);
    });
  }
};

// A dialled peer is held to the frame limits while a caller waits for its reply, and what it
// sends before the reply is handled as from any peer.
TEST_F(Secure, ADialledPeerIsHeldToTheFrameLimitsWhileACallerWaits) {
  TcpTransportConfig config;
  config.read_timeout = 500ms;
  auto node = development("c", config);
  ASSERT_TRUE(node);
  enum class Reply { Oversized, Stalled, RequestFirst };
  for (const Reply kind : {Reply::Oversized, Reply::Stalled, Reply::RequestFirst}) {
    SCOPED_TRACE(static_cast<int>(kind));
    HostileListener peer;
    test::SocketThread accepting = peer.accept_aside();
    ASSERT_TRUE(node->connect("h", "127.0.0.1", peer.port()));
    accepting.join();
    const auto closed_before = node->transport().stats().closed_for_frames;
    std::optional<Result<QueryResponse>> reply;
    // A time-out well beyond the read time-out: the frame deadline closes the connection
    // first, while the caller still waits.
    std::jthread asking([&] { reply = node->send_query("h", query_request("q")); });
    const Message asked = peer.read_message();
    ASSERT_NE(asked.get_if<QueryRequest>(), nullptr);
    const std::uint64_t id = asked.get_if<QueryRequest>()->request_id;
    switch (kind) {
      case Reply::Oversized:
        peer.write(no_message_of(0xffffffffu));
        EXPECT_TRUE(peer.closed_by_node(within(config.read_timeout)));
        break;
      case Reply::Stalled: {
        Bytes part = header_of(1000);
        part.resize(4 + 10, 2);
        peer.write(part);
        EXPECT_TRUE(peer.closed_by_node(within(config.read_timeout)));
        break;
      }
      case Reply::RequestFirst: {
        // A request of the peer's own comes before the reply: it is answered, on this
        // connection, and the reply reaches the caller.
        peer.write(Message(QueryRequest{id + 1000, "x", 0, std::nullopt, 5000}));
        peer.write(Message(QueryResponse{id, 0, Bytes{7}, 0, true, std::nullopt}));
        const Message answer = peer.read_message();
        ASSERT_NE(answer.get_if<QueryResponse>(), nullptr);
        EXPECT_EQ(answer.get_if<QueryResponse>()->request_id, id + 1000);
        EXPECT_EQ(reply_text(*answer.get_if<QueryResponse>()), "c:x");
        break;
      }
    }
    if (kind != Reply::RequestFirst) {
      EXPECT_TRUE(eventually(
          [&] { return node->transport().stats().closed_for_frames == closed_before + 1; }));
      EXPECT_TRUE(eventually([&] { return node->transport().stats().open_connections == 0; }));
    }
    asking.join();
    ASSERT_TRUE(reply.has_value());
    if (kind == Reply::RequestFirst) {
      ASSERT_TRUE(*reply) << reply->error().message();
      EXPECT_EQ((*reply)->result, Bytes{7});
    }
  }
}

TEST_F(Secure, ConnectionCapsAndHandshakeDeadline) {
  TcpTransportConfig config;
  config.max_connections = 2;
  config.max_pending_handshakes = 4;
  // Also the deadline of the verified peers' handshakes below: room for them.
  config.handshake_timeout = test::kLiveRoom;
  auto node = strict("n", config);
  ASSERT_TRUE(node);
  asio::io_context io;
  std::vector<asio_tcp::socket> idle;
  for (int i = 0; i < 5; ++i) {
    idle.emplace_back(io);
    idle.back().connect({asio::ip::make_address("127.0.0.1"), node->transport().port()});
  }
  // The idle sockets never start their handshakes: the kernel hands them to the node only
  // once the handshake time-out (in whole seconds) has passed, and the node closes them at
  // their handshake's deadline.
  std::array<std::uint8_t, 1> byte{};
  std::error_code ec;
  for (auto& socket : idle) {
    socket.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
  ASSERT_TRUE(eventually([&] { return node->transport().stats().open_connections == 0; }));
  EXPECT_TRUE(any_contains(node->transport().recent_refusals(),
                           fmt::format("timed out after {}ms", config.handshake_timeout.count())))
      << joined(node->transport().recent_refusals());

  // Verified connections past the node's cap are refused.
  auto d = strict("d");
  auto e = strict("e");
  ASSERT_TRUE(d && e);
  ASSERT_TRUE(d->connect("n", "127.0.0.1", node->transport().port()));
  ASSERT_TRUE(d->connect("n", "127.0.0.1", node->transport().port()));
  EXPECT_FALSE(e->connect("n", "127.0.0.1", node->transport().port()));
  EXPECT_TRUE(any_contains(node->transport().recent_refusals(),
                           "pool exhausted for e: 2/2 active connections"))
      << joined(node->transport().recent_refusals());
  EXPECT_EQ(reply_text(d->send_query("n", query_request("in")).value()), "n:in");

  // A dialler at its own cap, and at the pool size of the node it dials.
  TcpTransportConfig one;
  one.max_connections = 1;
  auto single = strict("s", one);
  ASSERT_TRUE(single);
  auto big = strict("b");
  ASSERT_TRUE(big);
  ASSERT_TRUE(single->connect("b", "127.0.0.1", big->transport().port()));
  EXPECT_EQ(single->connect("b", "127.0.0.1", big->transport().port()).error().message(),
            "pool exhausted for b: 1/1 active connections");
  // A peer whose connections fill its places is reached through them: connect dials no more.
  TcpTransportConfig pair;
  pair.max_connections_per_peer = 2;
  auto paired = strict("p", pair);
  ASSERT_TRUE(paired);
  ASSERT_TRUE(paired->connect("b", "127.0.0.1", big->transport().port()));
  ASSERT_TRUE(paired->connect("b", "127.0.0.1", big->transport().port()));
  ASSERT_TRUE(paired->connect("b", "127.0.0.1", big->transport().port()));
  EXPECT_EQ(connections_to(paired->transport(), "b"), 2u);
  EXPECT_EQ(reply_text(paired->send_query("b", query_request("full")).value()), "b:full");
}

// Handshakes that spoke (one byte of a TLS record) and stalled keep their places for their
// grace: a newcomer then finds no room, and once the grace has passed it takes the oldest one's.
TEST_F(Secure, StalledHandshakesAreDisplacedOnlyPastTheirGrace) {
  struct Case {
    std::chrono::milliseconds grace;
    bool newcomer_enters;
  };
  for (const Case& c : {Case{10s, false}, Case{50ms, true}}) {
    SCOPED_TRACE(c.grace.count());
    TcpTransportConfig config;
    config.max_pending_handshakes = 4;
    config.handshake_timeout = 20s;
    config.handshake_grace = c.grace;
    auto node = strict(fmt::format("n{}", c.grace.count()), config);
    ASSERT_TRUE(node);
    asio::io_context io;
    std::vector<asio_tcp::socket> stalled;
    const auto open_stalled = [&] {
      stalled.emplace_back(io);
      stalled.back().connect({asio::ip::make_address("127.0.0.1"), node->transport().port()});
      const std::uint8_t record_start = 0x16;
      asio::write(stalled.back(), asio::buffer(&record_start, 1));
    };
    for (int i = 0; i < 4; ++i) open_stalled();
    ASSERT_TRUE(eventually([&] { return node->transport().stats().pending_handshakes == 4; }));
    if (c.newcomer_enters) std::this_thread::sleep_for(2 * c.grace);
    open_stalled();
    // The one that leaves is the oldest, or the newcomer.
    auto& leaving = c.newcomer_enters ? stalled.front() : stalled.back();
    EXPECT_TRUE(closed_within(leaving, 5s, [&](asio::mutable_buffer buffer, std::error_code& ec) {
      leaving.read_some(buffer, ec);
    }));
    EXPECT_TRUE(eventually([&] {
      return any_contains(node->transport().recent_refusals(),
                          c.newcomer_enters ? "was closed to make room for a newer handshake"
                                            : "places for handshakes hold ones younger than "
                                              "their 10000ms grace");
    })) << joined(node->transport().recent_refusals());
    EXPECT_TRUE(eventually([&] { return node->transport().stats().pending_handshakes == 4; }))
        << node->transport().stats().pending_handshakes;
  }
}

// A connection the kernel hands over silent, once its deferral has passed, has had its
// moment: a newcomer displaces it at once, though every place is within the grace it would
// have had since its accept.
TEST_F(Secure, ASilentConnectionHasHadItsGraceWhenHandedOver) {
  TcpTransportConfig config;
  config.max_pending_handshakes = 4;
  config.handshake_timeout = 3s;
  config.handshake_grace = 20s;
  auto node = strict("n", config);
  ASSERT_TRUE(node);
  asio::io_context io;
  const asio_tcp::endpoint at{asio::ip::make_address("127.0.0.1"), node->transport().port()};
  const auto open_stalled = [&] {
    asio_tcp::socket socket(io);
    socket.connect(at);
    const std::uint8_t record_start = 0x16;
    asio::write(socket, asio::buffer(&record_start, 1));
    return socket;
  };
  asio_tcp::socket silent(io);
  silent.connect(at);
  // The kernel hands it over after its deferral, a few seconds.
  ASSERT_TRUE(eventually([&] { return node->transport().stats().pending_handshakes == 1; }, 10s));
  std::vector<asio_tcp::socket> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(open_stalled());
  ASSERT_TRUE(eventually([&] { return node->transport().stats().pending_handshakes == 4; }));
  stalled.push_back(open_stalled());
  EXPECT_TRUE(closed_within(silent, 5s, [&](asio::mutable_buffer buffer, std::error_code& ec) {
    silent.read_some(buffer, ec);
  }));
  EXPECT_TRUE(eventually([&] {
    return any_contains(node->transport().recent_refusals(),
                        "was closed to make room for a newer handshake");
  })) << joined(node->transport().recent_refusals());
  EXPECT_TRUE(eventually([&] { return node->transport().stats().pending_handshakes == 4; }))
      << node->transport().stats().pending_handshakes;
}

// Refusals go on being logged after any number of them, at most 10 lines in 10 s; the first
// line after a spell that held some back says how many.
TEST_F(Secure, RefusalsAreLoggedAtABoundedRate) {
  auto sink = std::make_shared<platform::log::CaptureSink>();
  platform::log::set_sink(sink);
  const std::shared_ptr<void> remove_sink(nullptr, [](void*) { platform::log::set_sink(nullptr); });
  platform::MemEnv env;
  TcpTransportConfig config;
  config.env = &env;
  auto node = strict("logged", config);
  ASSERT_TRUE(node);
  const auto refusal_lines = [&] {
    std::vector<platform::log::CaptureSink::Entry> lines;
    for (auto& entry : sink->entries()) {
      const auto* node_id = entry.field("node");
      if (entry.message == "refused a connection" && node_id != nullptr &&
          std::get<std::string>(*node_id) == "logged")
        lines.push_back(std::move(entry));
    }
    return lines;
  };
  asio::io_context io;
  for (int i = 0; i < 200; ++i) {
    asio_tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), node->transport().port()});
    asio::write(socket, asio::buffer(preamble("plain")));
    std::array<std::uint8_t, 64> sink_bytes{};
    std::error_code ec;
    while (!ec) socket.read_some(asio::buffer(sink_bytes), ec);
  }
  ASSERT_TRUE(eventually([&] { return node->transport().stats().refused_connections == 200; }))
      << node->transport().stats().refused_connections;
  EXPECT_EQ(refusal_lines().size(), 10u);

  env.advance(std::chrono::nanoseconds(10s).count());
  const IssuedCertificate cert = ca_.issue("old");
  RawTlsClient old(ca_.certificate_pem(), &cert);
  SSL_set_max_proto_version(old.stream->native_handle(), TLS1_2_VERSION);
  EXPECT_TRUE(old.connect(node->transport().port()));
  ASSERT_TRUE(eventually([&] { return refusal_lines().size() == 11; })) << refusal_lines().size();
  const auto last = refusal_lines().back();
  EXPECT_NE(std::get<std::string>(*last.field("error")).find("offered TLS 1.2"), std::string::npos);
  ASSERT_NE(last.field("held_back"), nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(*last.field("held_back")), 190u);
  EXPECT_EQ(node->transport().recent_refusals().size(), 32u);
}

TEST_F(Secure, IncomingQueueIsBoundedInBytes) {
  TcpTransportConfig config;
  config.incoming_kinds = {Message(SnapshotChunk{}).kind()};
  config.incoming_queue_bytes = 1024 * 1024;
  auto node = strict("n", config);
  auto sender = strict("s");
  ASSERT_TRUE(node && sender);
  ASSERT_TRUE(sender->connect("n", "127.0.0.1", node->transport().port()));
  SnapshotChunk chunk;
  std::mt19937 random(5);
  chunk.data.resize(300'000);
  for (auto& byte : chunk.data) byte = static_cast<std::uint8_t>(random());
  ASSERT_GT(encode_message(chunk).value().size(), 300'000u);
  // Sent from a thread of its own: the last ones wait on the socket until the node reads.
  std::jthread sending([&] {
    for (int i = 0; i < 10; ++i) {
      chunk.index = i;
      EXPECT_TRUE(sender->transport().send("n", chunk));
    }
  });
  ASSERT_TRUE(eventually([&] { return node->transport().stats().incoming_messages == 3; }))
      << node->transport().stats().incoming_messages << " messages, "
      << node->transport().stats().incoming_bytes << " bytes";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node->transport().stats().incoming_messages, 3u);
  EXPECT_LE(node->transport().stats().incoming_bytes, 1024u * 1024);
  // Reading makes room; every chunk arrives, in order.
  for (std::uint64_t i = 0; i < 10; ++i) {
    std::optional<std::pair<std::string, Message>> got;
    ASSERT_TRUE(eventually([&] {
      got = node->transport().receive_one().value();
      return got.has_value();
    }));
    EXPECT_EQ(got->first, "s");
    EXPECT_EQ(got->second.get_if<SnapshotChunk>()->index, i);
  }
  sending.join();
  EXPECT_EQ(node->transport().stats().dropped_messages, 0u);
}

// A TLS 1.2 client is refused for its protocol version, and told apart from a plaintext one.
TEST_F(Secure, AnOlderTlsVersionIsRefusedByName) {
  auto a = strict("a");
  ASSERT_TRUE(a);
  const IssuedCertificate cert = ca_.issue("old");
  RawTlsClient old(ca_.certificate_pem(), &cert);
  SSL_set_max_proto_version(old.stream->native_handle(), TLS1_2_VERSION);
  EXPECT_TRUE(old.connect(a->transport().port()));
  ASSERT_TRUE(eventually([&] {
    return any_contains(a->transport().recent_refusals(), "offered TLS 1.2");
  })) << joined(a->transport().recent_refusals());
  const auto refusals = a->transport().recent_refusals();
  EXPECT_TRUE(any_contains(refusals, "handshake failed: 127.0.0.1:"));
  EXPECT_TRUE(any_contains(refusals, " offered TLS 1.2; this node speaks TLS 1.3 only"));
  EXPECT_FALSE(any_contains(refusals, "plaintext connection rejected")) << joined(refusals);
}

// A node's statements that begin "HOLD" wait until the test lets each go (or a minute passes);
// the rest are answered at once.
struct HeldStatements {
  std::counting_semaphore<> permits{0};
  std::atomic<int> started{0};

  static std::shared_ptr<HeldStatements> on(ClusterOrchestrator& node) {
    auto held = std::make_shared<HeldStatements>();
    node.set_query_executor(
        [held,
         id = node.node_id()](const QueryRequest& request) -> platform::Result<Bytes, std::string> {
          if (request.query.starts_with("HOLD")) {
            ++held->started;
            if (!held->permits.try_acquire_for(60s))
              return platform::fail(std::string("never let go"));
          }
          const std::string answer = id + ":" + request.query;
          return Bytes(answer.begin(), answer.end());
        });
    return held;
  }
};

// Lets every held statement go when the test ends, however it ends, before the threads that
// wait for their answers are joined.
struct LetGo {
  HeldStatements& held;
  ~LetGo() { held.permits.release(64); }
};

// The tests below run hostile peers beside an honest one, on the transport's threads.
class ConcurrentPeers : public Secure {};

// Reads and drops what the node sends until it closes the connection; false when it has not
// within `limit`.
bool read_until_closed(HostilePeer& peer, std::chrono::milliseconds limit) {
  auto& socket = peer.socket();
  const auto end = std::chrono::steady_clock::now() + limit;
  std::vector<std::uint8_t> sink(64 * 1024);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd fd{socket.native_handle(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
    std::error_code ec;
    peer.read_some(asio::buffer(sink), ec);
    if (ec) return true;
  }
}

// A listener that a node dials: it answers the dial's first bytes with the start of something
// long (a TLS record, or a node id) and then sends the rest one byte every 50 ms.
struct TricklingListener {
  asio::io_context io;
  asio_tcp::acceptor acceptor{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};  // the whole answer went out, or the dialler left
  test::SocketThread thread;

  explicit TricklingListener(SecurityMode mode) {
    thread = test::SocketThread(acceptor.native_handle(), [this, mode] {
      asio_tcp::socket socket(io);
      std::error_code ec;
      acceptor.accept(socket, ec);
      std::array<std::uint8_t, 4096> hello{};
      if (!ec) socket.read_some(asio::buffer(hello), ec);
      // A handshake record of 16 KiB (Strict), or a node id of 200 bytes (Development).
      const Bytes start =
          mode == SecurityMode::Strict ? Bytes{0x16, 0x03, 0x03, 0x40, 0x00} : header_of(200);
      if (!ec) asio::write(socket, asio::buffer(start), ec);
      for (int i = 0; i < 200 && !ec && !stop; ++i) {
        std::this_thread::sleep_for(50ms);
        const std::uint8_t byte = 'x';
        asio::write(socket, asio::buffer(&byte, 1), ec);
      }
      done = true;
    });
  }
  ~TricklingListener() {
    stop = true;
    thread = {};
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST_F(ConcurrentPeers, ADialEndsAtItsDeadlineWhileTheListenerTrickles) {
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    SCOPED_TRACE(security_mode_name(mode));
    // Room for the honest peer's handshake; the trickle lasts ten seconds.
    TcpTransportConfig config;
    config.handshake_timeout = test::kLiveRoom;
    auto node = mode == SecurityMode::Strict ? strict(fmt::format("d{}", int(mode)), config)
                                             : development(fmt::format("d{}", int(mode)), config);
    auto honest = mode == SecurityMode::Strict ? strict(fmt::format("h{}", int(mode)))
                                               : development(fmt::format("h{}", int(mode)));
    ASSERT_TRUE(node && honest);
    TricklingListener listener(mode);
    std::optional<platform::Result<void, TcpError>> dialled;
    std::jthread dialling([&] { dialled = node->connect("t", "127.0.0.1", listener.port()); });
    // Beside the stuck dial, the node dials and asks an honest peer.
    ASSERT_TRUE(node->connect(honest->node_id(), "127.0.0.1", honest->transport().port()));
    EXPECT_EQ(reply_text(node->send_query(honest->node_id(), query_request("q")).value()),
              honest->node_id() + ":q");
    dialling.join();
    EXPECT_FALSE(listener.done) << "the dial waited for the whole trickle";
    ASSERT_TRUE(dialled.has_value());
    ASSERT_FALSE(*dialled);
    EXPECT_EQ(dialled->error().kind(), TcpError::Kind::Timeout) << dialled->error().message();
    EXPECT_TRUE(dialled->error().message().ends_with(
        fmt::format("timed out after {}ms", config.handshake_timeout.count())))
        << dialled->error().message();
    EXPECT_EQ(node->transport().connections().get_pool("t"), nullptr);
  }
}

// The node answers "BIG n" with n random bytes (the codec packs repeated ones; made once, so the
// statement costs little), and anything else as the fixture's nodes do.
void answer_big(ClusterOrchestrator& node) {
  auto random_bytes = std::make_shared<Bytes>(1024 * 1024);
  std::mt19937 random(11);
  for (auto& byte : *random_bytes) byte = static_cast<std::uint8_t>(random());
  node.set_query_executor([id = node.node_id(), random_bytes](
                              const QueryRequest& request) -> platform::Result<Bytes, std::string> {
    if (request.query.starts_with("BIG ")) {
      const std::size_t n = std::min(random_bytes->size(), std::stoul(request.query.substr(4)));
      return Bytes(random_bytes->begin(), random_bytes->begin() + static_cast<std::ptrdiff_t>(n));
    }
    const std::string answer = id + ":" + request.query;
    return Bytes(answer.begin(), answer.end());
  });
}

// Peers that ask for large answers and then read nothing, or read slowly, hold no worker of
// the node: an honest peer asking all the while is answered, and they are closed once their
// unsent answers drain slower than the minimum rate, whether those fit within the bound of unsent
// bytes or wait their turn behind it; what they held is given back.
TEST_F(ConcurrentPeers, SlowAndStalledReadersLeaveTheHonestPeerAnswered) {
  struct Case {
    SecurityMode mode;
    bool behind;  // most answers wait their turn behind the bound of unsent bytes
  };
  for (const Case test :
       {Case{SecurityMode::Strict, false}, Case{SecurityMode::Strict, true},
        Case{SecurityMode::Development, false}, Case{SecurityMode::Development, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", security_mode_name(test.mode),
                             test.behind ? "answers waiting their turn" : "answers unsent"));
    // Each hostile peer asks for 8 MiB: within the bound, or 16 times past it.
    TcpTransportConfig config;
    config.min_drain_rate = 1024 * 1024;
    config.write_timeout = 300ms;
    config.max_unsent_bytes = test.behind ? 512 * 1024 : 16 * 1024 * 1024;
    config.max_connections_per_peer = 16;
    const bool tls = test.mode == SecurityMode::Strict;
    const std::string id = fmt::format("n{}{}", int(test.mode), test.behind);
    auto node = tls ? strict(id, config) : development(id, config);
    auto honest = tls ? strict(id + "-honest") : development(id + "-honest");
    ASSERT_TRUE(node && honest);
    answer_big(*node);
    ASSERT_TRUE(honest->connect(id, "127.0.0.1", node->transport().port()));
    const auto before = node->transport().stats();

    // As many hostile connections as the runtime has workers: two never read, two read slowly.
    const IssuedCertificate certificate = ca_.issue("h");
    std::vector<std::unique_ptr<HostilePeer>> peers;
    const Bytes frame =
        tcp::LengthDelimitedCodec(1 << 20).encode(query_request("BIG 262144")).value();
    for (int i = 0; i < 4; ++i) {
      peers.push_back(std::make_unique<HostilePeer>(node->transport().port(), tls ? &ca_ : nullptr,
                                                    tls ? &certificate : nullptr, "h", 16 * 1024));
      // The node may close it for its slowness before it has written them all.
      for (int j = 0; j < 32; ++j) (void)peers.back()->write(frame);
    }
    std::vector<std::jthread> slow;
    for (int i = 2; i < 4; ++i) {
      // 16 KiB every 100 ms: slower than the rate.
      slow.emplace_back([peer = peers[i].get()](std::stop_token stop) {
        std::vector<std::uint8_t> chunk(16 * 1024);
        auto& socket = peer->socket();
        for (std::error_code ec; !stop.stop_requested() && !ec;) {
          std::this_thread::sleep_for(100ms);
          asio::read(socket, asio::buffer(chunk), ec);
        }
      });
    }

    // The honest peer asks every 20 ms all the while. (Its statements wait for a worker behind
    // the hostile ones, which a slow machine may take seconds to run.)
    int answered = 0;
    std::string failed;
    constexpr int kAsked = 40;
    for (int i = 0; i < kAsked; ++i) {
      auto reply = honest->send_query(id, query_request("SELECT COUNT(*) FROM t"));
      if (reply && reply_text(*reply) == id + ":SELECT COUNT(*) FROM t") {
        ++answered;
      } else {
        failed = reply ? reply_text(*reply) : reply.error().message();
      }
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(answered, kAsked) << failed;

    // A drain too slow is found within a write time-out of the first answer.
    EXPECT_TRUE(eventually(
        [&] { return node->transport().stats().closed_for_writes >= before.closed_for_writes + 4; },
        within(config.write_timeout)))
        << node->transport().stats().closed_for_writes - before.closed_for_writes;
    slow.clear();
    for (auto& peer : peers) EXPECT_TRUE(read_until_closed(*peer, 30s));
    // What is left is the honest connection's small frame buffer.
    EXPECT_TRUE(eventually([&] {
      const auto now = node->transport().stats();
      return now.unsent_bytes == 0 && now.budget_bytes <= 16 * 1024;
    })) << node->transport().stats().unsent_bytes
        << " bytes unsent, " << node->transport().stats().budget_bytes << " bytes in the budget";
    EXPECT_EQ(node->transport().stats().open_connections, 1u);
  }
}

// Frames announced large and left unfinished: a buffer grows to its frame and no further, all
// of them together stay within the memory budget (the frames past it are read past, and what they
// carry dropped, their connections going on), an honest peer is answered meanwhile, and what they
// held is given back when their peers leave.
TEST_F(ConcurrentPeers, BigPartialFramesStayWithinTheMemoryBudget) {
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    SCOPED_TRACE(security_mode_name(mode));
    constexpr std::size_t kFrame = 1024 * 1024;
    TcpTransportConfig config;
    config.max_frame_length = kFrame;
    config.memory_budget = 4 * kFrame;
    // The frames stay unfinished until their peers leave, however long the test takes to send
    // them all (the read deadline is tried with the hostile frames above).
    config.read_timeout = 120s;
    config.max_connections_per_peer = 32;
    const bool tls = mode == SecurityMode::Strict;
    const std::string id = fmt::format("m{}", int(mode));
    auto node = tls ? strict(id, config) : development(id, config);
    auto honest = tls ? strict(id + "-honest") : development(id + "-honest");
    ASSERT_TRUE(node && honest);
    ASSERT_TRUE(honest->connect(id, "127.0.0.1", node->transport().port()));
    ASSERT_TRUE(honest->send_query(id, query_request("before")));
    const auto before = node->transport().stats();
    const std::size_t heap_before = heap_in_use();
    const IssuedCertificate certificate = ca_.issue("h");
    // A frame of a kind the node drops, one byte short.
    const Bytes message =
        tcp::LengthDelimitedCodec(kFrame).encode(Message(BlockRequest{"h", 1, 2})).value();
    Bytes part = header_of(kFrame);
    part.insert(part.end(), message.begin() + tcp::kFrameHeaderBytes, message.end());
    part.resize(tcp::kFrameHeaderBytes + kFrame - 1, 3);
    auto hostile = [&] {
      auto peer = std::make_unique<HostilePeer>(node->transport().port(), tls ? &ca_ : nullptr,
                                                tls ? &certificate : nullptr, "h");
      (void)peer->write(part);  // the node may close it before it is all written
      return peer;
    };

    // One frame short of its last byte holds a buffer of the frame's length.
    auto first = hostile();
    ASSERT_TRUE(eventually([&] {
      return node->transport().stats().frame_buffer_bytes >= before.frame_buffer_bytes + kFrame;
    })) << node->transport().stats().frame_buffer_bytes;
    EXPECT_LE(node->transport().stats().frame_buffer_bytes,
              before.frame_buffer_bytes + tcp::kFrameHeaderBytes + kFrame);

    // Twelve more: the budget holds about four such buffers, the rest are read past.
    std::vector<std::unique_ptr<HostilePeer>> more;
    for (int i = 0; i < 12; ++i) more.push_back(hostile());
    ASSERT_TRUE(eventually([&] {
      return node->transport().stats().dropped_messages >= before.dropped_messages + 9;
    })) << node->transport().stats().dropped_messages;
    const auto held = node->transport().stats();
    EXPECT_EQ(held.closed_for_memory, before.closed_for_memory);
    EXPECT_LE(held.budget_bytes, config.memory_budget + 14 * 16 * 1024);
    EXPECT_LE(held.frame_buffer_bytes, config.memory_budget + 14 * 16 * 1024);
    for (int i = 0; i < 5; ++i) {
      auto reply = honest->send_query(id, query_request(fmt::format("q{}", i)));
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply_text(*reply), fmt::format("{}:q{}", id, i));
    }
    first.reset();
    more.clear();
    EXPECT_TRUE(eventually([&] {
      const auto now = node->transport().stats();
      return now.frame_buffer_bytes <= before.frame_buffer_bytes &&
             now.budget_bytes <= before.budget_bytes;
    })) << node->transport().stats().frame_buffer_bytes;
    const std::size_t heap_after = heap_in_use();
    EXPECT_LT(static_cast<std::int64_t>(heap_after) - static_cast<std::int64_t>(heap_before),
              2 * 1024 * 1024)
        << "heap before " << heap_before << ", after " << heap_after;
  }
}

// Connections that open and never speak, kept open by a flood that re-opens those the node
// closes, leave room for new honest connections. While the kernel holds them (until about the
// handshake time-out) they take no place at the node at all; after that they reach it silent,
// and honest dials still get in beside them.
TEST_F(ConcurrentPeers, AHandshakeFloodLeavesRoomForNewPeers) {
  struct Case {
    std::chrono::milliseconds handshake_timeout;
    bool outlasts_the_deferral;
  };
  for (const Case& c : {Case{10s, false}, Case{1s, true}}) {
    SCOPED_TRACE(c.handshake_timeout.count());
    TcpTransportConfig config;
    config.max_pending_handshakes = 8;
    config.handshake_timeout = c.handshake_timeout;
    config.max_connections_per_peer = 16;
    const auto suffix = std::to_string(c.handshake_timeout.count());
    auto node = strict("n" + suffix, config);
    auto honest = strict("honest" + suffix);
    ASSERT_TRUE(node && honest);
    const std::uint16_t port = node->transport().port();
    std::atomic<int> opened{0};
    std::jthread flood([&](std::stop_token stop) {
      asio::io_context io;
      std::vector<asio_tcp::socket> sockets;
      while (!stop.stop_requested()) {
        // Replace the sockets the node has closed, keeping 40 open.
        std::erase_if(sockets, [](asio_tcp::socket& socket) {
          pollfd fd{socket.native_handle(), POLLIN, 0};
          return ::poll(&fd, 1, 0) > 0;
        });
        while (sockets.size() < 40) {
          sockets.emplace_back(io);
          std::error_code ec;
          sockets.back().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
          // Reset when closed here, so that the kernel drops those it still holds.
          sockets.back().set_option(asio::socket_base::linger(true, 0), ec);
          ++opened;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    // Past the deferral the node closes silent connections, and the flood opens more.
    ASSERT_TRUE(eventually([&] { return opened >= (c.outlasts_the_deferral ? 120 : 40); }));
    int admitted = 0;
    for (int i = 0; i < 6; ++i) {
      if (honest->connect("n" + suffix, "127.0.0.1", port)) ++admitted;
      if (c.outlasts_the_deferral) std::this_thread::sleep_for(c.handshake_timeout / 4);
    }
    if (!c.outlasts_the_deferral) {
      EXPECT_EQ(node->transport().stats().pending_handshakes, 0u);
    }
    flood.request_stop();
    flood.join();
    EXPECT_EQ(admitted, 6) << joined(node->transport().recent_refusals());
    EXPECT_EQ(reply_text(honest->send_query("n" + suffix, query_request("in")).value()),
              "n" + suffix + ":in");
  }
}

// One verified peer opening many connections holds at most its pool's worth: while those it
// holds are busy (each runs a statement) the rest are refused; once they are idle they close,
// and the pool goes. An honest peer asking all the while is answered, and its connection stays.
TEST_F(ConcurrentPeers, IdleConnectionsOfOnePeerAreBoundedAndClosed) {
  TcpTransportConfig config;
  config.max_connections = 8;
  config.max_connections_per_peer = 3;
  config.accepted_idle_timeout = 1s;
  auto node = strict("n", config);
  auto honest = strict("honest");
  ASSERT_TRUE(node && honest);
  const auto held = HeldStatements::on(*node);
  const LetGo let_go{*held};
  const IssuedCertificate certificate = ca_.issue("v");
  const Bytes hold = tcp::LengthDelimitedCodec(1 << 20).encode(query_request("HOLD")).value();
  std::vector<std::unique_ptr<RawTlsClient>> busy;
  int got_in = 0;
  for (int i = 0; i < 10; ++i) {
    busy.push_back(std::make_unique<RawTlsClient>(ca_.certificate_pem(), &certificate));
    if (!busy.back()->connect(node->transport().port()) && !busy.back()->write(preamble("v")) &&
        busy.back()->read_id()) {
      ++got_in;
      ASSERT_FALSE(busy.back()->write(hold));
      ASSERT_TRUE(eventually([&] { return held->started == got_in; })) << held->started;
    }
  }
  EXPECT_EQ(got_in, 3);
  EXPECT_TRUE(any_contains(node->transport().recent_refusals(),
                           "pool exhausted for v: 3/3 active connections"))
      << joined(node->transport().recent_refusals());
  ASSERT_TRUE(honest->connect("n", "127.0.0.1", node->transport().port()));
  const auto closed_before = node->transport().stats().closed_idle;
  held->permits.release(3);
  // The honest peer asks every 50 ms until the idle ones have closed, and for more than two idle
  // time-outs; its connection is looked at just after an answer, when it is not idle.
  const auto asked_from = std::chrono::steady_clock::now();
  for (int i = 0;; ++i) {
    auto reply = honest->send_query("n", query_request(fmt::format("q{}", i)));
    ASSERT_TRUE(reply) << reply.error().message();
    const auto asked_for = std::chrono::steady_clock::now() - asked_from;
    if (node->transport().connections().get_pool("v") == nullptr &&
        asked_for >= 2 * config.accepted_idle_timeout) {
      EXPECT_EQ(connections_to(node->transport(), "honest"), 1u);
      break;
    }
    ASSERT_LT(asked_for, within(config.accepted_idle_timeout)) << "the idle ones stay";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(node->transport().stats().closed_idle, closed_before + 3);
  EXPECT_EQ(held->started, 3);
}

// The reader takes a short read as a sign that the socket is empty and then waits for it to
// become readable: requests that come in one write, apart, or split at odd places (a TLS record
// or a segment ending mid-frame) are all answered, in both modes.
TEST_F(ConcurrentPeers, RequestsInAnyPiecesAreAllAnswered) {
  const IssuedCertificate certificate = ca_.issue("peer");
  struct Mode {
    const char* name;
    std::shared_ptr<ClusterOrchestrator> node;
    const TestCa* ca;
  };
  const Mode modes[] = {{"strict", strict("host-s"), &ca_},
                        {"development", development("host-d"), nullptr}};
  // Where the bytes of two request frames are cut into writes, 20 ms apart.
  const std::vector<std::vector<std::size_t>> cuts = {{}, {0}, {3}, {1, 2}, {0, 7}};
  const tcp::LengthDelimitedCodec codec(1 << 20);
  for (const auto& mode : modes) {
    ASSERT_TRUE(mode.node);
    HostilePeer peer(mode.node->transport().port(), mode.ca, &certificate, "peer");
    auto read_exactly = [&](std::span<std::uint8_t> out) {
      std::size_t got = 0;
      std::error_code ec;
      while (got < out.size() && !ec)
        got += peer.read_some(asio::buffer(out.data() + got, out.size() - got), ec);
      return !ec;
    };
    for (const auto& cut : cuts) {
      SCOPED_TRACE(fmt::format("{}, cut after frame bytes {}", mode.name, fmt::join(cut, ", ")));
      std::vector<std::string> queries;
      Bytes bytes;
      std::size_t first_frame = 0;
      for (int i = 0; i < 2; ++i) {
        queries.push_back(fmt::format("SELECT {}", i));
        const Bytes frame = codec.encode(Message(query_request(queries.back()))).value();
        if (i == 0) first_frame = frame.size();
        bytes.insert(bytes.end(), frame.begin(), frame.end());
      }
      // Cuts count from the end of the first frame, so that each lands at a frame's edge or
      // just past it.
      std::size_t from = 0;
      for (const std::size_t at : cut) {
        const std::size_t end = first_frame + at;
        ASSERT_FALSE(peer.write(Bytes(bytes.begin() + from, bytes.begin() + end)));
        from = end;
        std::this_thread::sleep_for(20ms);
      }
      ASSERT_FALSE(peer.write(Bytes(bytes.begin() + from, bytes.end())));
      std::vector<std::string> answers;
      for (std::size_t i = 0; i < queries.size(); ++i) {
        std::array<std::uint8_t, tcp::kFrameHeaderBytes> header{};
        ASSERT_TRUE(read_exactly(header));
        Bytes payload((std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                      (std::uint32_t{header[2]} << 8) | header[3]);
        ASSERT_TRUE(read_exactly(payload));
        auto message = tcp::LengthDelimitedCodec::decode_payload(payload);
        ASSERT_TRUE(message);
        const auto* response = message->get_if<QueryResponse>();
        ASSERT_NE(response, nullptr);
        answers.push_back(reply_text(*response));
      }
      // Requests of one connection run at once, so their answers come in either order.
      std::sort(answers.begin(), answers.end());
      EXPECT_EQ(answers, (std::vector<std::string>{mode.node->node_id() + ":SELECT 0",
                                                   mode.node->node_id() + ":SELECT 1"}));
    }
  }
}

// ---- liveness ------------------------------------------------------------------------------

// Whether `port` on 127.0.0.1 can be listened on again (a node that shut down closes its
// listener on its runtime, a moment later).
class Liveness : public Secure {
 public:
  std::shared_ptr<ClusterOrchestrator> node(SecurityMode mode, const std::string& id,
                                            TcpTransportConfig config = {}) {
    return mode == SecurityMode::Strict ? strict(id, std::move(config))
                                        : development(id, std::move(config));
  }
};

// The heartbeat at the transport: a quiet kept connection carries a Ping, the node answers a
// Ping of its peer with a Pong of the same nonce on that connection, neither reaches the
// incoming queue (even when its kind is listed there) or counts as dropped, and a peer that
// stops answering is closed as dead and then reported unreachable.
TEST_F(Liveness, PingIsAnsweredByPongAndASilentPeerIsClosedAsDead) {
  TcpTransportConfig config;
  config.heartbeat_interval = 200ms;
  // Room for the test's thread, the peer here, to answer and to finish its handshake in time.
  config.heartbeat_timeout = test::kLiveRoom;
  config.handshake_timeout = test::kLiveRoom;
  config.incoming_kinds = {Message(Ping{}).kind(), Message(Pong{}).kind()};
  auto node = development("c", config);
  ASSERT_TRUE(node);
  HostileListener peer;
  test::SocketThread accepting = peer.accept_aside();
  ASSERT_TRUE(node->connect("h", "127.0.0.1", peer.port()));
  accepting.join();
  const Message first = peer.read_message();
  ASSERT_NE(first.get_if<Ping>(), nullptr) << "the quiet connection carries a Ping";
  peer.write(Message(Pong{first.get_if<Ping>()->nonce}));
  peer.write(Message(Ping{77}));
  // The node's own next Ping may come before the answer.
  std::optional<std::uint64_t> answered;
  std::set<std::uint64_t> nonces = {first.get_if<Ping>()->nonce};
  for (int i = 0; i < 4 && !answered; ++i) {
    const Message next = peer.read_message();
    if (const auto* pong = next.get_if<Pong>()) answered = pong->nonce;
    if (const auto* ping = next.get_if<Ping>()) {
      EXPECT_TRUE(nonces.insert(ping->nonce).second) << "a fresh nonce each time";
      peer.write(Message(Pong{ping->nonce}));
    }
  }
  EXPECT_EQ(answered, 77u);
  const auto stats = node->transport().stats();
  EXPECT_EQ(stats.incoming_messages, 0u);
  EXPECT_EQ(stats.dropped_messages, 0u);
  EXPECT_EQ(stats.closed_dead, 0u);
  EXPECT_EQ(node->transport().peer_link("h"), tcp::PeerLink::Connected);

  // From now on the peer answers nothing; its listener's backlog takes the dials again and
  // nobody answers them either.
  // What it is sent (the node's next Ping) it leaves unread until the node closes, a heartbeat
  // interval and time-out after the last answer; the dial again ends at its handshake time-out.
  const auto found_dead_within = within(config.heartbeat_interval + config.heartbeat_timeout);
  const auto until = std::chrono::steady_clock::now() + found_dead_within;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    pollfd fd{peer.socket->native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, 50) <= 0) continue;
    std::array<std::uint8_t, 256> bytes{};
    closed = ::recv(fd.fd, bytes.data(), bytes.size(), MSG_DONTWAIT) == 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(
      eventually([&] { return node->transport().stats().closed_dead == 1; }, found_dead_within));
  EXPECT_TRUE(
      eventually([&] { return node->transport().peer_link("h") == tcp::PeerLink::Unreachable; },
                 within(config.handshake_timeout)));
  // The observer is told just after the link changes.
  EXPECT_TRUE(eventually(
      [&] { return node->membership().view().failed_nodes == std::vector<std::string>{"h"}; }));
  EXPECT_EQ(node->transport().stats().incoming_messages, 0u);
}

// A quiet spell longer than every idle time-out: the kept connection stays (its heartbeat keeps
// the accepting end from closing it as idle, and a surplus dialled connection closes), or,
// when the accepting end closed it anyway, the next send dials again. Either way the first
// query after the spell is answered.
TEST_F(Liveness, TheFirstQueryAfterAQuietSpellIsAnswered) {
  struct Case {
    SecurityMode mode;
    bool heartbeat;  // else the accepting end closes the connection for idleness
  };
  for (const Case test :
       {Case{SecurityMode::Strict, true}, Case{SecurityMode::Strict, false},
        Case{SecurityMode::Development, true}, Case{SecurityMode::Development, false}}) {
    SCOPED_TRACE(fmt::format("{}, {}", security_mode_name(test.mode),
                             test.heartbeat ? "heartbeat" : "closed by the accepting end"));
    TcpTransportConfig config;
    config.idle_timeout = 200ms;
    config.heartbeat_interval = test.heartbeat ? 100ms : 60s;
    config.heartbeat_timeout = test::kLiveRoom;
    // Past the longest quiet spell of a kept connection whose Pongs come late (the next Ping then
    // waits for the heartbeat time-out) with room, so that the accepting end takes it for idle
    // never, and its surplus connection only long after the dialling end closed it.
    config.accepted_idle_timeout = config.heartbeat_timeout + test::kLiveRoom;
    const std::string suffix = fmt::format("{}{}", int(test.mode), test.heartbeat);
    auto a = node(test.mode, "a" + suffix, config);
    auto b = node(test.mode, "b" + suffix, config);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->connect(b->node_id(), "127.0.0.1", b->transport().port()));
    ASSERT_TRUE(a->connect(b->node_id(), "127.0.0.1", b->transport().port()));  // surplus
    ASSERT_TRUE(a->send_query(b->node_id(), query_request("before")));
    const auto pool = a->transport().connections().get_pool(b->node_id());
    ASSERT_NE(pool, nullptr);
    const auto before = pool->open_connections();  // the kept one and the surplus
    // The spell outlasts every idle time-out; without a heartbeat, it lasts until the accepting
    // end has closed a connection for it.
    std::this_thread::sleep_for(config.accepted_idle_timeout + config.idle_timeout);
    if (!test.heartbeat) {
      ASSERT_TRUE(eventually([&] { return b->transport().stats().closed_idle >= 1; },
                             within(config.accepted_idle_timeout)));
    } else {
      // The accepting end has connections from the spell: it answers first.
      auto back = b->send_query(a->node_id(), query_request("back"));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(reply_text(*back), a->node_id() + ":back");
    }
    auto forth = a->send_query(b->node_id(), query_request("forth"));
    ASSERT_TRUE(forth) << forth.error().message();
    EXPECT_EQ(reply_text(*forth), b->node_id() + ":forth");
    auto back = b->send_query(a->node_id(), query_request("back again"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(reply_text(*back), a->node_id() + ":back again");
    EXPECT_EQ(a->transport().peer_link(b->node_id()), tcp::PeerLink::Connected);
    EXPECT_EQ(a->membership().view().healthy_nodes,
              (std::vector<std::string>{a->node_id(), b->node_id()}));
    if (test.heartbeat) {
      EXPECT_TRUE(eventually([&] { return a->transport().stats().closed_idle == 1; },
                             within(config.idle_timeout)))
          << "the surplus connection";
      EXPECT_EQ(b->transport().stats().closed_idle, 0u);
      const auto after = pool->open_connections();
      ASSERT_EQ(after.size(), 1u);
      EXPECT_NE(std::find(before.begin(), before.end(), after.front()), before.end())
          << "the kept connection stays";
    }
    EXPECT_EQ(a->transport().stats().closed_dead, 0u);
  }
}

// A peer that restarts at the same address is reached again: by the next send, or by the
// heartbeat's dial before any send; its link and the membership follow.
TEST_F(Liveness, APeerThatRestartsAtItsAddressIsReachedAgain) {
  struct Case {
    SecurityMode mode;
    bool by_send;  // else by the heartbeat's dial
  };
  for (const Case test :
       {Case{SecurityMode::Strict, true}, Case{SecurityMode::Strict, false},
        Case{SecurityMode::Development, true}, Case{SecurityMode::Development, false}}) {
    SCOPED_TRACE(fmt::format("{}, {}", security_mode_name(test.mode),
                             test.by_send ? "by a send" : "by the heartbeat"));
    TcpTransportConfig config;
    config.heartbeat_interval = test.by_send ? 60s : 100ms;
    const std::string suffix = fmt::format("{}{}", int(test.mode), test.by_send);
    const std::string b_id = "b" + suffix;
    auto a = node(test.mode, "a" + suffix, config);
    auto b = node(test.mode, b_id, config);
    ASSERT_TRUE(a && b);
    const std::uint16_t port = b->transport().port();
    ASSERT_TRUE(a->connect(b_id, "127.0.0.1", port));
    ASSERT_TRUE(a->send_query(b_id, query_request("before")));
    b->shutdown();
    EXPECT_TRUE(
        eventually([&] { return a->transport().peer_link(b_id) != tcp::PeerLink::Connected; }));
    EXPECT_TRUE(eventually([&] {
      const auto healthy = a->membership().view().healthy_nodes;
      return std::find(healthy.begin(), healthy.end(), b_id) == healthy.end();
    }));

    ASSERT_TRUE(eventually([&] { return test::port_free(port); }));
    TcpTransportConfig same_port;
    same_port.port = port;
    auto again = node(test.mode, b_id, same_port);
    ASSERT_TRUE(again);
    if (!test.by_send) {
      EXPECT_TRUE(
          eventually([&] { return a->transport().peer_link(b_id) == tcp::PeerLink::Connected; }));
    }
    // Senders that find no connection at once share one dial.
    std::atomic<int> answered{0};
    std::vector<std::jthread> senders;
    for (int i = 0; i < 6; ++i) {
      senders.emplace_back([&, i] {
        const std::string query = fmt::format("after {}", i);
        auto reply = a->send_query(b_id, query_request(query));
        if (reply && reply_text(*reply) == b_id + ":" + query) ++answered;
      });
    }
    for (auto& sender : senders) sender.join();
    EXPECT_EQ(answered.load(), 6);
    EXPECT_EQ(connections_to(a->transport(), b_id), 1u);
    EXPECT_EQ(a->transport().peer_link(b_id), tcp::PeerLink::Connected);
    EXPECT_EQ(a->membership().view().healthy_nodes, (std::vector<std::string>{"a" + suffix, b_id}));
  }
}

// Senders to a remembered peer that find no connection share one dial. One that found none just
// before that dial ended comes to dial once the link holds the connection the dial made: it dials
// nothing more and is reached through that connection. (It is called here at that moment, which a
// send meets only by chance.)
TEST_F(Liveness, ASenderLateForTheSharedDialDialsNothingMore) {
  using Internals = tcp::TcpTransport::Internals;
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    SCOPED_TRACE(security_mode_name(mode));
    const std::string suffix = std::to_string(int(mode));
    auto a = node(mode, "a" + suffix);
    auto b = node(mode, "b" + suffix);
    ASSERT_TRUE(a && b);
    const std::uint16_t port = b->transport().port();
    ASSERT_TRUE(a->connect(b->node_id(), "127.0.0.1", port));
    tcp::TcpTransport& transport = a->transport();
    const auto pool = transport.connections().get_pool(b->node_id());
    ASSERT_NE(pool, nullptr);
    const auto reached = pool->get_connection();
    ASSERT_NE(reached, nullptr);
    // The peer's link as the dial left it (remembered again at the same address, unchanged).
    const auto link = Internals::remember(transport, b->node_id(), "127.0.0.1", port, reached);
    ASSERT_NE(link, nullptr);
    const auto redialled = Internals::redial(transport, link);
    ASSERT_TRUE(redialled) << redialled.error().message();
    EXPECT_EQ(pool->connection_count(), 1u);
    EXPECT_EQ(transport.peer_link(b->node_id()), tcp::PeerLink::Connected);
    EXPECT_EQ(reply_text(a->send_query(b->node_id(), query_request("q")).value()),
              b->node_id() + ":q");
  }
}

// A peer that stops answering without closing (it finished the handshake and then says
// nothing) is found dead by the heartbeat and reported unreachable; a query to it fails with
// the dial's text at once, never by its own time-out, and an honest peer is answered all along.
TEST_F(Liveness, APeerThatVanishesIsReportedUnreachable) {
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    SCOPED_TRACE(security_mode_name(mode));
    const bool tls = mode == SecurityMode::Strict;
    TcpTransportConfig config;
    config.heartbeat_interval = 200ms;
    // Room for the honest peer to answer, and for the handshakes of the first dials.
    config.heartbeat_timeout = test::kLiveRoom;
    config.handshake_timeout = test::kLiveRoom;
    const std::string id = fmt::format("v{}", int(mode));
    auto a = node(mode, id, config);
    auto honest = node(mode, id + "-honest");
    ASSERT_TRUE(a && honest);
    ASSERT_TRUE(a->connect(honest->node_id(), "127.0.0.1", honest->transport().port()));

    // The silent peer: a listener that completes one opening exchange as "s" and then reads
    // and writes nothing; later dials wait in its backlog unanswered.
    asio::io_context io;
    asio_tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    asio::ssl::context context(asio::ssl::context::tls_server);
    const IssuedCertificate certificate = ca_.issue("s");
    context.add_certificate_authority(asio::buffer(ca_.certificate_pem()));
    context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    context.use_certificate_chain(asio::buffer(certificate.certificate_pem));
    context.use_private_key(asio::buffer(certificate.private_key_pem), asio::ssl::context::pem);
    asio::ssl::stream<asio_tcp::socket> stream(io, context);
    test::SocketThread accepting(acceptor.native_handle(), [&] {
      std::error_code ec;
      acceptor.accept(stream.next_layer(), ec);
      if (tls && !ec) stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      std::array<std::uint8_t, 64> id_bytes{};
      const Bytes answer = preamble("s");
      if (tls) {
        stream.read_some(asio::buffer(id_bytes), ec);
        asio::write(stream, asio::buffer(answer), ec);
      } else {
        stream.next_layer().read_some(asio::buffer(id_bytes), ec);
        asio::write(stream.next_layer(), asio::buffer(answer), ec);
      }
    });
    ASSERT_TRUE(a->connect("s", "127.0.0.1", port));
    accepting.join();
    EXPECT_EQ(a->transport().peer_link("s"), tcp::PeerLink::Connected);

    // Found dead a heartbeat interval and time-out after the exchange, and unreachable once the
    // dial again has met its handshake time-out.
    EXPECT_TRUE(eventually([&] { return a->transport().stats().closed_dead == 1; },
                           within(config.heartbeat_interval + config.heartbeat_timeout)));
    EXPECT_TRUE(
        eventually([&] { return a->transport().peer_link("s") == tcp::PeerLink::Unreachable; },
                   within(config.handshake_timeout)));
    EXPECT_TRUE(eventually([&] {
      const auto failed = a->membership().view().failed_nodes;
      return failed == std::vector<std::string>{"s"};
    }));
    const auto asked = std::chrono::steady_clock::now();
    const auto time_out = within(config.handshake_timeout);
    auto reply =
        a->send_query("s", query_request("q", static_cast<std::uint64_t>(time_out.count())));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().message().ends_with(
        fmt::format("timed out after {}ms", config.handshake_timeout.count())))
        << reply.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, time_out) << "answered before its time-out";
    auto honest_reply = a->send_query(honest->node_id(), query_request("q"));
    ASSERT_TRUE(honest_reply) << honest_reply.error().message();
    EXPECT_EQ(reply_text(*honest_reply), honest->node_id() + ":q");
    EXPECT_EQ(a->transport().peer_link(honest->node_id()), tcp::PeerLink::Connected);
  }
}

// An answer that waits in the kernel's send buffer is in flight for the idle check: a peer
// that reads it slowly is kept past the idle time-out, one that stops reading is closed as a
// peer that does not read, not as idle.
TEST_F(Liveness, BytesInTheKernelsSendBufferAreInFlight) {
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    for (const bool reads : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", security_mode_name(mode), reads ? "slow" : "stalled"));
      const bool tls = mode == SecurityMode::Strict;
      TcpTransportConfig config;
      // Longer than the slow reader's pauses between reads, whatever a busy machine adds.
      config.accepted_idle_timeout = test::kLiveRoom;
      config.write_timeout = 60s;
      const std::string id = fmt::format("k{}{}", int(mode), reads);
      auto node = this->node(mode, id, config);
      ASSERT_TRUE(node);
      answer_big(*node);
      const IssuedCertificate certificate = ca_.issue("r");
      HostilePeer peer(node->transport().port(), tls ? &ca_ : nullptr, &certificate, "r",
                       16 * 1024);
      ASSERT_FALSE(peer.write(
          tcp::LengthDelimitedCodec(1 << 20).encode(query_request("BIG 262144")).value()));
      const auto before = node->transport().stats();
      std::size_t got = 0;
      std::error_code ec;
      if (reads) {
        // 16 KiB every fifth of an idle time-out: the answer takes several of them to drain.
        std::array<std::uint8_t, 16 * 1024> chunk{};
        while (got < 262'144 && !ec) {
          std::this_thread::sleep_for(config.accepted_idle_timeout / 5);
          got += peer.read_some(asio::buffer(chunk), ec);
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GE(got, 262'144u);
        EXPECT_EQ(node->transport().stats().closed_for_writes, before.closed_for_writes);
      } else {
        EXPECT_TRUE(eventually(
            [&] {
              return node->transport().stats().closed_for_writes == before.closed_for_writes + 1;
            },
            within(config.accepted_idle_timeout)));
        EXPECT_TRUE(read_until_closed(peer, 5s));
        EXPECT_EQ(node->transport().stats().closed_idle, before.closed_idle);
      }
    }
  }
}

// The replies of callers asking from threads of their own, each written and read under one lock,
// so that the test may look at those already in while the others still wait.
class Replies {
 public:
  explicit Replies(std::size_t n) : replies_(n) {}
  void set(std::size_t i, Result<QueryResponse> reply) {
    std::lock_guard lock(mutex_);
    replies_[i] = std::move(reply);
  }
  std::vector<std::optional<Result<QueryResponse>>> now() const {
    std::lock_guard lock(mutex_);
    return replies_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<Result<QueryResponse>>> replies_;
};

// While a peer's statement runs on the node, the connection it came on goes on reading: the
// node's own queries to that peer over the same connection are answered, and so are the peer's
// further requests, each well within its time-out; a query to another peer is the control.
TEST_F(ConcurrentPeers, APeersLongStatementLeavesItsConnectionReading) {
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    SCOPED_TRACE(security_mode_name(mode));
    const bool tls = mode == SecurityMode::Strict;
    const std::string a_id = fmt::format("a{}", int(mode));
    const std::string b_id = fmt::format("b{}", int(mode));
    const std::string control_id = fmt::format("c{}", int(mode));
    auto a = tls ? strict(a_id) : development(a_id);
    auto b = tls ? strict(b_id) : development(b_id);
    auto control = tls ? strict(control_id) : development(control_id);
    ASSERT_TRUE(a && b && control);
    const auto held = HeldStatements::on(*a);
    // One connection between a and b, dialled by b: a answers and asks on it.
    ASSERT_TRUE(b->connect(a_id, "127.0.0.1", a->transport().port()));
    ASSERT_TRUE(a->connect(control_id, "127.0.0.1", control->transport().port()));

    std::optional<Result<QueryResponse>> long_reply;
    std::jthread asking([&] { long_reply = b->send_query(a_id, query_request("HOLD", 20'000)); });
    const LetGo let_go{*held};
    ASSERT_TRUE(eventually([&] { return held->started == 1; }));
    for (int i = 0; i < 3; ++i) {
      for (const std::string& target : {b_id, control_id}) {
        const std::string query = fmt::format("q{}", i);
        auto reply = a->send_query(target, query_request(query));
        ASSERT_TRUE(reply) << target << ": " << reply.error().message();
        EXPECT_EQ(reply_text(*reply), target + ":" + query);
      }
      const std::string query = fmt::format("r{}", i);
      auto further = b->send_query(a_id, query_request(query));
      ASSERT_TRUE(further) << further.error().message();
      EXPECT_EQ(reply_text(*further), a_id + ":" + query);
    }
    EXPECT_EQ(connections_to(a->transport(), b_id), 1u);
    EXPECT_EQ(connections_to(b->transport(), a_id), 1u);
    held->permits.release();
    asking.join();
    ASSERT_TRUE(long_reply.has_value());
    ASSERT_TRUE(*long_reply) << long_reply->error().message();
    EXPECT_EQ(reply_text(**long_reply), a_id + ":HOLD");
  }
}

// A connection's requests run at once up to max_requests_in_flight, and while the memory budget
// has room for their frames; the peer answers one past either at once as not run and goes on
// reading the connection: the node's own query to the peer over it is answered meanwhile. The
// sender waits that out for its callers, sending the request again when there is room, so every
// caller is answered and each statement runs once. Each running request holds its frame's bytes in
// the budget, and the budget ends where it was.
TEST_F(ConcurrentPeers, RequestsInFlightAreBoundedByCountAndBudget) {
  // Long enough that the least budget a node starts with holds no more than one and a half.
  const std::string hold = "HOLD " + std::string(4096, 'h');
  const std::size_t frame =
      tcp::LengthDelimitedCodec(1 << 20).encode(Message(query_request(hold))).value().size() -
      tcp::kFrameHeaderBytes;
  struct Case {
    const char* name;
    std::size_t in_flight;
    std::size_t budget;
    int at_once;
  };
  // The connection's frame buffer takes its first 16 KiB of the budget whatever it holds.
  const Case cases[] = {
      {"bounded by count", 2, 256 * 1024 * 1024, 2},
      {"bounded by the budget", 16, 16 * 1024 + frame + frame / 2, 1},
  };
  for (const SecurityMode mode : {SecurityMode::Strict, SecurityMode::Development}) {
    for (const Case& test : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", security_mode_name(mode), test.name));
      TcpTransportConfig config;
      config.max_requests_in_flight = test.in_flight;
      config.memory_budget = test.budget;
      const std::string a_id = fmt::format("a{}{}", test.in_flight, int(mode));
      const std::string b_id = fmt::format("b{}{}", test.in_flight, int(mode));
      const bool tls = mode == SecurityMode::Strict;
      auto a = tls ? strict(a_id, config) : development(a_id, config);
      auto b = tls ? strict(b_id) : development(b_id);
      ASSERT_TRUE(a && b);
      const auto held = HeldStatements::on(*a);
      ASSERT_TRUE(b->connect(a_id, "127.0.0.1", a->transport().port()));
      ASSERT_TRUE(b->send_query(a_id, query_request("before")));
      // Once that request has ended (just after its answer went out), the connection's frame
      // buffer is all the budget holds.
      ASSERT_TRUE(eventually([&] {
        const auto now = a->transport().stats();
        return now.budget_bytes == now.frame_buffer_bytes;
      }));
      const std::size_t baseline = a->transport().stats().budget_bytes;

      constexpr int kAsked = 3;
      Replies replies(kAsked);
      std::vector<std::jthread> asking;
      for (int i = 0; i < kAsked; ++i) {
        asking.emplace_back(
            [&, i] { replies.set(i, b->send_query(a_id, query_request(hold, 20'000))); });
      }
      const LetGo let_go{*held};
      ASSERT_TRUE(eventually([&] { return held->started == test.at_once; })) << held->started;
      // The rest were refused, and wait at the sender to go again.
      ASSERT_TRUE(eventually([&] { return b->transport().stats().sent_again >= 1; }));
      auto back = a->send_query(b_id, query_request("back"));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(reply_text(*back), b_id + ":back");
      EXPECT_GE(a->transport().stats().budget_bytes, baseline + test.at_once * frame);
      EXPECT_EQ(held->started, test.at_once);

      held->permits.release(kAsked);
      for (auto& thread : asking) thread.join();
      EXPECT_EQ(held->started, kAsked);
      for (const auto& reply : replies.now()) {
        ASSERT_TRUE(reply.has_value());
        ASSERT_TRUE(*reply) << reply->error().message();
        EXPECT_EQ(reply_text(**reply), a_id + ":" + hold);
      }
      EXPECT_TRUE(eventually([&] { return a->transport().stats().budget_bytes == baseline; }))
          << a->transport().stats().budget_bytes << " bytes in the budget, " << baseline
          << " before";
    }
  }
}

}  // namespace
}  // namespace quorvel::tensor_chain
