// HTTP/2 with prior knowledge beside HTTP/1.1 on the same listener, with curl and nghttp as peers.

#include <algorithm>
#include <atomic>
#include <sstream>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zov/core/json.hpp"
#include "zov/http/body.hpp"
#include "zov/http/router.hpp"
#include "zov/http/server.hpp"
#include "zov/http/takeover.hpp"

namespace zov::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::TestServer;

// Yields its pieces with a short pause before each, as a live producer would.
class PiecesStream : public BodyStream {
 public:
  explicit PiecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // The end is told by position, not by content, so an empty piece is handed on as a piece and
    // does not end the body.
    if (index_ == pieces_.size()) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    // The timer runs on the coroutine's own executor, so the pause suspends this stream without
    // blocking the thread that serves the others.
    asio::steady_timer pause(executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return pieces_[index_++];
  }

 private:
  std::vector<std::string> pieces_;
  // The next piece to hand out. It never goes back, so an object serves one response and the
  // routes below create a new one for each request.
  std::size_t index_ = 0;
};

// Shared by the test's thread and the /wait handler: the test polls the counter to learn that
// requests have arrived, then opens the gate to let them answer. The counter is atomic because the
// two sides may run on different threads.
struct Probe {
  async::Event gate;           // /wait answers once this is set
  std::atomic<int> waiting{0};  // requests of /wait that arrived
};

// Builds the routes used by most tests here. The /wait handler holds its own reference to the
// probe, so the probe lives as long as the handler does.
Handler test_routes(std::shared_ptr<Probe> probe) {
  Router router;
  router.route("/echo", {"GET", "POST"}, [](Request request) -> asio::awaitable<Response> {
    Json headers = Json::object();
    // Assigning by name keeps one value per name, so a field that reached the handler twice would
    // show up with its last value alone.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    co_return Response::json_text(
        200, to_compact(Json{{"method", request.method},
                             {"path", request.path},
                             {"query", request.query},
                             {"version", request.version},
                             {"body_size", request.body.size()},
                             {"headers", headers},
                             {"peer_address", request.connection->peer.address().to_string()},
                             {"local_port", request.connection->local ? request.connection->local->port() : 0}}));
  });
  router.get("/hello", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello world"); });
  router.get("/stream", [](Request request) -> asio::awaitable<Response> {
    Response response;
    response.headers.add("Content-Type", "text/plain");
    // The pieces add up to 4 + 0 + 4 + 5 = 13 bytes, so "length" declares the true size. "short"
    // promises 99, which leaves the stream 86 bytes short when it ends.
    if (request.query == "length") response.headers.add("Content-Length", "13");
    if (request.query == "short") response.headers.add("Content-Length", "99");
    response.stream = std::make_shared<PiecesStream>(std::vector<std::string>{"one,", "", "two,", "three"});
    co_return response;
  });
  router.get("/big", [](Request) -> asio::awaitable<Response> {
    // Larger than the peer's initial flow-control window.
    Response response;
    // 40 pieces of 10000 bytes make 400000 in total. With 20 ms before each piece, the body takes
    // at least 0.8 s, well within curl's limit of 20 s.
    response.stream = std::make_shared<PiecesStream>(std::vector<std::string>(40, std::string(10000, 'b')));
    co_return response;
  });
  router.get("/wait", [probe](Request) -> asio::awaitable<Response> {
    // Counted before the wait, so a test that sees the number rise knows that the request is
    // inside its handler and still unanswered.
    ++probe->waiting;
    co_await probe->gate.wait();
    co_return Response::text(200, "waited");
  });
  router.get("/upgrade", [](Request) -> asio::awaitable<Response> {
    Response response;
    // The callback does nothing. Its presence alone marks the response as one that wants the
    // connection for itself, which a single HTTP/2 stream cannot give.
    response.takeover = [](std::unique_ptr<Takeover>) {};
    co_return response;
  });
  auto handler = std::move(router).finish();
  EXPECT_TRUE(handler.has_value());
  return *handler;
}

