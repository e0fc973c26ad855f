#pragma once

// The cluster's TCP transport. A node listens on one address, connects to its peers, and
// sends each message as one frame over a connection of the target peer, after the peer's
// token-bucket check. Both ends of a connection first exchange their node ids (a frame
// header's 4 bytes, then the id); after that a connection carries frames both ways.
//
// Security modes (`TcpTransportConfig::security_mode`):
// - Strict, the default: mutual TLS 1.3 over Asio's SSL streams. Every connection, accepted or
//   dialled, carries a certificate on both ends signed by one of the configured CA
//   certificates and still valid; each certificate names its node's id in one URI subject
//   alternative name "urn:quorvel:node:<node id>" (kNodeIdUriPrefix). The node id a peer
//   announces after the TLS handshake must be the one its certificate names, and a dialled
//   node must be the one the caller asked for; otherwise the connection is closed with
//   HandshakeFailed (carrying the NodeIdMismatch text) or NodeIdVerificationRequired. Any
//   address may be bound and dialled; the dialled host name is not compared with the
//   certificate, the node id is. Certificates are read once, when the transport starts. A
//   client that offers only older protocol versions is refused as a handshake failure naming
//   the version it offered ("offered TLS 1.2"), not as a plaintext client.
// - Development: plaintext, bound to and dialling loopback addresses only, for a host that
//   asks for it by name. Nothing proves who a peer is: any process on the machine that can
//   reach the port can connect under any node id and have its statements run.
// - Permissive and Legacy are refused when the transport starts (TlsRequired,
//   MutualTlsRequired, NodeIdVerificationRequired texts naming why).
//
// One verified connection set per node id: in Strict mode a node id's pool holds connections
// made with one certificate only; a handshake that claims a node id whose pool has live
// connections made with another certificate is refused (IdentityVerificationFailed), so a
// second holder of a certificate for that node id cannot join while the first is connected.
// A QueryRequest is answered on the connection it arrived on, never on another.
//
// Threads: the transport serves its sockets on a network thread of its own (its network loop):
// accepting, handshakes, dials and their host name lookups, reading frames, answering Pings and
// flushing unsent bytes never wait there, and never wait for the runtime that runs the peers'
// statements. So a node whose every worker is busy with statements still reads its replies and
// answers its heartbeats, and a peer that hangs in a dial costs no thread. A caller waiting for
// a reply (wait_reply) or a dial (connect) lends its thread to the network loop meanwhile, so its
// answer needs no hand-over between threads.
//
// Receiving: one reader task per connection at a time reads what has arrived into the connection's
// frame buffer, which grows with the bytes received and never past the frame it holds (its
// header's declared length), and is given back after a large frame. A frame whose header
// declares more than this node's `max_frame_length` (a peer's may be larger) is never held: the
// reader keeps the first bytes of its payload, which tell what it carries, drops the rest as it
// arrives (within `read_timeout` of its first byte, as any frame), and only that message fails,
// the connection going on: a QueryRequest is answered by the transport as not run, naming both
// sizes ("the query was not run on {node}: its request of 2,097,156 bytes is more than {node}'s
// max_frame_length (1,048,576)"), which its sender never sends again; a QueryResponse fails its
// caller's wait alone (MessageTooLarge, "the answer of 2,097,186 bytes from {peer} is more than
// {node}'s max_frame_length (1,048,576); it may have run there"); any other kind is dropped and
// counted. So is a frame within the maximum that the memory budget has no room for (see Memory):
// a QueryRequest is answered as not run, naming the budget ("the query was not run on {node}: its
// memory budget has no room for the query's 5,242,900 bytes", which its sender sends again, or,
// for one longer than the whole budget, "... its request of 2,097,156 bytes is more than {node}'s
// memory_budget (1,048,576)", and for one longer than the budget holds beside its connections'
// frame buffers, "... its request of 16,775,216 bytes is more than {node}'s memory_budget
// (16,777,216) holds beside its connections' frame buffers (32,768)", which it does not), and a
// QueryResponse fails its caller's wait
// alone (MessageTooLarge, "the answer of 2,097,186 bytes from {peer} found no room in {node}'s
// memory_budget (1,048,576); it ran there"). A frame whose payload is no Message, one past the
// maximum or without room whose first bytes are none included, closes its connection; so
// does a frame (or, in Strict mode, a TLS record) that has not arrived whole within
// `read_timeout` of its first byte. Each decoded message goes: a QueryResponse to the request
// waiting for its request id from that sender (dropped when nobody waits), a QueryRequest to
// the query handler, a Ping to a Pong of its nonce on the same connection (to a question of room,
// its answer; see Thread-safe), a Pong nowhere (it is activity only, or answers a question of room
// this node asked), a kind listed in `incoming_kinds` to the incoming queue (bounded in
// messages and in bytes, except that an empty queue takes any one message; a full queue leaves
// the rest unread on the socket until it has room), and every other kind nowhere: it is dropped
// and counted (`stats()`). The handler runs on a thread of the runtime while the reading goes on,
// so one connection's requests may run at once and a long one holds up nothing that comes after
// it; one at a time may run on the network thread instead, where it was read, with a relief
// thread serving the network side should it run past IoLoop::kRelief (half a millisecond). A
// handler's error, the text of one that throws included, reaches the caller marked as the
// handler's whatever it reads ("the query failed on {node}: {what}", ReplyRoute::send): only
// the transport itself answers that a request was not run. At most `max_requests_in_flight` of one
// connection run at once, each holding its frame's bytes in its connection's share of the memory
// budget until its answer is written. Nothing a request does stops the reading of its connection: a
// request the node will not run now is answered at once with a failure saying so ("the query was
// not run on {node}: {why}"), its frame let go, and the reading goes on: past that bound, when its
// connection's share of the budget has no room for its frame, without a handler, once the
// node has begun to shut down, when its time-out is 0 (it passed as it was sent), and when it
// waited for a worker until its own time-out (`timeout_ms`, counted on this node's clock from when
// it read the request) had passed. An answer too large for a frame (its payload longer than
// `max_frame_length`), or that the codec refuses otherwise, is its query's failure, marked as the
// node's and naming both sizes ("the query failed on {node}: its answer of 2,097,152 bytes is more
// than max_frame_length (1,048,576)"), written at once in its stead; no byte of it went, so the
// connection and the other answers on it go on. So is an answer its connection has no room to keep
// (see Memory): "the query failed on {node}: its answer of 12,582,929 bytes found no room in
// {node}'s memory budget (connection_memory 4,194,304, memory_budget 16,777,216)". So every request
// is answered once: its result, its failure, or a refusal. Every answer, a refusal included, gives
// its request's place back before it is written, so a sender freed by it finds the place free.
//
// Sending: a frame is written straight to the socket; whatever the kernel does not take at
// once waits in the connection's own outgoing bytes and is sent by a task of the network loop
// as the peer reads, so no writer, sender or reader ever waits for a peer. A message the codec
// refuses (a payload longer than `max_frame_length`, text that is not UTF-8) is refused before
// any byte of it is written and fails alone: a request's send fails with the codec's error
// ("message too large: {n} bytes (max {max})") and touches no connection; a connection closes
// only for bytes that went wrong on it. Frames queue behind one another: once a connection holds
// `max_unsent_bytes` unsent (any frame goes when it holds none), the next frame waits its turn
// instead of being written. An answer, or a frame of the transport's own (a refusal, a Ping or
// Pong), waits on its connection, in order, held in its share of the memory budget, and an answer
// holds its
// request's place meanwhile, so the peer runs no more requests there than its bound while it has
// yet to read their answers; a request or other message of this node waits in the peer's queue,
// where its caller's time-out takes it out unsent. They go as the network loop sends the bytes
// before them, so a frame waits for the peer to take those bytes, which it must do at
// `min_drain_rate`: the one slowness a connection is closed for is unsent bytes that drain
// slower than `min_drain_rate` over a `write_timeout`, counted as the peer acknowledges them
// (see write_timeout below), or, once the kernel holds all of them, that do not move for an idle
// time-out (see Liveness); such a connection is closed and counted, and every caller of
// a request that went out on it told "... closed before the reply; it may have run there". A
// reader never waits for a frame's turn: it reads on.
//
// Memory: frame buffers past their first 16 KiB, unsent bytes (frames waiting their turn among
// them), the incoming queue and the frames of running requests of all connections together are
// held within `memory_budget`, and what one connection holds of it (all but the incoming queue) in
// its share, `connection_memory` (a quarter of the budget unless set): up to its share a
// connection takes whatever room the budget has, and past it only room that leaves a share of the
// budget free (either by the frame that took it there at most). So whatever peers that hold more
// than their share do, reading or not, a share stays free for the others' requests, while a peer
// alone may use what nobody else needs. What finds no room fails alone, naming the budget (see
// Receiving), and the connection goes on: a frame that needs more than its buffer's first 16 KiB
// is read past unless its head finds room (an answer to a request of this node's needs no share,
// since this node asked for it) and the budget has room for it as it arrives; a request to run is
// answered as not run, which its sender sends again once this node says it has room (see
// Thread-safe); an answer of a request that ran goes as its query's failure; a request of this
// node's waits in the peer's queue while the connection holds its share unsent. A request's frame,
// its head included, is admitted whole, as its head arrives (or as it is read, when its buffer's
// first 16 KiB hold it), and in its turn: the requests refused for want of memory wait in one line
// for the whole node, in the order they first asked (their refusal, or their sender's question of
// room), each while its sender is live: one not heard from (refused again, or asked for) within a
// lapse, a second or `heartbeat_timeout` when shorter, has left the line, and joins it at the back
// when heard from again; a peer has at most 64 requests in line. The oldest live waiter has room
// set aside as room frees (its frame, and a share beside it when its connection is past its
// share): every other request frame takes only what is left beyond that, so a later, smaller
// request never takes the room a larger one waits for, and the largest that the budget can hold
// runs once those before it have. A request larger than the budget holds beside what it always
// holds, the first 16 KiB of each connection's frame buffer, can never run: it is refused for
// good at once, naming that bound (see Receiving), and never waits in line. A question of room is
// judged the same way, on the same bytes, and room said is held for that request: admitted to its
// connection's share as its body would be, so nothing else takes it first, until its body comes
// (a frame of its bytes, or up to 8 fewer, from that peer on any of its connections, which is
// admitted in that room), until its sender withdraws the question, until the connection closes,
// or for a lapse at most, after which it goes back and the request, heard from again, joins the
// line at the back. A connection holds room said for one question at a time, and none for any
// other request while the oldest live waiter asked there: its other questions are answered "none
// yet" and wait in line. So a node that says it has room never refuses that body for memory, and
// a peer that asks and never sends holds room on one connection for a lapse at a time, never
// ahead of a waiter it was behind (RoomTurns in internal/deadline_socket.hpp states the rules,
// which a simulation checks). An answer takes
// the room its request held: it asks the share only for what it needs beyond the request's bytes,
// judged by what the connection holds besides its request, so that only what other connections
// hold can refuse it, and on a node that holds nothing else every request it ran whose answer
// fits within the budget is answered. Settings that cannot work refuse to start the node
// (InvalidConfig, see start): a budget without room for a connection's frame buffer and a short
// statement beside it (a query of 512 bytes, or its answer of as many, at their longest on the
// wire), and a share of 0 or past the budget. A connection that has no room
// waits, as TCP does, for its peer to take bytes, and a peer that takes none is closed by the
// slowness rule alone (see Sending), never another. The transport's own small frames (refusals,
// Pings, Pongs, an answer no larger than the failure that would go in its stead) are kept whatever
// the share: a peer that sends while it reads none of what it is answered, leaving a frame more
// unsent than admitted frames can, is closed for memory and counted, which no single message does.
// A message bound for the incoming queue waits on its socket while the queue is full. So what peers
// can make a node hold is bounded whatever their number.
//
// Connections: the listener defers accepts (Linux's TCP_DEFER_ACCEPT, set to `handshake_timeout`
// in whole seconds): the kernel hands a connection over once its first bytes have arrived, or
// silent after at least that time, and both modes' clients speak first. An accepted connection
// first takes one of `max_pending_handshakes` places for connections in their handshake (TLS and
// node ids), which must be done within `handshake_timeout` of the accept. When those places are
// full, a newcomer displaces one that has had its `handshake_grace` since its accept (one handed
// over silent has had it already): the oldest that has sent nothing, else the oldest; when every
// place is within its grace the newcomer is refused. So a flood of silent or stalled connections
// can neither keep a peer out for long nor cut a peer's handshake short before it has had a fair
// moment. A finished handshake takes one of
// `max_connections` places, and so does every socket of a dial in progress: from the start of
// the dial (its host name lookup among it), each attempt's at one of the name's addresses. The
// dials in progress hold at most half of the places together (at least one), so a peer's dial in
// always finds one that no dial of this node took, whatever addresses those dials wait at; and
// they take their half in turns. A dial that finds it taken waits in line for a place, within its
// deadline; the next to come free goes to the dial first in line. Where that place is the node's
// last (its connections hold all the others, so that the dial that has it may take it for good): a
// dial to a peer the node has no connection to before one for one more connection to a peer it
// has; then the one that has had the fewest turns; then a dial that began an attempt delay (250
// ms) or more after the dials before it goes before them; and among dials that began within an
// attempt delay of one another, the one that asked first. So of two dials to the same kind of peer
// that ask together for the node's last place, the earlier has it, and the later fails with
// PoolExhausted once the earlier one's connection has taken it. Beside a place that stays free,
// where nobody is failed for the cap whoever connects, the fewest turns and then the newest go
// first, so that a dial that has just begun goes before any number of dials that may wait at dead
// addresses. A dial races attempts beside its first only in places that are free while no dial
// waits, and gives those up at once to a dial that waits; it gives up its last place once it has
// had it for a turn (two attempt delays, 500 ms, or until its latest attempt has had its own; one
// attempt delay where the place is the node's last and the dial first in line has had no turn),
// whether or not the node has a place free, by what holds it. An attempt that has not finished its
// handshake and has had no answer to its connect (a silent address) goes to the dial first in line
// if that has had no more turns. A host name lookup, or an attempt that took the connect and has
// not finished its handshake within its 250 ms (a mute address, or a peer slow to speak), goes only
// to a dial that has had fewer turns, and where the place is the node's last, to one to a peer the
// node has no connection to (by the dial that has held its place longest of those that could give
// way so); an attempt that finished its handshake has won and is never given up. To a dial it went
// before in line (one that began an attempt delay or more before it and waited) a dial gives way
// so only after a whole turn. What is given up within its attempt delay starts again first on the
// dial's next turn, and an address that had its delay goes after the dial's others. So dials at
// dead addresses, silent or mute, hold a place a turn at a time while others wait: beside a place
// that stays free a dial that has just begun has a place within a turn or so, at any
// `max_connections`, and where its place would be the node's last, within an attempt delay for
// each dial that began together with it before it; a dial whose lookup is slow or whose peer is
// slow to speak keeps its place against dials that have had as many turns, for a turn against
// dials it went before in line, and, where the node's places are short, against a dial for one more
// connection to a peer the node reaches. Where a dial whose peer is slow to speak and a later dial
// to a peer the node has no connection to contend for the node's last place, the later dial goes
// once the first one's turn is over: a peer slow to speak cannot be told from a mute address,
// which must not keep a live peer out. A dial that gave its place up waits for its next turn
// within its deadline, whatever connections take places meanwhile, and has it as a
// connection closes or a dial ends. Past the cap an accepted connection is refused, and a dial that
// has had no place fails with PoolExhausted at once when verified connections hold every place;
// while dials hold some, it waits for one of theirs within its deadline. One node id holds at most
// `max_connections_per_peer` connections (its pool), counting those a send may take (one that
// either end is closing or leaving counts no more), so one peer cannot take every place; more are
// refused with PoolExhausted (a connect to a peer whose pool is full dials nothing and is reached
// through the pool's connections).
//
// Liveness: the end that dialled a peer keeps one connection to it open, the first it dialled
// (when that closes, the next dialled one still open takes its place). After
// `heartbeat_interval` with nothing received on it, a Ping (a fresh nonce) goes out on it; the
// other end answers with a Pong of that nonce on the same connection (neither reaches the
// incoming queue), and when nothing at all arrives within `heartbeat_timeout` of the Ping the
// connection is closed as dead and counted. Both ends read and answer on their network loops, so
// a peer busy with statements is not taken for dead. A connection the peer dialled reaches it as
// well: it takes the kept one's place when this end has none open. Other connections close once
// they have had nothing in flight (no partial frame, no unsent bytes, none moving among the bytes
// the kernel's send buffer holds unsent for a full window of the peer, no request of its peer
// running, no reply awaited from its peer): dialled ones after `idle_timeout`, accepted ones after
// `accepted_idle_timeout`. Such a connection is left as shutdown leaves every connection: the
// leaving Ping, after which the peer's requests read there are answered as not run ("the
// connection it came on is being closed as idle"), which their sender sends again on another
// connection, and the close once the peer's Pong has come and every answer is with the kernel,
// or after the drain's wait (`drain_timeout`). A request of this node's written on the
// connection as its idle close begins keeps it open: the close is given up, and the connection is
// left once it has been idle again, so its reply is never cut. Bytes that stay put in the kernel's
// send buffer for that long close the connection as one whose peer does not read. A peer dialled
// with `connect` is remembered: a send that finds no connection to it dials it again, and while it
// has none it is dialled again once per heartbeat interval. Its link (peer_link) is Connected,
// Redialling or Unreachable.
//
// A dial (host name lookup, TCP connect, TLS handshake, node-id exchange) is a task on the
// network loop and ends within one `handshake_timeout` whatever the other side or the resolver
// does, with Timeout when that passes; shutdown ends it at once. Host names are looked up on the
// network loop itself, each lookup waiting on its own sockets, so a slow name holds up only its
// own dials; literal addresses need none, and "localhost" and the names below it, in any letter
// case, are loopback (127.0.0.1 and ::1) in both modes without a lookup. The dial tries every
// address of the name, the families alternating from the resolver's first: the attempt at the
// next address starts 250 ms after the last one began (at once when one fails) while the
// earlier ones go on, so an address that never answers costs it 250 ms. An attempt is the TCP
// connect, the TLS handshake and the node-id exchange; the first to finish them wins and the
// others are closed, so an address where another node or nothing that speaks answers loses to a
// later one where the peer does. A dial given no place to race in (see Connections above) tries
// the next address in the place of its attempt due first (the oldest, once it has had its 250 ms
// without finishing them), whether its address never answered the connect or took it and said
// nothing since, and gives that attempt up (its socket closed, mid-handshake or not, before its
// place goes on): every address of a name is tried within the deadline, whatever places other
// dials hold. An address passed over so after it took the connect is tried again after the
// others, each time with twice the delay it had, so a peer slower to finish its handshake than
// 250 ms is still reached.
//
// Thread-safe: any number of threads may send at once. A send hands its frame to a free
// connection that takes a frame now, or queues it on the peer's pool (refused at once when the
// queue is full), and queued frames are handed on by whichever send next holds the connection, or
// by the network loop once a connection has made room for them. A request goes only
// to a connection owing fewer replies than `max_requests_in_flight` and than the peer has shown
// it runs at once there (its refusal for its own bound says how many); else it waits in the queue
// for a reply or a new connection to make room (and is never sent once its caller has given up).
// A request the peer's transport refused for want of room (its bound or its memory budget) was not
// run: while its caller waits, wait_reply sends it again, at once for the bound (it then waits for
// room), and for memory once the peer says it has room for it, so its caller hears its answer or
// its own time-out, never that refusal. For memory the request's bytes do not go again on the
// chance: the sender asks the peer, on the connection the refusal came on, whether that
// connection's share of its budget has room for them now, with a question of room, and asks again
// after a pause (doubled each time, from 1 ms to 64 ms) while the peer says it has none; the
// request goes once it says it has. Should the peer refuse for memory a body it said it had room
// for, its word is not taken at once again: the sender waits before it asks again, 64 ms the first
// time and twice as long at each such refusal, up to 2 s, so a peer that says it has room and
// refuses is sent a few bodies in a wait (7 in 3 s at most), not one each round trip. A question
// of room is a Ping whose nonce holds, from its top bit down, the mark 0b10 (2 bits; heartbeats
// count up from 1 and never reach the top bits), a serial (30 bits, counted on each connection,
// which the answer names) and the bytes of the refused request's payload (32 bits, as its refusal
// names them); its answer is the Pong of the same serial and bytes marked 0b11 when the share has
// room now for their frame in its turn, which is then held for the body (see Memory), and 0b01
// when it has not. A caller that gives up while its request waits for room says so: a question of
// 0 bytes with the serial of its last question withdraws it, and the peer's line and any room it
// said for it go to others at once (the peer answers it as having none, an answer nobody waits
// for). No request has 0 bytes; a peer that knows no withdrawal takes it for a question of room
// for a frame of no payload, which holds nothing worth holding.
// A peer that knows no such question answers it as any Ping, with the question itself, which says
// nothing of its room: its requests go again after the pause, and so do those whose question finds
// no answer within a heartbeat time-out. No frame kind is new, and a node that never asks reads
// nothing new. Only a refusal that names the peer the request went to, in the words its transport
// writes them, is sent again, and only while its caller's time-out has not passed. Whatever this
// node does for a request after its send ends by its caller's time-out (the request's
// `timeout_ms`, from its send; 0 has passed at once, so such a request never goes): a dial of the
// peer that the send or a send again waits for, its handshake among it, is left to go on without
// the caller, who hears its time-out. A caller whose time-out passed before its request went out
// (a time-out of 0, a dial or a queue it waited for, a refusal it was to go again after) hears a
// Timeout that says the request was not run ("...; not run: the request was not sent in time",
// kNotSentInTime); any other Timeout leaves the outcome unknown. A send never
// takes a connection that is closing or whose peer said it shuts down, and takes another connection
// of the pool only for a frame none of whose bytes the kernel took; a frame the peer may have read
// is never sent twice. A caller waiting for the reply to a request (send_request) is failed at once
// when the connection the request went out on closes ("connection to {peer} closed before the
// reply; it may have run there"), or, while the request still waits in the pool's queue, when the
// pool loses its last connection ("... closed before the request was sent"; for a peer this node
// dialled, once a dial again has failed too, the queue going on the new connection otherwise);
// other queued messages are then dropped and counted. The first of these leaves the outcome
// unknown: the peer may have run the request, or runs it when it reads it, so a caller that sends a
// write again may apply it twice. What a caller may send again safely: a request failed "... closed
// before the request was sent", one that timed out "...; not run: the request was not sent in
// time", one whose send failed with no byte taken (peer not found, rate limited, backpressure,
// shutting down), and a reply whose error reads "the query was not run on {node}: ...", which the
// peer never started; so may one failed "not run: {node} is shutting down", refused once every
// connection to a peer this node dialled is one on which the peer said it leaves it and a dial of
// its address fails (a peer restarted there is dialled and takes it). The leaving Ping of a peer
// that shuts down is the one of a peer that closes a connection as idle, so a peer this node
// cannot dial, whose connections here are all being left, is only "peer not found": it may have
// closed its last one as idle. A refusal because the connection a request went on was being left is
// sent again at once, as one for want of room is. A caller that gave up waiting (Timeout) takes its
// request out of the pool's queue when it is still there, so it is never sent and holds no place in
// the queue; one already sent may still run there. When every connection of a peer this node
// dialled owes its bound of replies to callers that all gave up, and the peer has answered nothing
// there for `heartbeat_timeout` since the last request went out, a request that finds no room has
// one more connection dialled, and the queue goes there as it joins; no connection is closed for
// it, so a caller still waiting on one keeps it, and a peer that dialled this node keeps its own
// connections (its requests then wait there for room). A pool
// with no connection and nothing queued is removed, so what a node holds for peers is bounded
// whatever the number of node ids that ever connected. On a TLS connection reading and writing
// take turns on the one TLS session, for a moment each, since
// neither waits for the peer. The runtime runs the peers' statements; it must outlive the
// transport's shutdown (which the destructor runs when nobody did). The network loop goes with
// the transport and the last of its connections.
//
// Time: the rate limiter reads the clock of the configured environment, which must outlive the
// transport. The deadlines that end a wait (the read, handshake, write and idle time-outs, a
// reply's time-out) are kept by the operating system's steady clock, since only the kernel can
// wake a sleeping thread or an idle socket when one passes. Each is its time-out from an instant
// (platform::deadline_after), at the clock's last instant when the sum would pass it: a time-out
// of any length, a caller's 2^64 - 1 ms ("no limit") among them, waits that long.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env/env.hpp"
#include "platform/error.hpp"
#include "tensor_chain/chain_error.hpp"
#include "tensor_chain/messages.hpp"
#include "tensor_chain/tcp/framing.hpp"
#include "tensor_chain/tcp/rate_limiter.hpp"
#include "tensor_chain/tcp/tcp_error.hpp"

