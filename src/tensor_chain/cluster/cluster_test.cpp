/*
 * Tests the cluster node from the bottom up: framing, rate limiting, the connection pool and
 * partition verdicts as separate objects first, then whole nodes talking over loopback sockets.
 * The limiter and membership tests move a MemEnv clock by hand, so their results do not depend on
 * real time. The Cluster fixture starts its nodes on one shared runtime, gives each an executor
 * that echoes the statement under the node's id, and shuts them down after the test. A test links
 * nodes in one direction, sends queries or raw messages, and compares replies, link states and
 * exact error texts. What another thread brings about is polled for with eventually.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <semaphore>
#include <thread>

#include "platform/async/async_runtime.hpp"
#include "platform/env/mem_env.hpp"
#include "tensor_chain/cluster/orchestrator.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/internal/connection.hpp"
#include "tensor_chain/testing.hpp"

namespace quorvel::tensor_chain {
namespace {

using namespace std::chrono_literals;
using tcp::TcpTransportConfig;
using test::eventually;
using test::query_request;
using test::reply_text;

std::shared_ptr<platform::AsyncRuntime> runtime() {
  return std::shared_ptr<platform::AsyncRuntime>(platform::AsyncRuntime::create(4).value());
}

// A QueryRequest whose encoding is exactly `size` bytes.
Message message_of_size(std::size_t size) {
  // The query grows from empty one character at a time until the whole encoding has the wanted
  // size. Its length can never need to exceed size, since the query is part of the encoding. A
  // size that no length gives, such as one below the encoding of an empty query, records a test
  // failure and returns the last attempt.
  QueryRequest request{1, "", 2, std::nullopt, 3};
  for (std::size_t length = 0; length <= size; ++length) {
    request.query.assign(length, 'q');
    if (encode_message(request).value().size() == size) return request;
  }
  ADD_FAILURE() << "no message of " << size << " bytes";
  return request;
}

TEST(Framing, LengthPrefixAndLimit) {
  const Message message = message_of_size(300);
  const auto frame = tcp::LengthDelimitedCodec(300).encode(message).value();
  // Four header bytes and 300 of payload. The header is the payload's length, highest byte first,
  // without the header itself: 300 is 0x012c, so the bytes are 00 00 01 2c.
  ASSERT_EQ(frame.size(), 304u);
  EXPECT_EQ(frame[0], 0x00);
  EXPECT_EQ(frame[1], 0x00);
  EXPECT_EQ(frame[2], 0x01);
  EXPECT_EQ(frame[3], 0x2c);
  EXPECT_EQ(tcp::LengthDelimitedCodec::decode_payload({frame.begin() + 4, frame.end()}).value(),
            message);
  // The limit is on the payload, so this message is one byte over 299, although its frame would be
  // 304 bytes.
  EXPECT_EQ(tcp::LengthDelimitedCodec(299).encode(message).error().message(),
            "message too large: 300 bytes (max 299)");

  const std::array<std::uint8_t, 4> at_limit = {0, 0, 1, 0x2c};
  EXPECT_EQ(tcp::LengthDelimitedCodec(300).payload_length(at_limit).value(), 300u);
  // The largest length the header can hold must be read as unsigned and refused from these four
  // bytes alone, before there is a payload to make room for.
  const std::array<std::uint8_t, 4> huge = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(tcp::LengthDelimitedCodec(300).payload_length(huge).error().message(),
            "message too large: 4294967295 bytes (max 300)");
  EXPECT_EQ(
      tcp::LengthDelimitedCodec::decode_payload(std::vector<std::uint8_t>{1}).error().message(),
      "invalid frame: data does not match its declared shape");
}

// In nanoseconds, the unit of the environment's monotonic clock.
constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(RateLimiter, TokenBucketRefillsAndIdleBucketsGo) {
  platform::MemEnv env;
  tcp::PeerRateLimiter limiter({.enabled = true, .refill_rate = 1.0, .capacity = 2}, env);
  // A new peer's bucket starts full, so with a capacity of 2 and a clock that stands still, two
  // checks pass and the third fails.
  EXPECT_TRUE(limiter.check("p"));
  EXPECT_TRUE(limiter.check("p"));
  EXPECT_FALSE(limiter.check("p"));
  EXPECT_EQ(limiter.available_tokens("p"), 0u);
  // At 1.0 token a second, one second brings back exactly one token: the next check passes and the
  // one after it fails.
  env.advance(kSecond);
  EXPECT_TRUE(limiter.check("p"));
  EXPECT_FALSE(limiter.check("p"));

  // Ten new peers and the earlier "p" make eleven buckets.
  for (int i = 0; i < 10; ++i) limiter.check("peer-" + std::to_string(i));
  EXPECT_EQ(limiter.bucket_count(), 11u);
  env.advance(10 * kSecond);  // every bucket is full again, so forgetting them changes nothing
  // Only check is called here, so it is check that clears out idle buckets in passing. The many
  // calls give it the chance to do so, and eleven buckets or more must shrink to at most two.
  for (int i = 0; i < 1100; ++i) limiter.check("x");
  EXPECT_LE(limiter.bucket_count(), 2u);

  tcp::PeerRateLimiter disabled({.enabled = false});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(disabled.check("p"));
  // With limiting off, the peer is shown the largest 32-bit count, 2^32 - 1, and no bucket is kept
  // for it.
  EXPECT_EQ(disabled.available_tokens("p"), 4294967295u);
  EXPECT_EQ(disabled.bucket_count(), 0u);
}

TEST(ConnectionPool, QueueIsBoundedAndClosable) {
  tcp::ConnectionPool pool("p", 2);
  // A pool without connections gives null, yet still takes messages into its queue below.
  EXPECT_EQ(pool.get_connection(), nullptr);
  EXPECT_TRUE(pool.queue_message(Ping{1}));
  EXPECT_TRUE(pool.queue_message(Ping{2}));
  // A full queue refuses the new message and does not push out an old one: Ping 1 is still the
  // first to be popped.
  EXPECT_EQ(pool.queue_message(Ping{3}).error().message(),
            "backpressure: queue full for p (2 pending)");
  EXPECT_EQ(pool.pop_message(), Message(Ping{1}));
  // The pop above freed one of the two places, so the refusal of Ping 4 comes from the closing and
  // not from the bound.
  pool.close();
  EXPECT_EQ(pool.queue_message(Ping{4}).error().message(), "connection closed by peer");
}

TEST(Membership, PartitionVerdicts) {
  platform::MemEnv env;
  struct Case {
    int nodes;
    int healthy;
    PartitionState verdict;
  };
  // The verdict compares the healthy nodes with half of all known ones: 2 of 4 is exactly half, 2
  // of 3 is more and 2 of 5 is less. With no nodes at all it stays Unknown even after the grace
  // period.
  const Case cases[] = {{4, 2, PartitionState::EvenSplit},
                        {3, 2, PartitionState::Majority},
                        {5, 2, PartitionState::Minority},
                        {1, 1, PartitionState::Majority},
                        {0, 0, PartitionState::Unknown}};
  for (const auto& c : cases) {
    // A new manager for each case, so that its grace period starts at the clock's present reading;
    // the clock itself runs on from case to case.
    MembershipManager manager(1000, env);
    for (int i = 0; i < c.nodes; ++i) {
      manager.set_health("n" + std::to_string(i),
                         i < c.healthy ? NodeHealth::Healthy : NodeHealth::Failed);
    }
    // The grace period of 1000 ms is kSecond nanoseconds. One nanosecond short of it the verdict
    // is still withheld, and the next advance of 1 reaches it.
    env.advance(kSecond - 1);
    EXPECT_EQ(manager.view().partition_state, PartitionState::Unknown) << "within the grace period";
    env.advance(1);
    const ClusterView view = manager.view();
    EXPECT_EQ(view.partition_state, c.verdict) << c.nodes << "/" << c.healthy;
    EXPECT_EQ(view.healthy_nodes.size(), std::size_t(c.healthy));
    EXPECT_EQ(view.failed_nodes.size(), std::size_t(c.nodes - c.healthy));
    // The counter moved once for each set_health call on a new node. Taking a view or advancing
    // the clock does not move it.
    EXPECT_EQ(view.view_counter, std::uint64_t(c.nodes));
    EXPECT_EQ(view.created_at, env.monotonic_nanos());
  }
}

// Owns the runtime and the nodes of one test. nodes_ holds a reference to each node, so a node
// outlives the test body's own pointers and is still there for TearDown to shut down.
class Cluster : public ::testing::Test {
 protected:
  // A plaintext node on loopback (transport_security_test.cpp tries Strict mode).
  std::shared_ptr<ClusterOrchestrator> node(const std::string& id, TcpTransportConfig config = {}) {
    // The id and the security mode are set here over whatever the caller passed, so a test fills
    // in only the settings it is about.
    config.node_id = id;
    config.security_mode = tcp::SecurityMode::Development;
    // The grace period is 0 and there is no chain, so unless the config names an environment the
    // node reads the real clock.
    auto started = ClusterOrchestrator::start({config, 0}, nullptr, runtime_);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    auto node = std::move(started).value();
    // Answers with the statement text, or fails on "fail".
    node->set_query_executor(
        [id](const QueryRequest& request) -> platform::Result<Bytes, std::string> {
          if (request.query == "fail") return platform::fail(id + " refused");
          const std::string answer = id + ":" + request.query;
          return Bytes(answer.begin(), answer.end());
        });
    nodes_.push_back(node);
    return node;
  }
  // Dials from one side only, at the port the other node reports. ASSERT_TRUE needs a function
  // returning void, and its failure leaves link alone: the test that called it goes on.
  static void link(ClusterOrchestrator& from, ClusterOrchestrator& to) {
    ASSERT_TRUE(from.connect(to.node_id(), "127.0.0.1", to.transport().port()));
  }
  void TearDown() override {
    // A test may have shut a node down already; shutdown can be repeated.
    for (auto& n : nodes_) n->shutdown();
  }

  // Declared before nodes_, so the fixture lets go of its nodes first and of the runtime last.
  std::shared_ptr<platform::AsyncRuntime> runtime_ = runtime();
  std::vector<std::shared_ptr<ClusterOrchestrator>> nodes_;
};

TEST_F(Cluster, TwoNodesExchangeQueriesBothWays) {
  auto a = node("a");
  auto b = node("b");
  link(*a, *b);
  const auto forward = a->send_query("b", query_request("SELECT 1")).value();
  EXPECT_TRUE(forward.success);
  EXPECT_EQ(reply_text(forward), "b:SELECT 1");
  // b answers back over the connection a opened.
  ASSERT_TRUE(eventually([&] { return b->transport().connections().get_pool("a") != nullptr; }));
  // Only a has dialled, so b was never given an address for a and depends on the connection that a
  // opened.
  const auto backward = b->send_query("a", query_request("SELECT 2")).value();
  EXPECT_EQ(reply_text(backward), "a:SELECT 2");

  // The executor's error reaches the caller marked as the executor's.
  const auto refused = a->send_query("b", query_request("fail")).value();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "the query failed on b: b refused");
}

TEST_F(Cluster, ThreeNodesAndEveryReplyReachesItsCaller) {
  auto a = node("a");
  auto b = node("b");
  auto c = node("c");
  link(*a, *b);
  link(*a, *c);
  EXPECT_EQ(reply_text(a->send_query("c", query_request("x")).value()), "c:x");
  // The view lists a itself too, since start marks the node as healthy before any peer is
  // connected.
  EXPECT_EQ(a->membership().view().healthy_nodes, (std::vector<std::string>{"a", "b", "c"}));

  std::atomic<int> right{0};
  std::vector<std::jthread> callers;
  // Eight threads send 40 queries each, 320 in all, and switch between b and c by the parity of i
  // + t. Replies for several callers thus share a connection, and as each query text is unique, a
  // reply given to the wrong caller would not compare equal.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string target = (i + t) % 2 ? "b" : "c";
        const std::string query = fmt::format("q{}-{}", t, i);
        auto reply = a->send_query(target, query_request(query));
        if (reply && reply_text(*reply) == target + ":" + query) ++right;
      }
    });
  }
  // Joined here so that the count is final when it is read; the jthreads' own join would come only
  // at the end of the scope.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(right.load(), 8 * 40);
}

TEST_F(Cluster, QueryTimesOutWhenNoAnswerComes) {
  auto a = node("a");
  auto b = node("b");
  // Shared, since the held-up task may outlive this test's body.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds the request at b until release is set, so a's time-out is certain to pass first.
  b->set_query_executor([release](const QueryRequest&) -> platform::Result<Bytes, std::string> {
    while (!*release) std::this_thread::sleep_for(1ms);
    return Bytes{};
  });
  link(*a, *b);
  // Long enough for the request to go out before it, however late the caller's thread runs.
  const auto timeout = static_cast<std::uint64_t>(test::kLiveRoom.count());
  // The text ends after the time, without tcp::kNotSentInTime, which shows that the request had
  // gone out before the time-out.
  EXPECT_EQ(a->send_query("b", query_request("slow", timeout)).error().message(),
            fmt::format("network error: Query timeout after {}ms", timeout));
  *release = true;
  // The late reply is dropped; the next query gets its own.
  b->set_query_executor(
      [](const QueryRequest&) -> platform::Result<Bytes, std::string> { return Bytes{7}; });
  // The held-up executor returns empty bytes, so a 7 can only be the answer to this query.
  EXPECT_EQ(a->send_query("b", query_request("next")).value().result, Bytes{7});
}

TEST_F(Cluster, SendingToUnknownPeersAndRateLimits) {
  TcpTransportConfig limited;
  // At 0.001 tokens a second a spent token takes 1000 seconds to come back, so the single one is
  // not replaced during the test.
  limited.rate_limit = {.enabled = true, .refill_rate = 0.001, .capacity = 1};
  auto a = node("a", limited);
  // The limiter is asked before the peer is looked up: this send finds nobody but has used the
  // token, so the second one fails on the rate limit instead.
  EXPECT_EQ(a->transport().send("nobody", Ping{1}).error().message(),
            "network error: peer not found: nobody");
  EXPECT_EQ(a->transport().rate_limiter().available_tokens("nobody"), 0u);
  EXPECT_EQ(a->transport().send("nobody", Ping{1}).error().message(),
            "network error: rate limited: peer nobody (available tokens: 0)");
}

TEST_F(Cluster, OtherKindsReachTheIncomingQueue) {
  TcpTransportConfig reads_timeouts;
  // The kind is taken from a default message, so the test does not depend on how kinds are
  // numbered.
  reads_timeouts.incoming_kinds = {Message(TimeoutNow{}).kind()};
  auto a = node("a");
  auto b = node("b", reads_timeouts);
  link(*a, *b);
  // An empty queue is no error: receive_one returns at once with nothing in it.
  EXPECT_EQ(b->transport().receive_one().value(), std::nullopt);
  // A kind the node does not read is dropped and counted.
  ASSERT_TRUE(a->transport().send("b", RequestVote{}));
  ASSERT_TRUE(a->transport().send("b", TimeoutNow{42, "a"}));
  std::optional<std::pair<std::string, Message>> got;
  ASSERT_TRUE(eventually([&] {
    // Receiving takes the message off the queue, so it has to be kept by the poll that finds it.
    got = b->transport().receive_one().value();
    return got.has_value();
  }));
  EXPECT_EQ(got->first, "a");
  EXPECT_EQ(got->second, Message(TimeoutNow{42, "a"}));
  // The RequestVote was sent first over the same connection, so it has been read and counted by
  // the time the TimeoutNow is here.
  EXPECT_EQ(b->transport().stats().dropped_messages, 1u);
  b->shutdown();
  EXPECT_EQ(b->transport().receive_one().error().message(), "network error: transport closed");
}

// A peer that has gone is dropped from its pool; the next send dials its address again and
// fails with what the dial found, and the peer is listed as failed.
TEST_F(Cluster, ClosedConnectionsAreDropped) {
  auto a = node("a");
  auto b = node("b");
  link(*a, *b);
  ASSERT_TRUE(a->send_query("b", query_request("x")));
  EXPECT_EQ(a->transport().peer_link("b"), tcp::PeerLink::Connected);
  // Only the transport is shut down. The node object stays, so its port can still be read for the
  // expected message below.
  b->shutdown();
  // The pool goes with its last connection.
  ASSERT_TRUE(eventually([&] { return a->transport().connections().get_pool("b") == nullptr; }));
  EXPECT_EQ(a->send_query("b", query_request("x")).error().message(),
            fmt::format("network error: connection to 127.0.0.1:{} failed: Connection refused",
                        b->transport().port()));
  EXPECT_EQ(a->transport().peer_link("b"), tcp::PeerLink::Unreachable);
  EXPECT_EQ(a->membership().view().failed_nodes, std::vector<std::string>{"b"});
  // A peer that was never connected has no link state at all, which differs from Unreachable.
  EXPECT_EQ(a->transport().peer_link("nobody"), std::nullopt);
}

TEST_F(Cluster, RoundRobinOverAPeersConnections) {
  auto a = node("a");
  auto b = node("b");
  // Connecting again to the same peer adds a connection to its pool and does not replace the
  // earlier one.
  for (int i = 0; i < 3; ++i) link(*a, *b);
  auto pool = a->transport().connections().get_pool("b");
  ASSERT_NE(pool, nullptr);
  ASSERT_EQ(pool->connection_count(), 3u);
  const auto c0 = pool->get_connection();
  const auto c1 = pool->get_connection();
  const auto c2 = pool->get_connection();
  const auto c3 = pool->get_connection();
  EXPECT_NE(c0, c1);
  EXPECT_NE(c1, c2);
  EXPECT_NE(c0, c2);
  // Three connections are handed out in turn, so the fourth pick is the first connection again.
  EXPECT_EQ(c0, c3);
}

// Requests take turns over a peer's connections too, while their replies are still to come.
TEST_F(Cluster, RequestsTakeTurnsOverAPeersConnections) {
  auto a = node("a");
  auto b = node("b");
  for (int i = 0; i < 2; ++i) link(*a, *b);
  const auto pool = a->transport().connections().get_pool("b");
  ASSERT_NE(pool, nullptr);
  const auto connections = pool->open_connections();
  ASSERT_EQ(connections.size(), 2u);
  // Keeps every request waiting at b, so that no reply lowers the counts before they are compared.
  // The executor borrows this local, so all four requests must be answered before the body ends.
  std::counting_semaphore<4> answer(0);
  b->set_query_executor([&](const QueryRequest&) -> platform::Result<Bytes, std::string> {
    answer.acquire();
    return Bytes{};
  });
  std::vector<std::shared_ptr<tcp::ReplyWaiter>> waiters;
  for (int i = 0; i < 4; ++i) {
    const QueryRequest request = query_request("q");
    // The waiter is registered before its request is sent, the same order as in send_query.
    waiters.push_back(a->transport().expect_reply("b", request.request_id));
    ASSERT_TRUE(a->transport().send_request(waiters.back(), Message(request)));
  }
  // Four requests in turn over two connections leave two replies owed on each.
  for (const auto& connection : connections) EXPECT_EQ(connection->replies_owed(), 2u);
  answer.release(4);
  for (const auto& waiter : waiters) {
    EXPECT_TRUE(a->transport().wait_reply(waiter, 60s));
    a->transport().forget_reply(waiter);
  }
}

TEST_F(Cluster, ConnectChecksTheNodeAndTheAddress) {
  auto a = node("a");
  auto b = node("b");
  EXPECT_EQ(a->connect("z", "127.0.0.1", b->transport().port()).error().message(),
            fmt::format("handshake failed: expected node z at 127.0.0.1:{}, found b",
                        b->transport().port()));
  // Development mode refuses an address outside loopback, whatever might be listening there.
  EXPECT_EQ(a->connect("b", "10.1.2.3", 7000).error().kind(), tcp::TcpError::Kind::TlsRequired);

  TcpTransportConfig open;
  open.node_id = "c";
  open.security_mode = tcp::SecurityMode::Development;
  open.bind_address = "0.0.0.0";
  const auto refused = ClusterOrchestrator::start({open, 0}, nullptr, runtime_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "TLS required by security mode Development: 0.0.0.0 is not a loopback address"));
  open.bind_address = "127.0.0.1";
  // Loopback is not enough in Strict mode: no certificates are configured here, so the start is
  // refused.
  open.security_mode = tcp::SecurityMode::Strict;
  EXPECT_EQ(ClusterOrchestrator::start({open, 0}, nullptr, runtime_).error().kind(),
            tcp::TcpError::Kind::MutualTlsRequired);
}

// A peer speaking raw bytes: a frame of exactly the maximum is answered; a request one byte
// longer is read past and answered as not run, naming both sizes, before the node makes room for
// it, and the connection goes on; a frame past the maximum that begins no message closes it.
TEST_F(Cluster, FrameLimitOnTheWire) {
  // Long enough that the node's refusal fits within the limit too.
  QueryRequest query = query_request(std::string(300, 'q'));
  // The limit is the encoded size of this very query, so the query fits exactly and one more
  // character puts it over by one byte.
  const std::size_t limit = encode_message(query).value().size();
  TcpTransportConfig config;
  config.max_frame_length = limit;
  auto b = node("b", config);
  b->set_query_executor(
      [](const QueryRequest&) -> platform::Result<Bytes, std::string> { return Bytes{}; });

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), b->transport().port()});
  const std::string raw_id = "raw";
  // The handshake is a frame holding the node id: length 3, then "raw". The node answers in the
  // same form with its own id.
  std::vector<std::uint8_t> hello = {0, 0, 0, 3, 'r', 'a', 'w'};
  asio::write(socket, asio::buffer(hello));
  std::array<std::uint8_t, 5> answer{};
  asio::read(socket, asio::buffer(answer));  // 00 00 00 01 'b'
  EXPECT_EQ(answer[4], 'b');
  const auto read_reply = [&socket] {
    std::array<std::uint8_t, 4> header{};
    asio::read(socket, asio::buffer(header));
    // The low two header bytes are enough for replies below 65536 bytes; 01 2c, for example, gives
    // 256 + 44 = 300.
    std::vector<std::uint8_t> payload((header[2] << 8) | header[3]);
    asio::read(socket, asio::buffer(payload));
    return decode_message(payload).value();
  };

  asio::write(socket, asio::buffer(tcp::LengthDelimitedCodec(limit).encode(query).value()));
  const auto reply = read_reply();
  ASSERT_NE(reply.get_if<QueryResponse>(), nullptr);
  EXPECT_EQ(reply.get_if<QueryResponse>()->request_id, query.request_id);
  EXPECT_TRUE(reply.get_if<QueryResponse>()->success);

  QueryRequest longer = query;
  longer.query += 'q';
  // This side encodes with a limit one higher, since a codec with b's own limit would refuse to
  // build the frame.
  const auto frame = tcp::LengthDelimitedCodec(limit + 1).encode(longer).value();
  ASSERT_EQ(frame.size(), tcp::kFrameHeaderBytes + limit + 1);
  asio::write(socket, asio::buffer(frame));
  const auto refusal = read_reply();
  ASSERT_NE(refusal.get_if<QueryResponse>(), nullptr);
  EXPECT_EQ(refusal.get_if<QueryResponse>()->request_id, longer.request_id);
  EXPECT_EQ(refusal.get_if<QueryResponse>()->error,
            fmt::format("the query was not run on b: its request of {} bytes is more than b's "
                        "max_frame_length ({})",
                        limit + 1, limit));

  // The same length as the refused request, written by hand as a header. Only the content differs,
  // so it is the unreadable start that makes b close the connection.
  const std::uint32_t too_long = static_cast<std::uint32_t>(limit + 1);
  std::vector<std::uint8_t> no_message = {std::uint8_t(too_long >> 24),
                                          std::uint8_t(too_long >> 16), std::uint8_t(too_long >> 8),
                                          std::uint8_t(too_long)};
  no_message.resize(no_message.size() + limit + 1, 0xff);  // no kind has the index 255
  asio::write(socket, asio::buffer(no_message));
  std::error_code ec;
  std::array<std::uint8_t, 1> more{};
  // With an error_code the end of the stream is reported and not thrown; eof means that b closed
  // the connection in an orderly way.
  asio::read(socket, asio::buffer(more), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // Only the last frame counts here; the request that was one byte too long was answered and
  // closed nothing.
  EXPECT_EQ(b->transport().stats().closed_for_frames, 1u);
}

}  // namespace
}  // namespace quorvel::tensor_chain