// Puts the common options before the caller's. The time limit turns a server that hangs into a
// failed test, and -sS hides the progress display but keeps error messages, which the assertions
// print.
std::vector<std::string> curl_h2(std::vector<std::string> args) {
  std::vector<std::string> argv{"curl", "-sS", "--http2-prior-knowledge", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The paths that nghttp's statistics (-s) list as finished with status 200.
std::vector<std::string> finished_with_200(const std::string& output) {
  std::vector<std::string> paths;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string id, end, start, process, code, size, path;
    // Rows are split on white space into seven columns. Titles and other text drop out because
    // they have too few columns or something other than 200 in the fifth.
    if (fields >> id >> end >> start >> process >> code >> size >> path && code == "200") paths.push_back(path);
  }
  return paths;
}

// GoogleTest creates a new fixture object for each test, so each one starts with a closed gate and
// a count of zero.
class http2 : public ::testing::Test {
 protected:
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

TEST_F(http2, requests_reach_the_handler_as_version_20_with_connection_and_host) {
  TestServer server(test_routes(probe));
  auto out = testing::run_process(curl_h2({"-H", "X-Test: yes", "-H", "Cookie: a=1", "-H", "Cookie: b=2",
                                           server.url("/echo?x=1")}));
  ASSERT_EQ(out.exit_code, 0) << out.output;
  auto echo = Json::parse(out.output);
  // The version is held as major times ten plus minor: 20 here, and 11 for the HTTP/1.1 request at
  // the end.
  EXPECT_EQ(echo["version"], 20);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo");
  EXPECT_EQ(echo["query"], "x=1");
  EXPECT_EQ(echo["peer_address"], "127.0.0.1");
  EXPECT_EQ(echo["local_port"], server.port());
  // An HTTP/2 request names its host in the :authority pseudo-header. Handlers still find it under
  // "host", so they need not know which protocol was used.
  EXPECT_EQ(echo["headers"]["host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(echo["headers"]["x-test"], "yes");
  // HTTP/2 lets a client split its cookies over several fields. They must be joined with "; "
  // before the handler runs, or the echo would show "b=2" alone.
  EXPECT_EQ(echo["headers"]["cookie"], "a=1; b=2");

  // The same listener still speaks HTTP/1.1.
  auto http1 = testing::run_process({"curl", "-sS", server.url("/echo")});
  ASSERT_EQ(http1.exit_code, 0) << http1.output;
  EXPECT_EQ(Json::parse(http1.output)["version"], 11);
}

TEST_F(http2, responses_fixed_streamed_head_and_refused_takeover) {
  TestServer server(test_routes(probe));
  struct Case {
    std::vector<std::string> args;
    std::string status_line;
    std::vector<std::string> in_head;
    std::string body;
  };
  // The HEAD cases expect the length of the body that GET would send, but no body, both for a
  // fixed response and for a stream with a declared length. A route added with get also answers
  // HEAD, hence "GET, HEAD" in the 405.
  const std::vector<Case> cases = {
      {{"/hello"}, "HTTP/2 200", {"content-length: 11"}, "hello world"},
      {{"/stream"}, "HTTP/2 200", {"content-type: text/plain"}, "one,two,three"},
      {{"/stream?length"}, "HTTP/2 200", {"content-length: 13"}, "one,two,three"},
      {{"-I", "/hello"}, "HTTP/2 200", {"content-length: 11"}, ""},
      {{"-I", "/stream?length"}, "HTTP/2 200", {"content-length: 13"}, ""},
      {{"/nowhere"}, "HTTP/2 404", {"content-length: 0"}, ""},
      {{"-X", "DELETE", "/hello"}, "HTTP/2 405", {"allow: GET, HEAD"}, ""},
      {{"/upgrade"}, "HTTP/2 505", {"content-type: application/json"},
       R"({"error":"this request needs HTTP/1.1","ok":false})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-i"};
    // An argument that begins with a slash is taken as a path and turned into a full URL; the rest
    // goes to curl unchanged. The path must come last in a case, since the trace message shows the
    // last argument.
    for (const auto& a : c.args) args.push_back(a.starts_with("/") ? server.url(a) : a);
    SCOPED_TRACE(args.back());
    auto out = testing::run_process(curl_h2(args));
    ASSERT_EQ(out.exit_code, 0) << out.output;
    auto split = out.output.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << out.output;
    // Keeps the line break of the last header line, so the check below can look for "line\r\n"
    // wherever that line stands. Without the + 2, a match on the last line would fail.
    std::string head = out.output.substr(0, split + 2);
    // HTTP/2 has no reason phrase; curl prints the status line with an empty one, which leaves a
    // space before the line break.
    EXPECT_TRUE(head.starts_with(c.status_line + " \r\n")) << head;
    for (const auto& line : c.in_head) EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(out.output.substr(split + 4), c.body);
  }
}

TEST_F(http2, streamed_body_larger_than_the_flow_control_window) {
  TestServer server(test_routes(probe));
  // The body is thrown away and curl reports the status and the number of body bytes received, so
  // a stream that stalls or is cut short shows up in the count.
  auto out = testing::run_process(curl_h2({"-o", "/dev/null", "-w", "%{http_code} %{size_download}", server.url("/big")}));
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output, "200 400000");
}

TEST_F(http2, stream_shorter_than_its_content_length_is_reset) {
  TestServer server(test_routes(probe));
  auto out = testing::run_process(curl_h2({server.url("/stream?short")}));
  // The status 200 has already been sent when the body turns out too short, so the failure can
  // reach curl only through the reset of the stream, which gives a nonzero exit code.
  EXPECT_NE(out.exit_code, 0) << out.output;
  // Only that stream is reset: the other one on the same connection completes.
  auto both = testing::run_process({"nghttp", "-n", "-s", "-t", "20", server.url("/stream?short"), server.url("/hello")});
  EXPECT_EQ(finished_with_200(both.output), std::vector<std::string>{"/hello"}) << both.output;
}

TEST_F(http2, request_bodies_within_and_beyond_the_limit) {
  ServerOptions options;
  // The limit lies between the two uploads, 90000 and 300000 bytes. The header limit of 8192 is
  // likewise below the field of 10000 bytes sent near the end.
  options.max_body_bytes = 100000;
  options.max_header_bytes = 8192;
  TestServer server(test_routes(probe), options);
  testing::TempDir dir;
  auto small = dir.path() / "small.bin";
  auto large = dir.path() / "large.bin";
  std::ofstream(small) << std::string(90000, 's');
  std::ofstream(large) << std::string(300000, 'l');
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"--data-binary", "@" + small.string()}, "200 90000"},
      {{"--data-binary", "@" + large.string()}, "413 "},
  };
  for (const auto& c : cases) {
    // The response body goes to a file, so the output holds just the status and the space after
    // it.
    std::vector<std::string> args{"-o", dir.path().string() + "/out", "-w", "%{http_code} "};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(server.url("/echo"));
    SCOPED_TRACE(c.expected);
    auto out = testing::run_process(curl_h2(args));
    // The first four characters are the status and that space: "200 90000" is cut to "200 ". The
    // rest of the string serves as a label in the trace message.
    EXPECT_EQ(out.output, c.expected.substr(0, 4)) << out.output;
    if (c.expected.starts_with("200")) {
      std::ifstream in(dir.path() / "out");
      std::string body((std::istreambuf_iterator<char>(in)), {});
      // The size comes from the handler's own count, which shows that the whole body was collected
      // before it was called.
      EXPECT_EQ(Json::parse(body)["body_size"], 90000);
    }
  }
  // Too large a header list: 431, and the server serves on.
  auto big_header = testing::run_process(curl_h2({"-o", "/dev/null", "-w", "%{http_code}", "-H",
                                                  "X-Big: " + std::string(10000, 'h'), server.url("/hello")}));
  EXPECT_EQ(big_header.output, "431");
  // Runs curl anew, so it shows that the refusals above left the listener able to take another
  // connection.
  auto after = testing::run_process(curl_h2({server.url("/hello")}));
  EXPECT_EQ(after.output, "hello world");
}