namespace quorvel::platform {
class AsyncRuntime;
}

namespace quorvel::tensor_chain::tcp {

namespace internal {
class IoLoop;
struct RequestPlace;
enum class RoomAnswer : std::uint8_t;
struct RoomAsked;
}  // namespace internal

// The form in which a certificate names its node: one URI subject alternative name made of
// this prefix and the node id ("urn:quorvel:node:node-a").
inline constexpr std::string_view kNodeIdUriPrefix = "urn:quorvel:node:";

// How a peer that this node dialled with `connect` is reached: Connected while a dialled
// connection to it is open, Redialling from the moment that closes until a dial ends,
// Unreachable once a dial has failed (until one succeeds).
enum class PeerLink : std::uint8_t { Connected, Redialling, Unreachable };

// PEM data for a TLS setting: the text itself, or the path of a file that holds it.
struct Pem {
  static Pem text(std::string pem) { return {false, std::move(pem)}; }
  static Pem file(std::string path) { return {true, std::move(path)}; }
  bool empty() const { return value.empty(); }

  bool is_file = false;
  std::string value;
};

// Strict mode's certificates. Nothing secret has a default.
struct TlsConfig {
  // The CA certificate(s) a peer's certificate must be signed by (one PEM block or several).
  Pem ca_certificates;
  // This node's certificate, first, then any intermediate certificates.
  Pem certificate_chain;
  // This node's private key (unencrypted PEM).
  Pem private_key;
};

struct TcpTransportConfig {
  // From 1 to 256 bytes: peers refuse a handshake naming none or a longer one.
  std::string node_id;
  // Strict: any address. Development: a loopback address, or a loopback name (bound at
  // 127.0.0.1).
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  SecurityMode security_mode = SecurityMode::Strict;
  TlsConfig tls;  // read in Strict mode only
  // At least the longest answer the transport writes itself (a query's refusal or failure naming
  // node_id, with its numbers at their largest: a few hundred bytes), which must never be refused.
  std::size_t max_frame_length = 16 * 1024 * 1024;
  std::size_t outgoing_queue_capacity = 1024;  // messages, per peer
  // The incoming queue that receive_one reads: which message kinds (indexes, Message::kind)
  // go there, and its bounds. No other kind is kept. QueryRequest, QueryResponse, Ping and
  // Pong are handled by the transport and never reach it.
  std::set<std::size_t> incoming_kinds;
  std::size_t incoming_queue_capacity = 4096;           // messages
  std::size_t incoming_queue_bytes = 64 * 1024 * 1024;  // payload bytes
  // Verified connections at once, accepted and dialled, counting the sockets of dials in
  // progress; those dials hold at most half of the places (at least one), in turns (see
  // Connections above). At least 1.
  std::size_t max_connections = 256;
  // Verified connections of one node id at once (the size of its pool). At least 1.
  std::size_t max_connections_per_peer = 8;
  // Accepted connections still in their handshake at once; a newcomer past this displaces one
  // past its handshake_grace (see Connections above).
  std::size_t max_pending_handshakes = 64;
  // A frame must arrive whole within this time of its first byte. This and every time-out below
  // but drain_timeout and handshake_grace: at least 1ms (0 would fail all it bounds, or spin the
  // watch it paces).
  std::chrono::milliseconds read_timeout{30'000};
  // A dial, or an accepted connection's handshake, must be done within this time: TCP connect,
  // TLS handshake and the node-id exchange together.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Unsent bytes of a connection must drain at `min_drain_rate` over each such time (at least
  // one byte when the rate is 0), or the connection is closed: the only slowness of a peer that
  // closes one. Drained is what the peer's kernel acknowledged, counted as it does, whatever the
  // size of the send buffer; what it took beyond the rate counts toward the next window, up to a
  // quarter of a window's bytes (and it starts with that), so that the steps in which a kernel
  // acknowledges never close a peer that reads at the rate. One that takes less than three
  // quarters of it (nothing among it) is closed at the end of its first window, one nearer the
  // rate once it has fallen a quarter of a window's bytes behind.
  std::chrono::milliseconds write_timeout{10'000};
  std::size_t min_drain_rate = 64 * 1024;  // bytes per second
  // Bytes a connection holds unsent before its next frame waits its turn (never a reason to
  // close it): a frame is written while fewer are unsent, or none, so a connection holds at most
  // this plus one frame beyond the frames that wait (see Sending above).
  std::size_t max_unsent_bytes = 16 * 1024 * 1024;
  // Frame buffers (past their first 16 KiB), unsent bytes (frames waiting their turn among
  // them), the frames of the peers' requests that run and the incoming queue of all connections
  // together. At least a connection's frame buffer (16 KiB) and a short statement beside it (a
  // query of 512 bytes, or its answer of as many).
  std::size_t memory_budget = 256 * 1024 * 1024;
  // One connection's share of memory_budget, of what it holds besides the incoming queue: past
  // it, a connection takes something new (a frame to read, an answer to keep, a request to run)
  // only with room that leaves this much of the budget free for the others (see Memory above).
  // From 1 to memory_budget; unset: a quarter of memory_budget.
  std::optional<std::size_t> connection_memory;
  // A dialled connection other than the kept one (see heartbeat_interval) with nothing in
  // flight for this long is closed.
  std::chrono::milliseconds idle_timeout{600'000};
  RateLimitConfig rate_limit;
  // The environment whose clocks the transport reads; Env::posix() when null.
  platform::Env* env = nullptr;
  // How long an accepted handshake keeps its place before a newcomer may displace it; unset:
  // handshake_timeout / 10.
  std::optional<std::chrono::milliseconds> handshake_grace;
  // The end that dialled a peer keeps its first connection to it open (the kept one): after
  // this long with nothing received on it a Ping goes out on it, and when nothing at all
  // arrives within `heartbeat_timeout` after that the connection is closed as dead. A peer
  // dialled with `connect` that has no connection is dialled again once per interval.
  std::chrono::milliseconds heartbeat_interval{30'000};
  std::chrono::milliseconds heartbeat_timeout{10'000};
  // A connection this node leaves (each one as it shuts down, an idle one alone) closes at the
  // latest this long after its leaving Ping, or `heartbeat_timeout` after it when that is
  // shorter: by then a peer that has not answered counts as gone, and what the connection still
  // holds (the answers of the peer's requests running there, bytes the peer has not taken) is
  // dropped. Shutdown waits for its connections that long at most.
  std::chrono::milliseconds drain_timeout{1'000};
  // An accepted connection with nothing in flight for this long is closed. Meant for dialers
  // that died: keep it longer than the peers' heartbeat interval.
  std::chrono::milliseconds accepted_idle_timeout{1'800'000};
  // A peer's requests running at once on one connection; past it, or when the connection's share
  // of the memory budget has no room for a request's frame, a request is
  // answered at once as not run ("the query was not run on {node}: ..."), and the connection goes
  // on being read. Also this node's requests on
  // one connection whose replies are still to come (more wait in the pool's queue for a reply),
  // or the peer's bound when that is smaller: the peer refuses none of them for it once it has
  // said how many it takes, and those it refused go again. 0 counts as 1.
  std::size_t max_requests_in_flight = 16;
};

// Counters of one transport, read one after the other (not one consistent snapshot).
struct TransportStats {
  std::size_t open_connections = 0;       // verified, dials and handshakes in progress
  std::size_t pending_handshakes = 0;     // accepted connections in their handshake
  std::size_t frame_buffer_bytes = 0;     // held by the connections' frame buffers
  std::size_t unsent_bytes = 0;           // waiting for their peers to read them, or their turn
  std::size_t budget_bytes = 0;           // held within the memory budget
  std::size_t incoming_messages = 0;      // waiting in the incoming queue
  std::size_t incoming_bytes = 0;         // their payload bytes
  std::uint64_t dropped_messages = 0;     // unread kinds, stray replies, others past the maximum
  std::uint64_t refused_connections = 0;  // handshakes refused or displaced, connections over a cap
  std::uint64_t closed_for_frames = 0;    // frames of no message (past the maximum too), or late
  std::uint64_t closed_for_writes = 0;    // unsent bytes that drained too slowly
  std::uint64_t closed_for_memory = 0;    // peers that sent while reading none of their answers
  std::uint64_t closed_idle = 0;          // nothing in flight for the idle time-out
  // Queued messages other than requests, dropped when their pool lost its last connection.
  std::uint64_t dropped_queued = 0;
  // Kept connections silent after a heartbeat's Ping.
  std::uint64_t closed_dead = 0;
  // Requests of this node sent again because their peer had no room for them (a place among the
  // connection's requests, or memory): one for each such refusal read while its caller still
  // waited, counted as the request begins to wait for its turn to go again.
  std::uint64_t sent_again = 0;
  // Questions of room (small frames) this node asked its peers for its requests they had no
  // memory for, before each went again.
  std::uint64_t room_asked = 0;
};

// The sending side of a node, used through shared references.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `message` to the node `target`; NetworkError with the transport's text on failure.
  virtual Result<void> send(const std::string& target, const Message& message) = 0;
};

class Connection;
class TcpTransport;
class ReplyWaiter;

// A message waiting in a pool's queue, and for a request the caller waiting for its reply.
struct QueuedMessage {
  Message message;
  std::shared_ptr<ReplyWaiter> waiter;
};

// The connections to one peer, and the bounded queue of messages waiting for one of them. In
// Strict mode every connection of a pool was made with the same certificate.
class ConnectionPool {
 public:
  // At most `max_connections` connections at once.
  ConnectionPool(std::string peer, std::size_t queue_capacity,
                 std::size_t max_connections = SIZE_MAX);

  const std::string& peer() const { return peer_; }
  // A connection that a send may take (neither closing nor left by its peer), in round-robin
  // order; nothing when there is none.
  std::shared_ptr<Connection> get_connection();
  // All the connections that are not closing.
  std::vector<std::shared_ptr<Connection>> open_connections() const;
  // As get_connection, one with room for a request of this node (see Connection::has_room)
  // under `bound` that takes a frame now (Connection::takes_frames); nothing when there is none.
  std::shared_ptr<Connection> get_connection_with_room(std::size_t bound);
  // As get_connection, one that takes a frame now; nothing when there is none.
  std::shared_ptr<Connection> get_connection_taking_frames();
  // Queues without waiting: Backpressure when full, ConnectionClosed once the pool is closed.
  // `waiter` waits for the reply to `message` (a request), and is failed if it is never sent.
  platform::Result<void, TcpError> queue_message(Message message,
                                                 std::shared_ptr<ReplyWaiter> waiter = nullptr);
  std::optional<Message> pop_message();
  std::optional<QueuedMessage> pop_queued();
  // Takes out the queued request whose caller is `waiter`; whether it was queued.
  bool withdraw(const ReplyWaiter& waiter);
  // Puts back at the front a message popped and not sent, whatever the bound.
  void requeue_front(QueuedMessage message);
  // Empties the queue.
  std::vector<QueuedMessage> take_queued();
  std::size_t queued() const;
  // The connections listed, closing ones among them (a closing one stays until its reader ends).
  std::size_t connection_count() const;
  // The connections that count among the peer's `max_connections`: open ones that neither end
  // is leaving.
  std::size_t usable_count() const;
  // Whether the pool has open connections and the peer has said on each that it leaves it.
  bool leaving() const;

  // Adds `connection`, made with the certificate whose fingerprint is `fingerprint` (empty
  // without TLS). IdentityVerificationFailed when the pool's usable connections were made with
  // another certificate; PoolExhausted when it is full. Connections that are closing or being
  // left count for neither: a peer restarted at the same address, with a new certificate too,
  // is taken while its old connections drain.
  platform::Result<void, TcpError> add_connection(std::shared_ptr<Connection> connection,
                                                  const std::string& fingerprint);
  // The same checks as add_connection, adding nothing.
  platform::Result<void, TcpError> admits(const std::string& fingerprint) const;
  void remove_connection(const Connection* connection);
  void close();

 private:
  // The first connection from the round-robin position that a send may take and `takes`.
  template <typename Takes>
  std::shared_ptr<Connection> pick(const Takes& takes);
  // admits, for a caller that holds connections_mutex_.
  platform::Result<void, TcpError> admits_locked(const std::string& fingerprint) const;
  std::size_t usable_count_locked() const;

  std::string peer_;
  std::size_t queue_capacity_;
  std::size_t max_connections_;
  mutable std::mutex queue_mutex_;
  std::deque<QueuedMessage> queue_;
  bool closed_ = false;  // guarded by queue_mutex_
  mutable std::shared_mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::string fingerprint_;  // guarded by connections_mutex_
  std::atomic<std::uint64_t> next_{0};
};

class ConnectionManager {
 public:
  std::shared_ptr<ConnectionPool> get_pool(const std::string& peer) const;
  // Adds `connection` to the pool of its peer, made with these bounds when there is none, as
  // ConnectionPool::add_connection does; a pool made for it and refused is not kept.
  platform::Result<void, TcpError> add_connection(const std::shared_ptr<Connection>& connection,
                                                  std::size_t queue_capacity,
                                                  std::size_t max_connections);
  // Removes `pool` when it holds no connection and nothing queued (checked under the lock that
  // add_connection takes, so a connection being added is never lost with it).
  void remove_if_unused(const ConnectionPool& pool);
  std::vector<std::shared_ptr<ConnectionPool>> pools() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<ConnectionPool>, std::less<>> pools_;
};

// Where the answer to one incoming request goes: the connection the request arrived on.
class ReplyRoute {
 public:
  ReplyRoute() = default;
  ReplyRoute(std::weak_ptr<TcpTransport> transport, std::weak_ptr<Connection> connection,
             std::shared_ptr<internal::RequestPlace> place = nullptr)
      : transport_(std::move(transport)),
        connection_(std::move(connection)),
        answered_(std::make_shared<std::atomic<bool>>(false)),
        place_(std::move(place)) {}

  // Writes `message` on that connection, waiting for another writer of it to finish (never for
  // the peer: behind more than max_unsent_bytes unsent it waits its turn there, holding the
  // request's place, and goes as the peer reads); ConnectionClosed once the connection or the
  // transport has gone. An answer the
  // codec refuses (its payload longer than max_frame_length, or text that is not UTF-8) is
  // answered instead with its query's failure saying so ("the query failed on {node}: its answer
  // of 2,097,152 bytes is more than max_frame_length (1,048,576)"), and the codec's error is
  // returned; no byte of it was written, so the connection and its other answers go on.
  platform::Result<void, TcpError> send(const Message& message) const;
  // Whether this route, or a copy of it, has sent an answer or tried to.
  bool answered() const { return answered_ && answered_->load(); }

 private:
  std::weak_ptr<TcpTransport> transport_;
  std::weak_ptr<Connection> connection_;
  std::shared_ptr<std::atomic<bool>> answered_;
  // The request's place among its connection's requests in flight, given back as it is answered.
  std::shared_ptr<internal::RequestPlace> place_;
};

class TcpTransport : public Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  // Runs on a thread of the runtime, or on the transport's network thread, while the connection
  // the request arrived on goes on being read; requests of one connection may run at once
  // (max_requests_in_flight). What it throws is answered as the request's failure.
  using QueryHandler =
      std::function<void(const std::string& sender, QueryRequest request, ReplyRoute reply)>;

  // Checks the settings, binds and starts listening on `runtime`. Each setting that cannot work
  // (a memory_budget less than a connection's frame buffer (16 KiB) and a short statement
  // beside it, a connection_memory of 0 or more than memory_budget, a node_id empty or longer
  // than 256 bytes, a max_frame_length short of the longest answer the transport writes itself,
  // a max_connections or max_connections_per_peer of 0, a read, handshake, write, heartbeat or
  // idle time-out or heartbeat interval of 0 or less, an enabled rate limit of capacity 0 or a
  // refill rate not above 0): InvalidConfig naming the setting, its bound and why ("invalid
  // configuration: connection_memory (134,217,728) is more than memory_budget (67,108,864): ...",
  // "invalid configuration: max_connections is 0: ..."). Permissive and Legacy: MutualTlsRequired /
  // TlsRequired naming why they are refused. Strict: the TLS settings' errors (see TlsConfig).
  // Development: TlsRequired for an address that is not loopback. ConnectionFailed when the
  // address cannot be bound.
  static platform::Result<std::shared_ptr<TcpTransport>, TcpError> start(
      TcpTransportConfig config, platform::AsyncRuntime& runtime);
  ~TcpTransport() override;

  const std::string& node_id() const { return config_.node_id; }
  const TcpTransportConfig& config() const { return config_; }
  std::uint16_t port() const { return port_; }
  const LengthDelimitedCodec& codec() const { return codec_; }
  PeerRateLimiter& rate_limiter() { return rate_limiter_; }
  ConnectionManager& connections() { return connections_; }

  // Opens one more connection to `peer` at host:port and checks that the node there is
  // `peer`, by its certificate in Strict mode; when the peer's connections (its own dials
  // among them) fill its pool already, dials nothing and reaches it through them. Blocks the
  // caller up to `handshake_timeout` in all, resolving the host name and trying each of its
  // addresses included, lending it to the network loop. TlsRequired for a host that is not
  // loopback in Development mode; PoolExhausted past the connection cap; Timeout when the dial
  // does not end in time and no address refused the peer's identity or TLS; ShuttingDown at once
  // when the transport shuts down meanwhile; otherwise the most telling failure of its addresses,
  // an address's TlsError, HandshakeFailed or IdentityVerificationFailed over ConnectionFailed
  // (a connect that failed), naming, when the name has several, the address it came from and
  // how many were tried. Once it succeeds the transport remembers the address (the latest one
  // per peer) for as long as it runs and keeps a connection to the peer open (see
  // heartbeat_interval).
  platform::Result<void, TcpError> connect(const std::string& peer, const std::string& host,
                                           std::uint16_t port);

  // A send to a peer whose pool has no connection dials the peer's remembered address first,
  // within one `handshake_timeout` (senders to one peer share one dial), and fails with that
  // dial's error when it fails; when the connection the dial made is being left or gone already
  // (closed as idle before the send came to it), a request (send_request) waits in the pool's
  // queue for the next one, or dials again, within its caller's time-out.
  Result<void> send(const std::string& target, const Message& message) override;

  // A reply slot for the QueryResponse with `request_id` from `sender`.
  using ReplyWaiter = tcp::ReplyWaiter;
  // Sends `request` (a QueryRequest) to the sender of `waiter`, as send does, and ties the
  // waiter to the connection the request goes out on (see wait_reply). NetworkError "connection
  // to {peer} closed before the reply; ..." when the write failed after the kernel took some of
  // it; "not run: {peer} is shutting down" when the peer has said so on each of its connections;
  // the codec's error ("message too large: {n} bytes (max {max})") for a request that cannot be
  // framed, here or, when it waited in the pool's queue, from wait_reply. A dial it waits for
  // ends for the caller by the request's `timeout_ms` (from now, saturating at the clock's last
  // instant; 0 has passed at once, and nothing is sent): the waiter is then settled with the
  // caller's Timeout saying that the request was not run (TcpError::timeout_before_sent), which
  // wait_reply returns.
  Result<void> send_request(const std::shared_ptr<ReplyWaiter>& waiter, Message request);
  // The link to a peer dialled with `connect` (Connected while any connection to it is open,
  // whichever end dialled it); nothing for any other peer.
  std::optional<PeerLink> peer_link(const std::string& peer) const;
  // Told each change of a dialled peer's link, in the order of the changes, on the thread that
  // made it (a sender, or a task of the network loop). It must not call the transport, nor wait.
  using LinkObserver = std::function<void(const std::string& peer, PeerLink link)>;
  void set_link_observer(LinkObserver observer);

  // The next queued incoming (sender, message) without waiting; nothing when the queue is
  // empty; NetworkError "transport closed" once the transport has shut down and the queue is
  // drained.
  Result<std::optional<std::pair<std::string, Message>>> receive_one();

  // Takes every incoming QueryRequest, beside the reading of its connection. Without a handler
  // requests are answered as not run ("the query was not run on {node}: it takes no queries").
  void set_query_handler(QueryHandler handler);

  std::shared_ptr<ReplyWaiter> expect_reply(const std::string& sender, std::uint64_t request_id);
  // Waits until the reply arrives or `timeout` has passed (or the request's own `timeout_ms` since
  // its send, when that comes first; a time-out longer than the clock counts never passes):
  // Timeout once it has passed, saying that the request was not run when it had not gone out (a
  // request still queued then leaves the queue and is never sent); MessageTooLarge for a reply
  // longer than this node's max_frame_length, which was read past ("the answer of {n} bytes from
  // {peer} is more than {node}'s max_frame_length ({max}); it may have run there"). A reply of the
  // peer's transport that refuses the request for want of room is not the answer: the request goes
  // again meanwhile (for want of memory once the peer says it has room), with what is left of the
  // time as its time-out, unless the time is up when the refusal is read, which is a time-out
  // before it was sent (see Thread-safe above).
  // ConnectionClosed at once when the connection the request went out on closes first
  // ("connection to {peer} closed before the reply; it may have run there") or the request,
  // still queued, lost its pool's last connection ("... closed before the request was sent");
  // ShuttingDown once the transport has shut down. The caller lends itself to the transport's
  // network loop meanwhile and may read the reply itself (AsyncRuntime::wait_until).
  platform::Result<QueryResponse, TcpError> wait_reply(const std::shared_ptr<ReplyWaiter>& waiter,
                                                       std::chrono::milliseconds timeout);
  void forget_reply(const std::shared_ptr<ReplyWaiter>& waiter);

  TransportStats stats() const;
  // The texts of the latest refused connections (at most 32, oldest first): handshakes that
  // failed, timed out or were displaced, identities that did not verify, connections over the
  // cap. Each is also logged, at most 10 lines in 10 s (the environment's monotonic clock); the
  // first line after some were held back says how many ("held_back").
  std::vector<std::string> recent_refusals() const;

  // Stops listening (a connect from the time it returns is refused), ends the dials under way,
  // wakes every waiter ("transport is shutting down") and closes every connection; no connection
  // is taken in afterwards. Every request of a peer is answered before its connection closes:
  // one that waits for a worker is never started, and one read from now on is not run; both are
  // answered "... not run on {node}: the node is shutting down". Each peer is asked to send no
  // more on each connection (a Ping of nonce 0; the peer sends nothing more there but its Pong of
  // nonce 0, after what it sent before), and a connection closes once its peer has answered so,
  // the answers of the requests that run there are written and the kernel has taken every byte
  // the connection holds unsent, or after `drain_timeout` (a second unless set) or
  // `heartbeat_timeout`, whichever is shorter, by which a silent peer counts as gone. So "it may
  // have run there" reaches a caller only for a request that began to run, or whose answer its
  // peer, reading too slowly, had not taken by then. Idempotent.
  void shutdown();

  // Lets go of `transport` and waits, a second at most, until the threads of its network loop
  // have ended: tasks of the loop may hold the transport a moment longer than its owner, and a
  // process that exited meanwhile would end those threads before they had released what they
  // hold. Returns at once on one of those threads, which cannot wait for their own end.
  static void release(std::shared_ptr<TcpTransport> transport);

  // For the listener and the readers.
  struct Internals;

 private:
  TcpTransport(TcpTransportConfig config, platform::AsyncRuntime& runtime,
               std::shared_ptr<internal::IoLoop> loop);

  // Writes `message` at once with the writer held, on a connection the caller has seen take
  // frames (Connection::takes_frames). `untouched`, when given, tells on failure whether the
  // kernel took none of the frame. A message the codec refuses leaves the connection as it was.
  platform::Result<void, TcpError> write_frame(Connection& connection, const Message& message,
                                               bool* untouched = nullptr);
  // Writes `message` with the writer held, or keeps it waiting its turn behind the bytes before
  // it when the connection does not take it now: the transport's own frames on one connection.
  platform::Result<void, TcpError> write_in_turn(Connection& connection, const Message& message);
  // write_in_turn past the encoding. `place`, that of the request `frame` answers, is given back
  // as the frame is written, and held while it waits. `paid`: bytes of the connection's share of
  // the memory budget admitted for the frame beforehand (none for the transport's own frames,
  // which are kept whatever the share).
  platform::Result<void, TcpError> write_encoded(
      Connection& connection, Bytes frame, std::shared_ptr<internal::RequestPlace> place = nullptr,
      std::size_t paid = 0);
  // What a write that ended with `ec` comes to; a connection whose peer has left more unsent than
  // Shared::most_unsent while it sends is closed for memory.
  platform::Result<void, TcpError> written(Connection& connection, std::error_code ec);
  Result<void> send_with(const std::string& target, const Message& message,
                         const std::shared_ptr<ReplyWaiter>& waiter);
  // send_with past its checks: hands `message` to a connection of the peer's pool, or its queue.
  platform::Result<void, TcpError> route(const std::string& target, const Message& message,
                                         const std::shared_ptr<ReplyWaiter>& waiter);
  // Sends the request of `waiter`, refused for want of room at the peer, again, with what is
  // left of its caller's time.
  platform::Result<void, TcpError> send_again(const std::shared_ptr<ReplyWaiter>& waiter);
  // Waits, by `deadline` at the latest, until the peer that refused the request of `waiter` (its
  // frame's payload `bytes` long) for want of memory says it has room for it, asking it with a
  // small frame; for a peer that does not say, `pause` (doubled here) is the wait. What the peer
  // said last: Free when it has room. `asked`: the last question asked.
  internal::RoomAnswer wait_for_room(const ReplyWaiter& waiter, std::size_t bytes,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds& pause, internal::RoomAsked& asked);
  // Withdraws the question `asked`, if one was: its caller has given up.
  void withdraw_room(const internal::RoomAsked& asked);
  // What the caller of `waiter` hears once its time-out has passed; and when it passed before the
  // request went out (TcpError::timeout_before_sent).
  static TcpError timed_out(const ReplyWaiter& waiter);
  static TcpError timed_out_before_sent(const ReplyWaiter& waiter);
  // Enters `waiter` in the table of replies awaited; false once shutdown has begun.
  bool enlist(const std::shared_ptr<ReplyWaiter>& waiter);
  // The peer of `connection` leaves it, shutting down or closing it as idle (its Ping of
  // Internals::kLeaving): nothing more goes there but the answers to its own requests.
  void leaving(const std::shared_ptr<Connection>& connection);
  void drain(ConnectionPool& pool, std::shared_ptr<Connection> connection);
  // The requests this node has on one connection at most, their replies still to come.
  std::size_t requests_per_connection() const;
  // Ties `waiter` (when there is one) to the connection its request was just written on.
  void sent_on(const std::shared_ptr<ReplyWaiter>& waiter, const Connection& connection);
  // Takes `waiter` out of the table and settles it with `error`, unless it was settled first.
  void fail_waiter(const std::shared_ptr<ReplyWaiter>& waiter, TcpError error);
  // Once `pool` has no connection left: when its peer is one this node dialled and `redial`,
  // dials it again and leaves the queue to the connection that joins; else fails its queued
  // requests' callers, drops the rest, and removes the pool when nothing is left in it.
  void release_if_unconnected(ConnectionPool& pool, bool redial = true);
  // Writes `message` on `connection` itself, waiting for its writer (never for the peer: a frame
  // the connection does not take now waits its turn there, see write_encoded); a write that
  // fails closes the connection. A message the codec refuses is written not at all, and the
  // connection goes on: the codec's error, and for an answer (a QueryResponse) its query's failure
  // written in its stead ("the query failed on {node}: its answer of {n} bytes is more than
  // max_frame_length ({max})"). `place`: that of the request an answer answers. Such an answer
  // goes only as the connection's share of the memory budget admits it; otherwise its query's
  // failure goes in its stead ("the query failed on {node}: its answer of {n} bytes found no room
  // in {node}'s memory budget (connection_memory {share}, memory_budget {budget})"), unless that
  // would be no smaller, and Io with that text is returned.
  platform::Result<void, TcpError> write_on(
      const std::shared_ptr<Connection>& connection, const Message& message,
      std::shared_ptr<internal::RequestPlace> place = nullptr);
  // write_on past the encoding.
  platform::Result<void, TcpError> write_encoded_on(
      const std::shared_ptr<Connection>& connection, Bytes frame,
      std::shared_ptr<internal::RequestPlace> place = nullptr, std::size_t paid = 0);
  // The reply to `request_id` came on `connection`, and `outcome` is what its caller hears (the
  // answer, or why it could not be read): settles the caller's waiter when one waits, and frees
  // the place the request held there.
  void reply_came(const std::shared_ptr<Connection>& connection, std::uint64_t request_id,
                  platform::Result<QueryResponse, TcpError> outcome);
  // Hands `message` (`bytes` long on the wire) on; gives it back when it is bound for a full
  // incoming queue.
  std::optional<Message> dispatch_or_return(const std::shared_ptr<Connection>& connection,
                                            Message message, std::size_t bytes);
  // Closes `connection`, takes it out of its pool and fails the waiters of the requests that
  // went out on it.
  std::shared_ptr<const QueryHandler> query_handler();
  void connection_lost(const std::shared_ptr<Connection>& connection);
  // A caller gave up waiting for the reply to its request; whether it was still queued (so it
  // never went).
  bool given_up(const ReplyWaiter& waiter);
  // Dials one more connection to the peer of `pool` when each of its connections owes its bound
  // of replies to callers that all gave up, with nothing answered there for long.
  void dial_past_clogged(ConnectionPool& pool);
  // Whether a caller waits for a reply from `peer`.
  bool awaits_reply_from(const std::string& peer);
  // shutdown, and with `drain_first` false the destructor's: no waiting for the peers.
  void end(bool drain_first);
  // Whether every peer has said it sends nothing more, and nothing of its runs here.
  bool drained() const;
  // Enters a verified connection into its peer's pool; ShuttingDown once shutdown has begun.
  platform::Result<void, TcpError> register_connection(std::shared_ptr<Connection> connection);
  void refused(const TcpError& error);

  TcpTransportConfig config_;
  platform::AsyncRuntime& runtime_;
  LengthDelimitedCodec codec_;
  PeerRateLimiter rate_limiter_;
  ConnectionManager connections_;
  std::unique_ptr<Internals> internals_;
  std::uint16_t port_ = 0;
  std::atomic<bool> shut_down_{false};

  mutable std::mutex incoming_mutex_;
  std::deque<std::pair<std::string, Message>> incoming_;
  std::deque<std::size_t> incoming_sizes_;  // guarded by incoming_mutex_
  std::size_t incoming_bytes_ = 0;          // guarded by incoming_mutex_

  std::mutex handler_mutex_;
  std::shared_ptr<const QueryHandler> handler_;

  std::mutex waiters_mutex_;
  std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<ReplyWaiter>> waiters_;

  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> closed_for_frames_{0};
  std::atomic<std::uint64_t> dropped_queued_{0};
  std::atomic<std::uint64_t> sent_again_{0};
  std::atomic<std::uint64_t> room_asked_{0};
  mutable std::mutex refusals_mutex_;
  std::deque<std::string> refusals_;

  friend struct Internals;
  friend class ReplyRoute;
};

class ReplyWaiter {
 public:
  ReplyWaiter(std::string sender, std::uint64_t request_id)
      : sender_(std::move(sender)), request_id_(request_id) {}

 private:
  friend class TcpTransport;
  // Who took the slot: nobody yet, a reply (or a failure), or the waiter giving up.
  enum Claim : int { kOpen, kAnswered, kGivenUp };

  // Fills the slot with `outcome`, which came on the connection `on` (if on one), unless someone
  // took it first.
  void settle(platform::Result<QueryResponse, TcpError> outcome, std::weak_ptr<Connection> on = {});

  std::string sender_;
  std::uint64_t request_id_;
  // The caller's time-out in milliseconds and when it passes (at once for 0; never for a waiter
  // whose message is no request; at the clock's last instant for one longer than the clock
  // counts): whatever this node does
  // for the request after its send, a dial or a send again among them, ends by then.
  std::uint64_t timeout_ms_ = 0;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::atomic<int> claim_{kOpen};
  // Written once, by the one who answered, before settled_.
  platform::Result<QueryResponse, TcpError> outcome_;
  std::atomic<bool> settled_{false};  // what the waiting caller watches
  // The connection its request went out on, compared and never followed.
  std::atomic<const Connection*> sent_on_{nullptr};
  // The request, for sending it again; its caller's alone.
  std::optional<Message> request_;
  // The connection the outcome came on; written with it.
  std::weak_ptr<Connection> answered_on_;
};

}  // namespace quorvel::tensor_chain::tcp
