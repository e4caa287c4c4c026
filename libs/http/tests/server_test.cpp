/*
 * Exercises the HTTP server end to end over real loopback connections, checking the bytes a client
 * sees as well as the parsed results. test_routes() builds a handler whose small routes each
 * provoke one behaviour; a test starts a TestServer on it, drives it with a RawSocket, Python or
 * curl, and compares the answer. The parameterised cases take their thread placement from
 * server_options(), so a case that needs other limits copies those options and changes them before
 * the server starts. The fixture's Probe is the state shared between a test and its handler: the
 * test waits for a slow request to begin and then decides when it may end. The last three tests
 * are not parameterised, because they fix the number of connection threads themselves.
 */
#include "zov/http/server.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zov/core/json.hpp"
#include "zov/http/body.hpp"
#include "zov/http/router.hpp"
#include "zov/http/takeover.hpp"

namespace zov::http {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::TempDir;
using testing::TestServer;

// Yields its pieces with a short pause before each, as a live producer would.
class PiecesStream : public BodyStream {
 public:
  // The pieces are moved in and then handed out by copy in order, one per call of next(), with
  // index_ marking the next one. A stream can therefore be read through only once, and a second
  // response needs a new object.
  explicit PiecesStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<std::optional<std::string>> next() override {
    // The end is nullopt and not an empty string: an empty piece is a legal value that the reader
    // has to skip without taking it for the end of the body.
    if (index_ == pieces_.size()) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    // The timer runs on the executor of the coroutine that is reading, so the pause suspends that
    // coroutine without blocking its thread, and the pieces reach the connection spread out in
    // time.
    asio::steady_timer pause(executor, 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return pieces_[index_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t index_ = 0;
};

// Yields its pieces at once, and says so; throws when it reaches `fail_at`.
class ImmediateStream : public BodyStream {
 public:
  ImmediateStream(std::vector<std::string> pieces, std::size_t fail_at) : pieces_(std::move(pieces)), fail_at_(fail_at) {}
  bool immediate() const override { return true; }
  asio::awaitable<std::optional<std::string>> next() override {
    // This is tested before the end of the list and before a piece is taken, so fail_at counts the
    // pieces delivered. With fail_at 2 and four pieces, calls one and two return "one," and the
    // empty piece, and call three throws before the 70000 bytes are handed out.
    if (index_ == fail_at_) throw std::runtime_error("producer failed");
    if (index_ == pieces_.size()) co_return std::nullopt;
    co_return pieces_[index_++];
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t fail_at_;
  std::size_t index_ = 0;
};

// Writes its own 101, then echoes every byte, starting with those read past the request.
asio::awaitable<void> echo_after_upgrade(std::unique_ptr<Takeover> conn) {
  try {
    static constexpr std::string_view kSwitch =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(conn->stream, asio::buffer(kSwitch), asio::use_awaitable);
    // Bytes the client sent right behind its request were already read from the socket and sit in
    // this buffer. They have to be echoed before the first read below, or they would be lost or
    // come back out of order.
    if (conn->buffer.size() > 0) {
      co_await asio::async_write(conn->stream, conn->buffer.data(), asio::use_awaitable);
      conn->buffer.consume(conn->buffer.size());
    }
    std::array<char, 1024> data;
    for (;;) {
      // A read returns as soon as some bytes are there, so only the first n of the array are
      // valid, and just those are written back.
      std::size_t n = co_await conn->stream.async_read_some(asio::buffer(data), asio::use_awaitable);
      co_await asio::async_write(conn->stream, asio::buffer(data.data(), n), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // the test closed its end
  }
}

// Sends one line naming the thread it runs on, then keeps the connection open by reading and
// dropping input. Owning conn in the coroutine frame is what holds the connection: when the peer
// closes, the read fails, the coroutine ends and conn is destroyed with it.
asio::awaitable<void> hold_after_takeover(std::unique_ptr<Takeover> conn) {
  const std::string thread = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + "\n";
  boost::system::error_code ec;
  // Errors go into ec instead of being thrown, so a failed write simply skips the read loop and
  // the detached coroutine ends without an exception.
  co_await asio::async_write(conn->stream, asio::buffer(thread), asio::redirect_error(asio::use_awaitable, ec));
  std::array<char, 64> data;
  while (!ec) co_await conn->stream.async_read_some(asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
}

// Lets a test and the /slow handler meet although they run on different threads. A promise can be
// fulfilled only once, so one Probe serves a single /slow request; the fixture makes a new one for
// each test.
struct Probe {
  async::Event gate;                // /slow answers once this is set
  std::promise<void> slow_started;  // /slow was reached
};

// The handler keeps the probe alive through the shared pointer that /slow captures, so it may
// outlast the caller's own reference. Routes capture nothing else, which lets one handler serve
// connections on several threads at once.
Handler test_routes(std::shared_ptr<Probe> probe) {
  Router router;
  router.route("/echo", {"GET", "POST", "PUT"}, [](Request request) -> asio::awaitable<Response> {
    Json headers = Json::array();
    // Headers are reported as an array of [name, value] pairs and not as an object, so their
    // order, their spelling and any repeats stay visible to the tests.
    for (const auto& [name, value] : request.headers) headers.push_back({name, value});
    co_return Response::json_text(
        200, to_compact(Json{{"method", request.method},
                             {"target", request.target},
                             {"path", request.path},
                             {"query", request.query},
                             {"version", request.version},
                             {"body", request.body},
                             {"headers", headers},
                             {"peer_address", request.connection->peer.address().to_string()},
                             {"peer_port", request.connection->peer.port()},
                             {"local_port", request.connection->local ? request.connection->local->port() : 0}}));
  });
  router.get("/hello", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello world"); });
  router.get("/thread", [](Request) -> asio::awaitable<Response> {
    // The hashed thread id is only good for comparing: equal text means the two requests were
    // handled on the same thread. /held sends the same value followed by a newline.
    co_return Response::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  router.get("/stream", [](Request request) -> asio::awaitable<Response> {
    Response response;
    response.headers.add("Content-Type", "text/plain");
    // With ?length the handler declares the size itself, 4 + 0 + 4 + 5 = 13 bytes for the pieces
    // below, and the tests then expect no chunked coding. Without it the length is unknown when
    // the head goes out.
    if (request.query == "length") response.headers.add("Content-Length", "13");
    response.stream = std::make_shared<PiecesStream>(std::vector<std::string>{"one,", "", "two,", "three"});
    co_return response;
  });
  router.get("/immediate", [](Request request) -> asio::awaitable<Response> {
    Response response;
    // SIZE_MAX is never reached by the stream's index, which stops at the number of pieces, so it
    // stands for no failure.
    const std::size_t fail_at = request.query == "fail" ? 2 : SIZE_MAX;
    response.stream = std::make_shared<ImmediateStream>(
        std::vector<std::string>{"one,", "", std::string(70000, 'x'), "three"}, fail_at);
    co_return response;
  });
  router.route("/announce", {"HEAD"}, [](Request) -> asio::awaitable<Response> {
    Response response;
    // Declares a length with no body behind it, which shows whether the server passes a HEAD
    // handler's own Content-Length on or replaces it with the size of the empty body.
    response.headers.add("Content-Length", "1234");
    co_return response;
  });
  router.get("/throw", [](Request) -> asio::awaitable<Response> {
    throw std::runtime_error("handler blew up");
    // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
    // would leave the plain call that creates the awaitable, and not the co_await on it, which is
    // the path meant here.
    co_return Response::empty(200);
  });
  router.get("/close", [](Request) -> asio::awaitable<Response> {
    auto response = Response::text(200, "bye");
    response.headers.add("Connection", "close");
    co_return response;
  });
  router.get("/bad-header", [](Request) -> asio::awaitable<Response> {
    auto response = Response::text(200, "ok");
    // Three headers that must not reach the client and one that must: a value with a line break,
    // which would start a header of its own, a name with a space, and a Transfer-Encoding that
    // contradicts how the body is really sent. X-Fine shows that the rest survive.
    response.headers.add("X-Injected", "a\r\nSet-Cookie: evil=1");
    response.headers.add("Bad Name", "x");
    response.headers.add("Transfer-Encoding", "gzip");
    response.headers.add("X-Fine", "yes");
    co_return response;
  });
  router.get("/slow", [probe](Request) -> asio::awaitable<Response> {
    // Announced before the wait, so that a test which sees the promise fulfilled knows the request
    // is inside the handler and stays there until it opens the gate.
    probe->slow_started.set_value();
    co_await probe->gate.wait();
    co_return Response::text(200, "slow done");
  });
  // Taken over to name the thread it runs on, then held (with its place) until the peer closes.
  router.get("/held", [](Request) -> asio::awaitable<Response> {
    Response response;
    response.takeover = [](std::unique_ptr<Takeover> conn) {
      // The executor is fetched first because the next line moves conn away; read inside the same
      // call, it could be evaluated after the move, when conn is already null. Spawning on the
      // stream's own executor keeps the socket's work where the server placed it.
      auto executor = conn->stream.get_executor();
      asio::co_spawn(executor, hold_after_takeover(std::move(conn)), asio::detached);
    };
    co_return response;
  });
  // Taken over to report whether two streams in a row would be dealt to different threads.
  router.get("/streams", [](Request) -> asio::awaitable<Response> {
    Response response;
    response.takeover = [](std::unique_ptr<Takeover> conn) {
      // Two executors may differ and still run on the same thread, so the contexts behind them are
      // compared by address. The question is asked twice in a row because the answer is about how
      // consecutive calls are spread.
      auto& first = asio::query(executor_for_stream(conn->stream.get_executor()), asio::execution::context);
      auto& second = asio::query(executor_for_stream(conn->stream.get_executor()), asio::execution::context);
      std::string answer = &first == &second ? "one thread" : "two threads";
      // A plain blocking write is enough for these few bytes. conn is destroyed when the lambda
      // returns, so the answer has to be written before that.
      asio::write(conn->stream, asio::buffer(answer));
    };
    co_return response;
  });
  router.get("/upgrade", [](Request) -> asio::awaitable<Response> {
    Response response;
    response.takeover = [](std::unique_ptr<Takeover> conn) {
      auto executor = conn->stream.get_executor();
      asio::co_spawn(executor, echo_after_upgrade(std::move(conn)), asio::detached);
    };
    co_return response;
  });
  auto handler = std::move(router).finish();
  EXPECT_TRUE(handler.has_value());
  return *handler;
}

// Every case runs twice: connections on strands of the serving pool, and on connection threads,
// whose loops read a kept-alive connection without trying first once a read drained it.
class http_server : public ::testing::TestWithParam<bool> {
 protected:
  // False leaves connection_threads at its default and true sets it to 2. Tests that need other
  // options start from this result, since a fresh ServerOptions would make both runs of a case the
  // same.
  ServerOptions server_options() const {
    ServerOptions options;
    if (GetParam()) options.connection_threads = 2;
    return options;
  }
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
};

// The generator gives each run a readable suffix, so a failure names the placement it happened in
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(placements, http_server, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "connection_threads" : "strands"; });

// Expects a response with a complete head, and splits at its first blank line. The body comes back
// as it was on the wire: chunk sizes are not removed, so it suits answers with a Content-Length or
// those that run to the close.
std::string body_of(const std::string& response) { return response.substr(response.find("\r\n\r\n") + 4); }

// Python's http.client is the reference client here.
TEST_P(http_server, http_keep_alive_reuses_one_connection_for_python_client) {
  TestServer server(test_routes(probe), server_options());
  // http.client opens a new connection by itself when the old one is gone, so three successful
  // requests alone would not prove reuse. The script therefore also records its local port after
  // each answer, to be compared with the peer port the server saw.
  auto result = testing::run_python(R"(
import http.client, json, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
out = []
for i in range(3):
    c.request('GET', '/echo?i=%d' % i, headers={'X-Test': 'v%d' % i})
    r = c.getresponse()
    out.append({'status': r.status, 'echo': json.loads(r.read()), 'sock': c.sock.getsockname()[1]})
print(json.dumps(out))
)", {std::to_string(server.port())});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto out = Json::parse(result.output);
  ASSERT_EQ(out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& row = out[i];
    EXPECT_EQ(row["status"], 200);
    EXPECT_EQ(row["echo"]["query"], "i=" + std::to_string(i));
    EXPECT_EQ(row["echo"]["path"], "/echo");
    EXPECT_EQ(row["echo"]["peer_address"], "127.0.0.1");
    EXPECT_EQ(row["echo"]["peer_port"], row["sock"]);
    // Row 0 sets the port and the later rows must repeat it.
    EXPECT_EQ(row["echo"]["peer_port"], out[0]["sock"]) << "a new connection was opened";
    EXPECT_EQ(row["echo"]["local_port"], server.port());
    EXPECT_EQ(row["echo"]["headers"].dump().find("[\"X-Test\",\"v" + std::to_string(i) + "\"]") != std::string::npos,
              true);
  }
}

TEST_P(http_server, chunked_bodies_both_ways_with_python_client) {
  TestServer server(test_routes(probe), server_options());
  // An iterator has no length, so http.client sends the first body chunked. The 70000-byte piece
  // makes it large enough to need more than a trivial read, and the handler must still see one
  // joined body without chunk sizes. All three requests share a connection, so a body not read to
  // its exact end would spoil the next answer.
  auto result = testing::run_python(R"(
import http.client, json, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)
c.request('POST', '/echo', body=iter([b'abc', b'def', b'g' * 70000]))
r = c.getresponse()
echo = json.loads(r.read())
c.request('GET', '/stream')
r = c.getresponse()
chunked = {'te': r.getheader('Transfer-Encoding'), 'cl': r.getheader('Content-Length'), 'body': r.read().decode()}
c.request('GET', '/stream?length')
r = c.getresponse()
sized = {'te': r.getheader('Transfer-Encoding'), 'cl': r.getheader('Content-Length'), 'body': r.read().decode()}
print(json.dumps({'echo': echo, 'chunked': chunked, 'sized': sized}))
)", {std::to_string(server.port())});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  auto out = Json::parse(result.output);
  EXPECT_EQ(out["echo"]["body"], "abcdef" + std::string(70000, 'g'));
  EXPECT_NE(out["echo"]["headers"].dump().find("chunked"), std::string::npos);
  EXPECT_EQ(out["chunked"]["te"], "chunked");
  // getheader() gives None for a missing header, which arrives here as JSON null. Exactly one of
  // the two framings may be present: chunked without a length, or a length without chunked.
  EXPECT_EQ(out["chunked"]["cl"], nullptr);
  EXPECT_EQ(out["chunked"]["body"], "one,two,three");
  EXPECT_EQ(out["sized"]["te"], nullptr);
  EXPECT_EQ(out["sized"]["cl"], "13");
  EXPECT_EQ(out["sized"]["body"], "one,two,three");
}

TEST_P(http_server, curl_get_post_and_connection_reuse) {
  TestServer server(test_routes(probe), server_options());
  auto get = testing::run_process({"curl", "-sS", "-i", server.url("/hello")});
  ASSERT_EQ(get.exit_code, 0) << get.output;
  EXPECT_TRUE(get.output.starts_with("HTTP/1.1 200 OK\r\n")) << get.output;
  EXPECT_NE(get.output.find("Content-Length: 11\r\n"), std::string::npos);
  EXPECT_TRUE(get.output.ends_with("\r\n\r\nhello world"));

  auto post = testing::run_process({"curl", "-sS", "-X", "POST", "-H", "Content-Type: application/json", "--data",
                                    R"({"a":1})", server.url("/echo")});
  ASSERT_EQ(post.exit_code, 0) << post.output;
  auto echo = Json::parse(post.output);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], R"({"a":1})");

  // Both URLs go into one curl command, since reuse is only possible within a process. The message
  // looked for is part of curl's verbose log, which goes to stderr, so the captured output has to
  // include that stream.
  auto twice = testing::run_process({"curl", "-sS", "-v", server.url("/hello"), server.url("/hello")});
  ASSERT_EQ(twice.exit_code, 0) << twice.output;
  EXPECT_NE(twice.output.find("Re-using existing connection"), std::string::npos) << twice.output;

  // The option -I sends a HEAD request. /hello is registered with get() alone, so this also shows
  // that a GET route answers HEAD, with the length of the 11 bytes in "hello world".
  auto head = testing::run_process({"curl", "-sS", "-I", server.url("/hello")});
  ASSERT_EQ(head.exit_code, 0) << head.output;
  EXPECT_NE(head.output.find("Content-Length: 11\r\n"), std::string::npos) << head.output;
}

TEST_P(http_server, pipelined_requests_are_answered_in_order) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  ASSERT_TRUE(socket.connected());
  // All three requests go out before any answer is read. The POST carries exactly four body bytes
  // with the next GET directly behind them, so reading one byte too many or too few would break
  // the third request.
  socket.send(
      "GET /echo?first HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo?second HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = Json::parse(body_of(socket.read_response()));
  auto second = Json::parse(body_of(socket.read_response()));
  std::string third = socket.read_response();
  EXPECT_EQ(first["query"], "first");
  EXPECT_EQ(second["query"], "second");
  EXPECT_EQ(second["body"], "body");
  EXPECT_TRUE(third.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(third.ends_with("hello world"));
}

TEST_P(http_server, http10_closes_unless_keep_alive) {
  TestServer server(test_routes(probe), server_options());
  {
    RawSocket socket(server.port());
    socket.send("GET /hello HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(response.starts_with("HTTP/1.0 200 OK\r\n")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nhello world"));
    // An HTTP/1.0 client that did not ask for keep-alive must not be told it has it; the close is
    // then what ends the exchange.
    EXPECT_EQ(response.find("keep-alive"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  {
    RawSocket socket(server.port());
    socket.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string first = socket.read_response();
    EXPECT_TRUE(first.starts_with("HTTP/1.0 200 OK\r\n")) << first;
    EXPECT_NE(first.find("Connection: keep-alive\r\n"), std::string::npos) << first;
    // The choice is made anew for each request: this one leaves out the header on a connection
    // that was kept alive so far, and that alone must make the server close it.
    socket.send("GET /echo HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string second = socket.read_to_end(&closed);
    EXPECT_TRUE(second.starts_with("HTTP/1.0 200 OK\r\n")) << second;
    EXPECT_TRUE(closed);
  }
  {
    // No chunked coding for HTTP/1.0: the body runs to the close.
    RawSocket socket(server.port());
    socket.send("GET /stream HTTP/1.0\r\n\r\n");
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_EQ(response.find("chunked"), std::string::npos) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\none,two,three")) << response;
    EXPECT_TRUE(closed);
  }
}

TEST_P(http_server, immediate_streams_go_out_whole_and_failures_stay_unterminated) {
  TestServer server(test_routes(probe), server_options());
  {
    RawSocket socket(server.port());
    socket.send("GET /immediate HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    // Chunk sizes are hexadecimal: 70000 is 0x11170. The empty piece leaves no trace, because a
    // chunk of size zero would end the body after "one,", and only the final 0 may do that.
    const std::string body = "4\r\none,\r\n11170\r\n" + std::string(70000, 'x') + "\r\n5\r\nthree\r\n0\r\n\r\n";
    const auto head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << response;
    EXPECT_NE(response.substr(0, head_end).find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(response.substr(head_end + 4, body.size()), body);
    // The connection stays usable: the pipelined request is answered after the whole body.
    EXPECT_TRUE(response.substr(head_end + 4 + body.size()).starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawSocket socket(server.port());
    socket.send("GET /immediate?fail HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(closed);
    // The head and the first chunk are already out when the producer throws, so the status can no
    // longer change. Leaving out the closing 0 chunk and dropping the connection is how the client
    // learns that the body is incomplete.
    EXPECT_TRUE(response.ends_with("4\r\none,\r\n")) << response.substr(0, 200);
  }
}

TEST_P(http_server, head_keeps_content_length_and_sends_no_body) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  // The GET right behind each HEAD shows that no body bytes came in between.
  socket.send(
      "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /announce HTTP/1.1\r\nHost: x\r\n\r\n"
      "HEAD /stream?length HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only heads are read for the three HEAD requests, since the lengths they carry announce bytes
  // that do not follow. The lengths come from three sources: a ready text, a handler without a
  // body, and a stream whose handler declared 13.
  std::string head = socket.read_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Length: 11\r\n"), std::string::npos) << head;
  std::string announced = socket.read_head();
  EXPECT_TRUE(announced.starts_with("HTTP/1.1 200 OK\r\n")) << announced;
  EXPECT_NE(announced.find("Content-Length: 1234\r\n"), std::string::npos) << announced;
  std::string streamed = socket.read_head();
  EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200 OK\r\n")) << streamed;
  EXPECT_NE(streamed.find("Content-Length: 13\r\n"), std::string::npos) << streamed;
  std::string get = socket.read_response();
  EXPECT_TRUE(get.starts_with("HTTP/1.1 200 OK\r\n")) << get;
  EXPECT_TRUE(get.ends_with("hello world"));
}

TEST_P(http_server, expect_100_continue_is_answered_before_the_body) {
  ServerOptions options = server_options();
  options.max_body_bytes = 1024;
  TestServer server(test_routes(probe), options);
  {
    RawSocket socket(server.port());
    socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    // The body is sent only after this interim answer arrived, as a waiting client would do. The
    // comparison is exact, so the final status cannot have been sent along with it.
    EXPECT_EQ(socket.read_head(), "HTTP/1.1 100 Continue\r\n\r\n");
    socket.send("hello");
    auto echo = Json::parse(body_of(socket.read_response()));
    EXPECT_EQ(echo["body"], "hello");
  }
  {
    // Too large: refused at once, without inviting the body.
    RawSocket socket(server.port());
    // The declared 5000 bytes exceed the limit of 1024, so the decision is possible from the head
    // alone. The body is never sent here, and a server that waited for it would not answer.
    socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 413 ")) << response;
    EXPECT_TRUE(closed);
  }
}

TEST_P(http_server, oversized_requests_are_refused_and_closed) {
  ServerOptions options = server_options();
  options.max_body_bytes = 1024;
  options.max_header_bytes = 1024;
  TestServer server(test_routes(probe), options);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  // One case for each way a limit is noticed: from the declared length before any body, while
  // chunks arrive (0x800 is 2048 bytes against 1024, with no total announced), and in the head,
  // where 2000 bytes of one field give 431 instead of 413.
  const std::vector<Case> cases = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413 "},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" +
                           std::string(0x800, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
      {"large header", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(server.port());
    socket.send(c.request);
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(response.starts_with(c.status_line)) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(closed);
  }
  TempDir dir;
  auto file = dir.path() / "big.bin";
  std::ofstream(file) << std::string(100000, 'x');
  // Repeats the refusal with a real client that has 100000 bytes to upload. Only the status is
  // compared and not curl's exit code, as the server may answer and close while curl is still
  // sending.
  auto curl = testing::run_process({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                                    "@" + file.string(), server.url("/echo")});
  EXPECT_EQ(curl.output, "413");
}

TEST_P(http_server, a_head_past_its_limit_only_through_its_cookies_gets_the_answer_for_that) {
  ServerOptions options = server_options();
  options.max_header_bytes = 4096;
  // Supplies the answer for a head that would fit its limit if the cookies were not counted. It
  // gets the connection and not a request, since the head was too large to be taken as one.
  options.too_many_cookies = [](const ConnectionInfo& connection) -> std::optional<Response> {
    EXPECT_TRUE(connection.peer.address().is_loopback());
    return Response::text(431, "too many cookies");
  };
  TestServer server(test_routes(probe), options);
  ServerOptions plain_options = server_options();
  plain_options.max_header_bytes = 4096;
  TestServer plain(test_routes(probe), plain_options);
  const std::string crumbs(6000, 'c');
  const std::string big = "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: a=" + crumbs + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // the body after the head, empty for the empty 431
  };
  // Each crumb string is 6000 bytes against a limit of 4096. The first three heads are small once
  // their Cookie fields are taken away, so they get the special text. The others get the empty
  // 431: 5000 bytes of X-Big are too many by themselves, "Cookies" is another field, a
  // continuation line is not counted as cookie, and 1100 KiB without an end passes the 1 MiB up to
  // which the server looks for the end of the head.
  const std::vector<Case> cases = {
      {"one Cookie field", big, "too many cookies"},
      {"Cookie fields of any case among others",
       "GET /hello HTTP/1.1\r\nHost: x\r\ncookie: a=" + crumbs + "\r\nAccept: */*\r\nCOOKIE: b=" + crumbs +
           "\r\n\r\n",
       "too many cookies"},
      {"with a body after the head",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nCookie: a=" + crumbs + "\r\n\r\nhello",
       "too many cookies"},
      {"other fields past the limit as well",
       "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: a=" + crumbs + "\r\nX-Big: " + std::string(5000, 'b') +
           "\r\n\r\n",
       ""},
      {"a field whose name only begins like Cookie",
       "GET /hello HTTP/1.1\r\nHost: x\r\nCookies: a=" + crumbs + "\r\n\r\n", ""},
      {"a continuation line after a Cookie field",
       "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: a=1\r\n " + crumbs + "\r\n\r\n", ""},
      {"cookies that do not end within 1 MiB",
       "GET /hello HTTP/1.1\r\nHost: x\r\nCookie: a=" + std::string(1100 * 1024, 'c'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(server.port());
    socket.send(c.request);
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 431 ")) << response;
    EXPECT_EQ(body_of(response), c.answer);
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_TRUE(closed);
  }
  // Without an answer for it: the empty 431.
  RawSocket socket(plain.port());
  socket.send(big);
  std::string response = socket.read_to_end();
  EXPECT_TRUE(response.starts_with("HTTP/1.1 431 ")) << response;
  EXPECT_EQ(body_of(response), "");
}

TEST_P(http_server, malformed_requests_get_400_and_close) {
  TestServer server(test_routes(probe), server_options());
  // Several of these leave it unclear where the request ends: two lengths that disagree, a length
  // next to chunked coding, or a coding other than chunked. Nothing after such a request can be
  // read reliably, which is why the close is checked as well as the status.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nxx\r\n", "HTTP/1.1 400 "},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 400 "},
      {"GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      {"PRI * HTTP/2.1\r\n\r\n", "HTTP/1.1 400 "},  // close to the HTTP/2 preface, but not it
  };
  for (const auto& [request, status_line] : cases) {
    SCOPED_TRACE(request);
    RawSocket socket(server.port());
    socket.send(request);
    bool closed = false;
    std::string response = socket.read_to_end(&closed);
    EXPECT_TRUE(response.starts_with(status_line)) << response;
    EXPECT_TRUE(closed);
  }
}

TEST_P(http_server, handler_failures_and_response_headers) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  // Both requests are sent at once, so the second answer can only arrive if the connection
  // outlives the handler's exception.
  socket.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /bad-header HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string failed = socket.read_response();
  EXPECT_TRUE(failed.starts_with("HTTP/1.1 500 ")) << failed;
  EXPECT_NE(failed.find("Content-Length: 0\r\n"), std::string::npos) << failed;
  // The connection survives the exception.
  std::string cleaned = socket.read_response();
  EXPECT_TRUE(cleaned.starts_with("HTTP/1.1 200 OK\r\n")) << cleaned;
  EXPECT_EQ(cleaned.find("evil"), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.find("Bad Name"), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.find("gzip"), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("X-Fine: yes\r\n"), std::string::npos) << cleaned;
  EXPECT_TRUE(cleaned.ends_with("\r\n\r\nok"));

  // The request does not ask for a close; the header set by the handler has to be enough to end
  // the connection after the body.
  socket.send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  bool closed = false;
  std::string bye = socket.read_to_end(&closed);
  EXPECT_NE(bye.find("Connection: close\r\n"), std::string::npos) << bye;
  EXPECT_TRUE(bye.ends_with("bye"));
  EXPECT_TRUE(closed);
}

TEST_P(http_server, slow_request_head_is_cut_off) {
  ServerOptions options = server_options();
  options.header_timeout = 1s;
  TestServer server(test_routes(probe), options);
  RawSocket socket(server.port());
  // The head stops in the middle of a field and never continues, so only the one-second header
  // timeout can end the wait. The bound of eight seconds below leaves a slow machine plenty of
  // room.
  socket.send("GET /hello HTTP/1.1\r\nHost:");
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  socket.read_to_end(&closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

TEST_P(http_server, a_body_that_stops_arriving_is_cut_off_and_nothing_is_held) {
  ServerOptions options = server_options();
  options.header_timeout = 1s;
  TestServer server(test_routes(probe), options);
  struct Case {
    std::string name;
    std::string sent;  // what arrives before the peer falls silent
  };
  // The body stops at a different point in each case: after 4 of 100 declared bytes, after 3 of
  // the 16 in a chunk of size 0x10, where the next chunk size is due, before the first byte after
  // an invitation, and after 2 of 9 bytes in a request that is not the first on its connection.
  const std::vector<Case> cases = {
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"a\""},
      {"inside a chunk", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
      {"between chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"after 100 Continue", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"},
      {"second request", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nPUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab"},
  };
  // All connections are opened and left hanging before the first is read, so their timeouts run
  // side by side and the test takes about as long as one of them.
  std::vector<std::unique_ptr<RawSocket>> sockets;
  for (const auto& c : cases) {
    sockets.push_back(std::make_unique<RawSocket>(server.port()));
    sockets.back()->send(c.sent);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    bool closed = false;
    std::string seen = sockets[i]->read_to_end(&closed);
    EXPECT_TRUE(closed) << "the connection stayed open";
    // Nothing reached the handler: at most the 100 Continue or the first request's answer.
    EXPECT_EQ(seen.find("\"body\""), std::string::npos) << seen;
  }
  // Nothing of them is left for the stop to wait for.
  server.request_stop();
  EXPECT_TRUE(server.wait_stopped(5s));
}

// Polls until the budget holds at least `bytes`, or gives up after a while.
bool budget_reaches(const BodyBudget& budget, std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (budget.in_use() < bytes && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return budget.in_use() >= bytes;
}

TEST_P(http_server, bodies_past_the_servers_budget_are_refused_until_it_is_given_back) {
  ServerOptions options = server_options();
  // The budget is shared by pointer, so the test can watch the same counter the server charges. It
  // is separate from the limit on a single body: the refusals below are 503, not 413, and invite
  // the client to try again.
  options.body_budget = std::make_shared<BodyBudget>(200 * 1024);
  TestServer server(test_routes(probe), options);
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // A body under way holds most of the budget.
  RawSocket first(server.port());
  // The chunk is announced as 0x20000 bytes, which is 128 KiB, but only 100 KiB are sent. The
  // server must keep what it has and wait, so this body occupies the budget until the test sends
  // the remaining 28 KiB.
  first.send(chunked + "20000\r\n" + std::string(100 * 1024, 'a'));
  ASSERT_TRUE(budget_reaches(*options.body_budget, 100 * 1024));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"chunked", chunked + "10\r\n0123456789abcdef\r\n"},
      {"declared length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + std::string(1000, 'b')},
      {"expecting 100", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\nExpect: 100-continue\r\n\r\n"},
  };
  for (const auto& [name, sent] : refused) {
    SCOPED_TRACE(name);
    RawSocket socket(server.port());
    socket.send(sent);
    bool closed = false;
    const std::string answer = socket.read_to_end(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
    EXPECT_NE(answer.find("Retry-After: 5\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("Failed to buffer the request body: too many request bodies at once")) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
  }
  // The body under way completes, and what it held is given back for the next.
  first.send(std::string(28 * 1024, 'a') + "\r\n0\r\n\r\n");
  const std::string answer = first.read_response();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  EXPECT_EQ(Json::parse(body_of(answer))["body"].get<std::string>().size(), 0x20000u);
  // The answer may reach the client before the server has released the body, so the counter is
  // polled until it is zero instead of being read once.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (options.body_budget->in_use() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(options.body_budget->in_use(), 0u);
  RawSocket next(server.port());
  // 150000 bytes fit into the 204800 only because the first body was given back; with its 102400
  // still counted they would not.
  next.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 150000\r\n\r\n" + std::string(150000, 'c'));
  EXPECT_TRUE(next.read_response().starts_with("HTTP/1.1 200 "));
}

TEST_P(http_server, a_body_that_trickles_is_cut_off_while_a_steady_one_completes) {
  ServerOptions options = server_options();
  options.header_timeout = 1s;  // each second must bring 1 KiB (the default minimum rate)
  TestServer server(test_routes(probe), options);
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  RawSocket trickling(server.port());
  RawSocket steady(server.port());
  // The chunk promises 0x1000, or 4096 bytes, while the writer below sends at most 100. The body
  // can therefore never complete, and only the server can end this connection.
  trickling.send(chunked + "1000\r\n");
  steady.send(chunked);
  std::atomic<bool> stop{false};
  // Ten bytes a second, each read well within the header timeout, for as long as the server listens.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && !stop; ++i) {
      trickling.send("t");
      std::this_thread::sleep_for(100ms);
    }
  });
  // Twenty KiB a second for four seconds, then the end.
  std::thread pour([&] {
    // Each round sends 0x800, or 2048 bytes, which is well above the minimum rate. The whole body
    // takes about four times the header timeout, so it also shows that the timeout does not limit
    // the total duration.
    for (int i = 0; i < 40; ++i) {
      steady.send("800\r\n" + std::string(2048, 's') + "\r\n");
      std::this_thread::sleep_for(100ms);
    }
    steady.send("0\r\n\r\n");
  });
  bool closed = false;
  // The main thread reads this socket while the other one is still writing to it. Both threads are
  // joined before the ASSERT further down, because a failed ASSERT returns at once and destroying
  // a joinable std::thread ends the process.
  const std::string cut = trickling.read_to_end(&closed);
  stop = true;
  trickle.join();
  pour.join();
  EXPECT_TRUE(closed) << "the trickling body was still being read";
  EXPECT_EQ(cut.find("\"body\""), std::string::npos) << cut;
  const std::string answer = steady.read_response();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  EXPECT_EQ(Json::parse(body_of(answer))["body"].get<std::string>().size(), 40u * 2048);
}

// A route with its own, smaller body limit.
Routes limited_routes() {
  Router small;
  small.route("/small", {"POST"}, [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, "took " + std::to_string(request.body.size()));
  });
  // Set on the inner router before the merge, so it covers /small but not the routes of the outer
  // router, and /large can still take 5000 bytes.
  small.limit_body(100);
  Router router;
  router.merge(std::move(small));
  router.get("/hello", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, "hello world"); });
  router.get("/thread", [](Request) -> asio::awaitable<Response> {
    co_return Response::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  });
  router.route("/large", {"POST"}, [](Request request) -> asio::awaitable<Response> {
    co_return Response::text(200, "took " + std::to_string(request.body.size()));
  });
  auto routes = std::move(router).finish_routes();
  EXPECT_TRUE(routes.has_value());
  // *routes is not the name of a local variable, so a plain return would copy it; the move has to
  // be written out.
  return std::move(*routes);
}

TEST_P(http_server, a_body_past_its_routes_limit_is_refused_without_being_read) {
  auto routes = limited_routes();
  ServerOptions options = server_options();
  options.route_body_limits = routes.body_limits;
  TestServer server(routes.handler, options);
  const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
  // A complete request placed where body bytes belong. A server that refused the body but went on
  // parsing the connection would answer it with "hello world", which the loop below looks for.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string sent;  // the peer sends this and then waits for the answer, its body unfinished
  };
  // The second case is a single byte over the limit of 100. The third sends two chunks of 0x40, or
  // 64 bytes: the first fits and the second brings the total to 128. Its query string shows that
  // the limit is found by the path alone.
  const std::vector<Case> cases = {
      {"declared length", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + smuggled},
      {"declared, expecting 100",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked past the limit", "POST /small?q=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" +
                                     std::string(64, 'a') + "\r\n40\r\n" + std::string(64, 'b') + "\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket socket(server.port());
    socket.send(c.sent);
    bool closed = false;
    std::string answer = socket.read_to_end(&closed);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with(limit_text)) << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    // The unread body is never taken for a request of its own.
    EXPECT_EQ(answer.find("hello world"), std::string::npos) << answer;
    EXPECT_TRUE(closed);
  }
  // At the limit, and on routes without one, bodies are served as before.
  RawSocket socket(server.port());
  // These three requests share one connection, and each is answered in full before the next is
  // sent. They show that a body of exactly 100 bytes passes, so the limit is inclusive.
  socket.send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
  EXPECT_TRUE(socket.read_response().ends_with("took 100"));
  socket.send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
  EXPECT_TRUE(socket.read_response().ends_with("took 5000"));
  // 0x64 is 100, so this is the same boundary for a chunked body, where the total is only known by
  // counting.
  socket.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n64\r\n" + std::string(100, 'y') +
              "\r\n0\r\n\r\n");
  EXPECT_TRUE(socket.read_response().ends_with("took 100"));
}

TEST_P(http_server, takeover_hands_over_the_socket_and_buffered_bytes) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  // The twelve bytes behind the blank line belong to the new protocol but travel with the request,
  // so the server may already have read them. They must reach the new owner through the takeover's
  // buffer.
  socket.send("GET /upgrade HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes|");
  std::string head = socket.read_head();
  // The exact comparison shows that the server adds no head of its own: what the client sees is
  // entirely what the new owner wrote.
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(socket.read_exactly(12), "early bytes|");
  socket.send("ping");
  EXPECT_EQ(socket.read_exactly(4), "ping");
  // A taken-over connection is not waited for, and it lives on after serve() returned (connection
  // threads stop then, and what they hold waits for the owning context's end).
  server.request_stop();
  EXPECT_TRUE(server.wait_stopped(5s));
  if (GetParam()) return;
  socket.send("still here");
  EXPECT_EQ(socket.read_exactly(10), "still here");
}

TEST_P(http_server, stop_closes_idle_keep_alive_connections_promptly) {
  TestServer server(test_routes(probe), server_options());  // header_timeout stays at 30 s
  RawSocket socket(server.port());
  socket.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the whole answer first puts the connection into its idle state, waiting for a next
  // request. That is the state the stop has to interrupt.
  EXPECT_TRUE(socket.read_response().ends_with("hello world"));
  auto start = std::chrono::steady_clock::now();
  server.request_stop();
  EXPECT_TRUE(server.wait_stopped(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  bool closed = false;
  // An idle connection is closed without a word: there is no request that an answer could belong
  // to.
  EXPECT_EQ(socket.read_to_end(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_P(http_server, stop_lets_a_busy_connection_finish_its_response) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  socket.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Makes sure the request is inside the handler before the stop is asked for. Otherwise the stop
  // could find the connection still idle and close it, and the test would check the wrong case.
  ASSERT_EQ(probe->slow_started.get_future().wait_for(10s), std::future_status::ready);
  server.request_stop();
  // The handler cannot finish before the gate opens, so neither can serve().
  EXPECT_FALSE(server.wait_stopped(300ms));
  probe->gate.set();
  bool closed = false;
  std::string response = socket.read_to_end(&closed);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  // The client did not ask for this close. The answer is written after the stop began, so it has
  // to say that no further request will be taken.
  EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
  EXPECT_TRUE(response.ends_with("slow done"));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(server.wait_stopped(10s));
}

TEST_P(http_server, requests_that_arrive_in_pieces_on_a_kept_alive_connection_are_all_read) {
  TestServer server(test_routes(probe), server_options());
  RawSocket socket(server.port());
  // Each piece comes after the server read everything before it and went back to waiting.
  auto send_apart = [&](std::vector<std::string> pieces) {
    for (const auto& piece : pieces) {
      socket.send(piece);
      std::this_thread::sleep_for(50ms);
    }
  };
  // The cuts fall inside the path, inside a field name and inside a field value, so the parser has
  // to keep its state over several reads. The next call splits the body instead.
  send_apart({"GET /hel", "lo HTTP/1.1\r\nHo", "st: x\r\n\r\n"});
  EXPECT_TRUE(socket.read_response().ends_with("hello world"));
  send_apart({"POST /echo?pieces HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n", "abc", "def"});
  auto echo = Json::parse(body_of(socket.read_response()));
  EXPECT_EQ(echo["body"], "abcdef");
  // Heads longer than one read of the socket, then a short one.
  const std::string field(6000, 'v');
  for (int i = 0; i < 2; ++i) {
    socket.send("GET /echo?long HTTP/1.1\r\nHost: x\r\nX-Long: " + field + "\r\n\r\n");
    echo = Json::parse(body_of(socket.read_response()));
    EXPECT_NE(echo["headers"].dump().find(field), std::string::npos);
  }
  std::this_thread::sleep_for(50ms);
  socket.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(socket.read_response().ends_with("hello world"));
  // The same connection throughout.
  socket.send("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  echo = Json::parse(body_of(socket.read_to_end(&closed)));
  // The server's view of the client port matches this socket, and the socket was never reopened,
  // so all the requests above travelled over one connection.
  EXPECT_EQ(echo["peer_port"], socket.local_port());
  EXPECT_TRUE(closed);
}

TEST(http_connection_threads, fill_a_thread_with_a_few_connections_and_give_the_listener_back_when_serving_ends) {
  ServerOptions options;
  options.connection_threads = 2;
  auto probe = std::make_shared<Probe>();
  testing::IoThreads io;
  asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  // Returns the thread that served the request. The reading has to match the header: after "close"
  // the answer is read up to the end of the connection, while a kept-alive connection gives no
  // such end, so exactly one response is read.
  auto thread_of = [](RawSocket& socket, std::string_view connection) {
    socket.send("GET /thread HTTP/1.1\r\nHost: x\r\nConnection: " + std::string(connection) + "\r\n\r\n");
    return body_of(connection == "close" ? socket.read_to_end() : socket.read_response());
  };
  // Served twice on the same acceptor: the second round needs the listening socket given back.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    async::Event stop;
    auto done = asio::co_spawn(io.context(), serve(acceptor, test_routes(probe), stop, options), asio::use_future);
    // Open together, the first four share a thread and the next ones go to the other.
    std::vector<std::unique_ptr<RawSocket>> sockets;
    std::vector<std::string> threads;
    // Each connection gets its answer before the next is opened, so they are placed one at a time
    // and in a known order. With connections kept open, 0 to 3 fill the first thread and 4 and 5
    // land on the second.
    for (int i = 0; i < 6; ++i) {
      sockets.push_back(std::make_unique<RawSocket>(port));
      threads.push_back(thread_of(*sockets.back(), "keep-alive"));
    }
    for (int i = 1; i < 4; ++i) EXPECT_EQ(threads[i], threads[0]) << i;
    EXPECT_NE(threads[4], threads[0]);
    EXPECT_EQ(threads[5], threads[4]);
    // A closed connection gives its place back: a later one goes to the first thread again.
    sockets[1].reset();
    std::string again;
    // After the reset the first thread holds three connections and has room again, but the server
    // learns of the close a little later. The probe is therefore repeated up to 100 times; each
    // probe closes its own connection, so failed attempts do not keep places occupied.
    for (int attempt = 0; attempt < 100 && again != threads[0]; ++attempt) {
      RawSocket socket(port);
      again = thread_of(socket, "close");
      if (again != threads[0]) std::this_thread::sleep_for(20ms);  // the close is still on its way
    }
    EXPECT_EQ(again, threads[0]);
    sockets.clear();
    stop.set();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    // serve() must return the acceptor open and on the same port. The next round depends on it,
    // since it serves on this acceptor without binding again.
    ASSERT_TRUE(acceptor.is_open());
    EXPECT_EQ(acceptor.local_endpoint().port(), port);
  }
}

TEST(http_connection_threads, a_connection_taken_over_keeps_its_place_and_streams_are_dealt_one_by_one) {
  ServerOptions options;
  options.connection_threads = 2;
  TestServer server(test_routes(std::make_shared<Probe>()), options);
  // Four held by their new owner fill the first thread: the next connection goes to the other.
  std::vector<std::unique_ptr<RawSocket>> held;
  std::vector<std::string> threads;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawSocket>(server.port()));
    // The takeover ends the server's own handling of the connection, but the place must stay taken
    // for as long as the new owner holds it. Reading the thread line before opening the next one
    // keeps the order of placement fixed.
    held.back()->send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    threads.push_back(held.back()->read_until("\n"));
  }
  for (int i = 1; i < 4; ++i) EXPECT_EQ(threads[i], threads[0]) << i;
  RawSocket next(server.port());
  next.send("GET /thread HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // /held ends its thread line with a newline and /thread does not, so one is added here. Without
  // it the two would differ even on the same thread, and the check would prove nothing.
  EXPECT_NE(body_of(next.read_to_end()) + "\n", threads[0]);
  RawSocket streams(server.port());
  streams.send("GET /streams HTTP/1.1\r\nHost: x\r\n\r\n");
  // Both possible answers differ in their first characters, and eleven is the length of "two
  // threads". Unlike new connections, which fill a thread first, streams must alternate.
  EXPECT_EQ(streams.read_exactly(11), "two threads");
}

// serve() watches `abort` on the acceptor's executor, a watch that may first run after serve() has
// returned and its caller has let go of the event: the watch holds it until it has seen it set.
TEST(http_server_abort, an_abort_event_let_go_when_serve_returns_lives_until_its_watch_has_seen_it_set) {
  ServerOptions options;
  options.connection_threads = 1;  // the listener is served on that thread, not on `idle`
  asio::io_context idle;           // the acceptor's, where the watch runs: run only below
  asio::ip::tcp::acceptor acceptor(idle, {asio::ip::make_address("127.0.0.1"), 0});
  testing::IoThreads io;
  auto abort = std::make_shared<async::Event>();
  // The weak pointer observes the event without keeping it alive, so it can tell whether somebody
  // else still holds it.
  const std::weak_ptr<async::Event> watched = abort;
  async::Event stop;
  auto done = asio::co_spawn(io.context(), serve(acceptor, test_routes(std::make_shared<Probe>()), stop, options, abort),
                             asio::use_future);
  // From here on the test has no share in the event. What keeps it alive after serve() has
  // finished can only be the watch, which is still queued on the idle context that nobody has run.
  abort.reset();
  stop.set();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  ASSERT_FALSE(watched.expired());
  // The lock gives a temporary owner that is gone at the end of the statement, so setting the
  // event does not prolong its life.
  watched.lock()->set();
  // Runs the watch for the first time, with the event already set. run() returns when no work is
  // left, so a watch that failed to notice the event would keep the test from getting past this
  // line.
  idle.run();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace zov::http