TEST_F(http2, a_body_past_its_routes_limit_gets_the_routes_refusal) {
  Router small;
  small.route("/small", {"POST"}, [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, "took " + std::to_string(request.body.size()));
  });
  small.limit_body(100);
  // Yields the handler and the body limits as separate values. The limits have to be passed on
  // through the server's options, as below, because the body is buffered before the handler is
  // called.
  auto routes = std::move(small).finish_routes();
  ASSERT_TRUE(routes.has_value());
  ServerOptions options;
  options.route_body_limits = routes->body_limits;
  TestServer server(routes->handler, options);
  testing::TempDir dir;
  // The limit is inclusive: 100 bytes reach the handler and 101 do not. The number after the line
  // break is the status that curl adds behind the body.
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {100, "took 100\n200"},
      {101, "Failed to buffer the request body: length limit exceeded\n413"},
  };
  for (const auto& [size, expected] : cases) {
    SCOPED_TRACE(size);
    auto file = dir.path() / "body";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // curl opens it. Opening it again for the second case replaces the old content.
    std::ofstream(file) << std::string(size, 'x');
    auto curl = testing::run_process({"curl", "-sS", "--http2-prior-knowledge", "--data-binary", "@" + file.string(),
                                      "-w", "\n%{http_code}", server.url("/small")});
    ASSERT_EQ(curl.exit_code, 0) << curl.output;
    EXPECT_EQ(curl.output, expected);
  }
}

// A raw client, for what curl and nghttp cannot be made to do: a body without a declared length
// that outgrows the limit and then stalls, and a second request on the same connection.
TEST_F(http2, body_beyond_the_limit_is_refused_then_the_stream_reset) {
  ServerOptions options;
  // The client sends two frames of 800 bytes: the first fits within 1000, the second brings the
  // total to 1600. With no declared length, the excess can be noticed only as the data arrives.
  options.max_body_bytes = 1000;
  TestServer server(test_routes(probe), options);
  // The script builds its frames by hand: three bytes of length, type, flags, stream number,
  // payload. It waits for the server's SETTINGS and acknowledges them, sends the oversized POST on
  // stream 1 without ending it, and reads until that stream is reset. Then stream 3 asks for
  // /hello, which shows that the connection survived. The header block is not decoded: the script
  // looks for the plain characters 413 in it, so the check relies on the server sending that
  // status as uncompressed text. Field values must stay below 127 bytes, since their length is
  // written as a single byte.
  auto result = testing::run_python(R"(
import socket, struct, sys
def frame(kind, flags, stream, payload=b''):
    return struct.pack('>I', len(payload))[1:] + bytes([kind, flags]) + struct.pack('>I', stream) + payload
def field(index, value):
    return bytes([index, len(value)]) + value.encode()
def frames(sock, data=b''):
    while True:
        while len(data) >= 9 and len(data) >= 9 + int.from_bytes(data[:3], 'big'):
            n = int.from_bytes(data[:3], 'big')
            yield data[3], data[4], int.from_bytes(data[5:9], 'big'), data[9:9 + n]
            data = data[9 + n:]
        chunk = sock.recv(65536)
        if not chunk:
            return
        data += chunk
sock = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
authority = field(1, '127.0.0.1:' + sys.argv[1])
sock.sendall(b'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n' + frame(4, 0, 0))
incoming = frames(sock)
seen = []
for kind, flags, stream, payload in incoming:
    if kind == 4 and not flags & 1:
        sock.sendall(frame(4, 1, 0))
        break
# POST /echo, then 1600 bytes of body and no end.
sock.sendall(frame(1, 4, 1, b'\x83\x86' + field(4, '/echo') + authority) + frame(0, 0, 1, b'a' * 800) * 2)
for kind, flags, stream, payload in incoming:
    if stream == 1 and kind in (1, 3):
        seen.append((kind, payload.hex() if kind == 3 else ('413' if b'413' in payload else payload.hex())))
    if kind == 3 and stream == 1:
        break
sock.sendall(frame(1, 5, 3, b'\x82\x86' + field(4, '/hello') + authority))
for kind, flags, stream, payload in incoming:
    if stream == 3 and kind == 0:
        seen.append((kind, payload.decode()))
        break
print(seen)
)", {std::to_string(server.port())});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // HEADERS with 413, RST_STREAM with NO_ERROR once the peer stalled, then the other request's DATA.
  EXPECT_EQ(result.output, "[(1, '413'), (3, '00000000'), (0, 'hello world')]\n");
}

// Many uploads at once on one connection, sent evenly with python's h2 as flow control allows: the
// bodies the server holds stay within about twice the body limit plus one initial window per stream,
// and every upload still completes.
TEST_F(http2, concurrent_uploads_are_held_back_by_flow_control) {
  ServerOptions options;
  // Each upload of 900000 bytes is within this limit, so none may be refused. Together the 20 make
  // 18000000 bytes, far more than the server is expected to take in at once.
  options.max_body_bytes = 1000000;
  TestServer server(test_routes(probe), options);
  constexpr int kStreams = 20;
  constexpr int kSize = 900000;
  // The client gives every open upload a turn, as far as its window allows, and starts each round
  // one stream further on so that none is favoured. After a round that sent something, it waits
  // for the pings, so the windows it sees are up to date. The peak is the largest sum of bytes
  // sent on streams not yet answered, an upper estimate of what the server holds for them. A round
  // that can send nothing reads instead; if the server never reopened a window, the socket's 10 s
  // timeout would end the script with an error.
  auto result = testing::run_python(R"(
import json, socket, sys
import h2.config, h2.connection, h2.events
port, count, size = (int(a) for a in sys.argv[1:4])
sock = socket.create_connection(('127.0.0.1', port), timeout=10)
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
conn.initiate_connection()
ids = []
for _ in range(count):
    ids.append(conn.get_next_available_stream_id())
    conn.send_headers(ids[-1], [(':method', 'POST'), (':path', '/echo'), (':scheme', 'http'),
                                (':authority', '127.0.0.1:%d' % port)])
sock.sendall(conn.data_to_send())
left = {i: size for i in ids}
bodies, ended, pongs = {}, set(), []

def receive():
    data = sock.recv(65536)
    if not data:
        raise SystemExit('connection closed')
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.DataReceived):
            bodies[event.stream_id] = bodies.get(event.stream_id, b'') + event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            ended.add(event.stream_id)
        elif isinstance(event, h2.events.PingAckReceived):
            pongs.append(event)
    sock.sendall(conn.data_to_send())

# Two pings in turn: once the second is answered, every window update the server queued for what
# was sent before the first has arrived.
def settle():
    for _ in range(2):
        expected = len(pongs) + 1
        conn.ping(b'settle..')
        sock.sendall(conn.data_to_send())
        while len(pongs) < expected:
            receive()

peak, turn = 0, 0
while len(ended) < count:
    sent = 0
    sending = [i for i in ids if left[i] > 0]
    for k in range(len(sending)):
        i = sending[(turn + k) % len(sending)]
        n = min(left[i], conn.local_flow_control_window(i), conn.max_outbound_frame_size)
        if n <= 0:
            continue
        conn.send_data(i, b'u' * n, end_stream=(n == left[i]))
        left[i] -= n
        sent += n
    turn += 1
    sock.sendall(conn.data_to_send())
    if sent == 0:
        receive()  # a handler's answer or a window update; a stall times out
        continue
    settle()
    peak = max(peak, sum(size - left[i] for i in ids if i not in ended))
sizes = sorted({json.loads(bodies[i])['body_size'] for i in ids})
print(json.dumps({'peak': peak, 'sizes': sizes}))
)",
                                    {std::to_string(server.port()), std::to_string(kStreams), std::to_string(kSize)});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto out = Json::parse(result.output);
  // The script collects the sizes in a set, so a single entry means that all 20 handlers received
  // the full 900000 bytes.
  EXPECT_EQ(out["sizes"], Json::array({kSize}));
  // 2 * 1000000 + 20 * 65535 = 3310700 bytes. The second term is there because a client may fill
  // each stream's initial window of 65535 bytes before the server has any say.
  const std::size_t bound = 2 * options.max_body_bytes + kStreams * 65535;
  EXPECT_LE(out["peak"].get<std::size_t>(), bound) << out.dump();
}

TEST_F(http2, concurrent_streams_on_one_connection) {
  TestServer server(test_routes(probe));
  // nghttp returns once all its requests are answered, and three of them need the gate that this
  // thread opens, so it has to run beside the test. The future is declared after the server and is
  // destroyed first, waiting for the client, so the captured server outlives its use.
  auto client = std::async(std::launch::async, [&] {
    return testing::run_process({"nghttp", "-n", "-s", "-t", "20", server.url("/wait?1"), server.url("/wait?2"),
                                 server.url("/wait?3"), server.url("/hello")});
  });
  // All three handlers wait at once on the one connection.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (probe->waiting < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // A failed check does not end the test here: the gate must still be opened, or the client would
  // sit waiting for its own timeout.
  EXPECT_EQ(probe->waiting, 3);
  probe->gate.set();
  auto out = client.get();
  ASSERT_EQ(out.exit_code, 0) << out.output;
  auto done = finished_with_200(out.output);
  // The order in which the streams finish is not fixed, so the paths are sorted before they are
  // compared.
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"/hello", "/wait?1", "/wait?2", "/wait?3"})) << out.output;
}

TEST_F(http2, graceful_stop_lets_an_open_stream_finish) {
  TestServer server(test_routes(probe));
  auto client = std::async(std::launch::async, [&] {
    return testing::run_process(curl_h2({"-i", server.url("/wait")}));
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (probe->waiting < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // The stop must be requested while the handler is at work. Earlier, there might be no open
  // stream yet for the stop to wait for.
  ASSERT_EQ(probe->waiting, 1);
  // Only asks for the stop and returns; wait_stopped then tells whether it was completed within
  // the given time.
  server.request_stop();
  // The open stream holds the stop until its handler answers.
  EXPECT_FALSE(server.wait_stopped(300ms));
  // From here on nothing holds the stop: the client must get its full answer even though it comes
  // after the request to stop, and then the server must finish.
  probe->gate.set();
  auto out = client.get();
  ASSERT_EQ(out.exit_code, 0) << out.output;
  EXPECT_TRUE(out.output.starts_with("HTTP/2 200")) << out.output;
  EXPECT_TRUE(out.output.ends_with("waited"));
  EXPECT_TRUE(server.wait_stopped(10s));
}

TEST_F(http2, stop_closes_an_idle_connection_with_goaway) {
  TestServer server(test_routes(probe));
  RawSocket socket(server.port());
  // The preface and an empty SETTINGS frame.
  socket.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
  // Nine bytes are exactly one frame header. Any payload of that frame stays unread and turns up
  // at the start of the rest below.
  std::string settings = socket.read_exactly(9);
  ASSERT_EQ(settings.size(), 9u);
  EXPECT_EQ(settings[3], '\4');  // the server's SETTINGS comes first
  // Comes after the server's first frame has been read, so the connection is known to be set up as
  // HTTP/2 when the stop begins, with no stream open.
  server.request_stop();
  EXPECT_TRUE(server.wait_stopped(10s));
  bool closed = false;
  std::string rest = socket.read_to_end(&closed);
  EXPECT_TRUE(closed);
  // GOAWAY (type 7) with NO_ERROR.
  EXPECT_NE(rest.find(std::string("\0\0\x08\x07\0\0\0\0\0", 9)), std::string::npos);
}

TEST_F(http2, broken_preface_closes_that_connection_only) {
  TestServer server(test_routes(probe));
  // The first breaks off within the fixed opening text itself. The second passes it, and is
  // rejected because the first frame after it has to be SETTINGS.
  const std::vector<std::string> prefaces = {
      "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n",
      // A valid preface followed by a frame that is no SETTINGS frame.
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x06\0\0\0\0\x01", 9),
  };
  for (const auto& preface : prefaces) {
    // Each broken opening gets a connection of its own, since the server closes it.
    RawSocket socket(server.port());
    socket.send(preface);
    bool closed = false;
    socket.read_to_end(&closed);
    EXPECT_TRUE(closed);
  }
  auto after = testing::run_process(curl_h2({server.url("/hello")}));
  EXPECT_EQ(after.output, "hello world");
}

// With python's h2: two Origin fields are refused 400 (two Host fields, PROTOCOL_ERROR by nghttp2); a
// body that does not fit the server's budget is refused 503 while the bodies under way go on; one
// that trickles gets 408.
TEST_F(http2, duplicate_fields_the_body_budget_and_a_trickling_body_are_refused_stream_by_stream) {
  ServerOptions options;
  options.header_timeout = 3s;  // each 3 s must bring 3 KiB (the default minimum rate)
  // The two uploads under way hold 60000 bytes each, which leaves 30000 of the 150000. A further
  // body of 40000 therefore does not fit, while the 1000 bytes that complete the steady one do.
  options.body_budget = std::make_shared<BodyBudget>(150000);
  TestServer server(test_routes(probe), options);
  // The library's checks on outgoing headers are turned off, or it could refuse to send the
  // repeated Host. An answer is recorded as the status and Retry-After, with "-" if that is
  // absent; a reset counts only for a stream that has no status yet. The ping in settle makes sure
  // that the server has taken both 60000-byte parts before the next body asks for room. One extra
  // body declares its 40000 bytes and can be refused on its headers alone; the other does not, and
  // is refused as its data comes in. At the end, one byte about every 0.1 s brings some 30 bytes
  // in 3 s, far below the 3 KiB needed.
  auto result = testing::run_python(R"(
import json, socket, sys, time
import h2.config, h2.connection, h2.events
port = int(sys.argv[1])
sock = socket.create_connection(('127.0.0.1', port), timeout=10)
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding='utf-8',
                                                            validate_outbound_headers=False))
conn.initiate_connection()
sock.sendall(conn.data_to_send())
status, ended, pongs = {}, set(), []

def receive():
    data = sock.recv(65536)
    if not data:
        raise SystemExit('connection closed')
    for event in conn.receive_data(data):
        if isinstance(event, h2.events.ResponseReceived):
            headers = dict(event.headers)
            status[event.stream_id] = headers[':status'] + ' ' + headers.get('retry-after', '-')
        elif isinstance(event, h2.events.DataReceived):
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            ended.add(event.stream_id)
        elif isinstance(event, h2.events.PingAckReceived):
            pongs.append(event)
        elif isinstance(event, h2.events.StreamReset) and event.stream_id not in status:
            status[event.stream_id] = 'reset %d' % event.error_code
    sock.sendall(conn.data_to_send())

def post(*fields, end=False):
    stream = conn.get_next_available_stream_id()
    conn.send_headers(stream, [(':method', 'POST'), (':path', '/echo'), (':scheme', 'http'),
                               (':authority', '127.0.0.1:%d' % port), *fields], end_stream=end)
    sock.sendall(conn.data_to_send())
    return stream

def send(stream, size, end=False):
    while size > 0:
        n = min(size, conn.local_flow_control_window(stream), conn.max_outbound_frame_size)
        if n <= 0:
            receive()
            continue
        conn.send_data(stream, b'u' * n)
        size -= n
        sock.sendall(conn.data_to_send())
    if end:
        conn.end_stream(stream)
        sock.sendall(conn.data_to_send())

def answered(stream):
    while stream not in status:
        receive()
    return status[stream]

def settle():  # once the ping is answered, the server has taken every frame sent before it
    expected = len(pongs) + 1
    conn.ping(b'settle..')
    sock.sendall(conn.data_to_send())
    while len(pongs) < expected:
        receive()

out = {}
out['origins'] = answered(post(('origin', 'http://127.0.0.1'), ('origin', 'http://evil.example'), end=True))
out['hosts'] = answered(post(('host', '127.0.0.1:%d' % port), ('host', 'evil.example'), end=True))
trickling, steady = post(), post()
send(trickling, 60000)
send(steady, 60000)
settle()
out['over budget'] = answered(post(('content-length', '40000')))
late = post()
send(late, 40000)
out['over budget, undeclared'] = answered(late)
send(steady, 1000, end=True)
out['steady'] = answered(steady)
deadline = time.monotonic() + 30
while trickling not in status and time.monotonic() < deadline:
    send(trickling, 1)
    settle()
    time.sleep(0.1)
out['trickling'] = status.get(trickling, 'none')
print(json.dumps(out, sort_keys=True))
)",
                                    {std::to_string(server.port())});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  // "reset 1" is the error code PROTOCOL_ERROR, with no HTTP answer at all. "503 5" asks the
  // client to try again after five seconds, and the 200 for the steady upload shows that the
  // refusals beside it did no harm to its stream.
  EXPECT_EQ(Json::parse(result.output), Json::parse(R"({"hosts": "reset 1", "origins": "400 -",
      "over budget": "503 5", "over budget, undeclared": "503 5", "steady": "200 -", "trickling": "408 -"})"))
      << result.output;
}

TEST_F(http2, idle_connection_is_closed_after_the_header_timeout) {
  ServerOptions options;
  // Short, so that the test need not wait long for the server to give up on the connection.
  options.header_timeout = 1s;
  TestServer server(test_routes(probe), options);
  RawSocket socket(server.port());
  // These are 16 of the 24 bytes of the opening text: enough to look like HTTP/2, but too few to
  // start a session, so the timeout has to cover this stage as well.
  socket.send("PRI * HTTP/2.0\r\n");  // and nothing more
  bool closed = false;
  socket.read_to_end(&closed);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace zov::http
