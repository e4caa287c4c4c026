/*
 * Tests the HTTP client over loopback sockets. Router handlers behind a TestServer cover ordinary
 * exchanges, while ScriptedPeer, RawUpstream and TlsServer take over where a test needs exact
 * bytes, control over closing, or a certificate. The tests hand the client's coroutines to io.run
 * and get the result back, so they read as blocking code. Connection reuse is judged from the
 * other end: by the client port a server saw, or by the connections a peer counted.
 */
#include "zov/http/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zov/core/json.hpp"
#include "zov/core/text.hpp"
#include "zov/http/router.hpp"

namespace zov::http {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::IoThreads;
using testing::TempDir;
using testing::TestServer;

// The /echo route answers with the request itself as JSON. Header names become lower case, so the
// checks do not depend on the spelling sent; of a repeated name the last value remains.
Handler echo_routes() {
  Router router;
  router.any("/echo", [](Request request) -> asio::awaitable<Response> {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) headers[ascii_lower(name)] = value;
    auto response = Response::json_text(
        201, to_compact(Json{{"method", request.method}, {"target", request.target}, {"body", request.body},
                             {"headers", headers}}));
    // Two fields of one name, to show that the client keeps both, in order.
    response.headers.add("X-Reply", "one");
    response.headers.add("X-Reply", "two");
    co_return response;
  });
  // The 5000 bytes exceed the 1000-byte limit of response_size_limit and give HEAD a length to
  // report.
  router.get("/big", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, std::string(5000, 'b')); });
  auto handler = std::move(router).finish();
  EXPECT_TRUE(handler.has_value());
  return *handler;
}

std::shared_ptr<HttpClient> make_client(ClientOptions options = {}) {
  auto client = HttpClient::create(std::move(options));
  EXPECT_TRUE(client.has_value()) << client.error().report();
  return *client;
}

TEST(http_client, exchanges_with_the_server) {
  TestServer server(echo_routes());
  IoThreads io;
  auto client = make_client();

  ClientRequest post;
  post.method = "POST";
  // The fragment is for the client alone: the target echoed below ends at x=1.
  post.url = server.url("/echo?x=1#fragment");
  post.headers.add("X-Custom", "value");
  post.body = "payload";
  auto response = io.run(client->send(post));
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 201u);
  EXPECT_EQ(response->headers.get_all("x-reply"), (std::vector<std::string_view>{"one", "two"}));
  auto echo = Json::parse(response->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["target"], "/echo?x=1");
  EXPECT_EQ(echo["body"], "payload");
  EXPECT_EQ(echo["headers"]["x-custom"], "value");
  // The test sets no length; the client derives 7 from "payload".
  EXPECT_EQ(echo["headers"]["content-length"], "7");
  EXPECT_EQ(echo["headers"]["host"], "127.0.0.1:" + std::to_string(server.port()));

  ClientRequest head;
  head.method = "HEAD";
  head.url = server.url("/big");
  auto headed = io.run(client->send(head));
  ASSERT_TRUE(headed.has_value()) << headed.error().report();
  EXPECT_EQ(headed->status, 200u);
  // A HEAD answer states the length of a body that does not follow. A client that waited for those
  // 5000 bytes would hang here.
  EXPECT_EQ(headed->headers.get("Content-Length"), "5000");
  EXPECT_TRUE(headed->body.empty());

  ClientRequest query_only;
  // No path before the query. The 404 shows that the request arrived well formed and merely
  // matched no route.
  query_only.url = "http://127.0.0.1:" + std::to_string(server.port()) + "?q";
  auto missing = io.run(client->send(query_only));
  ASSERT_TRUE(missing.has_value()) << missing.error().report();
  EXPECT_EQ(missing->status, 404u);
}

TEST(http_client, response_size_limit) {
  TestServer server(echo_routes());
  IoThreads io;
  ClientOptions options;
  options.max_response_bytes = 1000;
  auto client = make_client(options);
  ClientRequest request;
  request.url = server.url("/big");
  // The body is five times the limit: the exchange must fail as a whole, not hand back the first
  // 1000 bytes.
  auto response = io.run(client->send(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "response larger than 1000 bytes");
}

TEST(http_client, skips_interim_responses) {
  asio::io_context peer_context;
  // Port 0 lets the kernel choose. The acceptor listens from here on, so the client may connect
  // before the thread reaches accept.
  asio::ip::tcp::acceptor acceptor(peer_context, {asio::ip::make_address("127.0.0.1"), 0});
  std::thread peer([&] {
    boost::system::error_code ec;
    auto socket = acceptor.accept(ec);
    asio::streambuf head;
    asio::read_until(socket, head, "\r\n\r\n", ec);
    // All three heads go out in one write, so the final answer can sit in the client's buffer
    // behind the interim ones. The client has to parse on from there and not drop the rest.
    static constexpr std::string_view kReplies =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal";
    asio::write(socket, asio::buffer(kReplies), ec);
  });
  IoThreads io;
  auto client = make_client();
  ClientRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
  auto response = io.run(client->send(request));
  // Joined before the first ASSERT, which leaves the test on failure: destroying a thread that is
  // still joinable ends the program.
  peer.join();
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "final");
  // The Link field came with the 103 answer and must not leak into the final one.
  EXPECT_FALSE(response->headers.get("Link").has_value());
}

TEST(http_client, rejects_what_it_cannot_send) {
  IoThreads io;
  auto client = make_client();
  // No server runs in this test: these must fail on the URL's text alone. Ports are tried at both
  // edges, 0 and 65536, one past the largest 16-bit number, and with the letter o for a digit.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"ftp://host/x", "invalid URL ftp://host/x: unsupported scheme ftp"},
      {"host/x", "invalid URL host/x: no scheme"},
      {"http:///x", "invalid URL http:///x: bad host"},
      {"http://user@host/", "invalid URL http://user@host/: bad host"},
      {"http://[::1/", "invalid URL http://[::1/: unclosed '['"},
      {"http://[nonsense]/", "invalid URL http://[nonsense]/: bad IPv6 address"},
      {"http://[::1]x/", "invalid URL http://[::1]x/: unexpected text after ']'"},
      {"http://host:0/", "invalid URL http://host:0/: bad port"},
      {"http://host:65536/", "invalid URL http://host:65536/: bad port"},
      {"http://host:8o/", "invalid URL http://host:8o/: bad port"},
      {"http://host/a b", "invalid URL http://host/a b: space or control character in the path"},
  };
  for (const auto& [url, error] : urls) {
    SCOPED_TRACE(url);
    ClientRequest request;
    request.url = url;
    auto response = io.run(client->send(request));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), error);
  }
  ClientRequest injected;
  injected.url = "http://127.0.0.1:1/";
  // Sent as it is, the line break would end this field and start a second one, "Injected".
  injected.headers.add("X-Evil", "a\r\nInjected: yes");
  auto response = io.run(client->send(injected));
  ASSERT_FALSE(response.has_value());
  // The header error, not a failed connect to port 1, shows that the fields are checked in time.
  EXPECT_EQ(response.error().message(), "invalid request header X-Evil");
}

// The probe opens and binds with error codes, so a machine without ::1 skips the test; the
// acceptor made later would throw instead.
TEST(http_client, ipv6_literal_host) {
  asio::io_context probe;
  asio::ip::tcp::acceptor v6(probe);
  boost::system::error_code ec;
  v6.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  v6.close();

  IoThreads io;
  // Built on the context of io, so it must be declared after io and destroyed before it.
  asio::ip::tcp::acceptor acceptor(io.context(), {asio::ip::make_address("::1"), 0});
  async::Event stop;
  auto done = asio::co_spawn(io.context(), serve(acceptor, echo_routes(), stop), asio::use_future);
  auto client = make_client();
  ClientRequest request;
  request.url = "http://[::1]:" + std::to_string(acceptor.local_endpoint().port()) + "/echo";
  auto response = io.run(client->send(request));
  ASSERT_TRUE(response.has_value()) << response.error().report();
  // The brackets belong in the Host field too, or the port would run into the address.
  EXPECT_EQ(Json::parse(response->body)["headers"]["host"], "[::1]:" + std::to_string(acceptor.local_endpoint().port()));
  stop.set();
  // Waits for serve() to return before the acceptor and the event it was given go out of scope.
  EXPECT_TRUE(done.get().has_value());
}

TEST(http_client, total_timeout_covers_a_silent_server) {
  IoThreads io;
  // Listening but never accepting: the kernel completes the handshake, nobody ever answers.
  asio::ip::tcp::acceptor silent(io.context(), {asio::ip::make_address("127.0.0.1"), 0});
  ClientOptions options;
  options.total_timeout = 300ms;
  auto client = make_client(options);
  // The silence falls at different steps: http waits for an answer, https already waits in the TLS
  // handshake. The same deadline and message must cover both.
  for (std::string scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    ClientRequest request;
    request.url = scheme + "://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
    auto start = std::chrono::steady_clock::now();
    auto response = io.run(client->send(request));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), "request timed out after 300 ms");
    // A loose bound for busy machines; it catches a client that reports the timeout but returns
    // far too late.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

TEST(http_client, unreadable_ca_file_fails_creation) {
  ClientOptions options;
  options.ca_file = "/nonexistent/ca.pem";
  // Calls create() directly, since make_client would count the expected failure as an error of the
  // test.
  auto client = HttpClient::create(options);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().message(), "cannot load CA file /nonexistent/ca.pem");
}

// A Python HTTPS server with a throwaway certificate for one DNS name; it answers with the SNI name
// it was given.
class TlsServer {
 public:
  // The members are initialised in the order of their declaration, and each step needs the one
  // before: the directory, the two paths in it, the openssl run that writes both files, then the
  // Python process that loads them.
  explicit TlsServer(const std::string& name)
      : cert_((dir_.path() / "cert.pem").string()),
        key_((dir_.path() / "key.pem").string()),
        made_(testing::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=" + name,
                                    "-addext", "subjectAltName=DNS:" + name, "-keyout", key_, "-out", cert_})),
        process_({"/usr/bin/python3", "-c", R"(
import http.server, ssl, sys
sni = []
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ('tls ok, sni=%s' % (sni[-1] if sni else None)).encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
context.sni_callback = lambda sock, name, ctx: sni.append(name)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)",
                   cert_, key_}) {
    // Python prints the port after the socket is bound and listening, so a client may connect as
    // soon as this line is read.
    port_ = process_.read_line();
  }
  // Tests assert this before they use the port: it is false when openssl failed or no port was
  // read.
  bool ready() const { return made_.exit_code == 0 && !port_.empty(); }
  std::string made_output() const { return made_.output; }
  const std::string& cert() const { return cert_; }
  const std::string& port() const { return port_; }

 private:
  // Declared first and so destroyed last, after the process that works with files in it.
  TempDir dir_;
  std::string cert_;
  std::string key_;
  testing::ProcessResult made_;
  ChildProcess process_;
  std::string port_;
};

TEST(http_client, https_verifies_certificate_and_host_name) {
  TlsServer tls("localhost");
  ASSERT_TRUE(tls.ready()) << tls.made_output();
  IoThreads io;
  ClientOptions trusting;
  // The certificate is self-signed, so it serves as its own CA.
  trusting.ca_file = tls.cert();
  auto client = make_client(trusting);

  ClientRequest request;
  request.url = "https://localhost:" + tls.port() + "/";
  auto response = io.run(client->send(request));
  ASSERT_TRUE(response.has_value()) << response.error().report();
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(response->body, "tls ok, sni=localhost");

  // The certificate names localhost only.
  ClientRequest by_address;
  by_address.url = "https://127.0.0.1:" + tls.port() + "/";
  auto mismatch = io.run(client->send(by_address));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "TLS handshake with 127.0.0.1:" + tls.port() + " failed");
  // The message names the peer; the reason sits deeper in the error, so the whole report is
  // searched. The phrase is OpenSSL's, and another release may word it differently.
  EXPECT_NE(mismatch.error().report().find("IP address mismatch"), std::string::npos) << mismatch.error().report();

  // Without the extra CA the self-signed certificate is not trusted.
  auto default_client = make_client();
  auto untrusted = io.run(default_client->send(request));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().report().find("self-signed certificate"), std::string::npos)
      << untrusted.error().report();
}

TEST(http_client, https_rejects_a_wrong_host_name) {
  TlsServer tls("elsewhere.test");
  ASSERT_TRUE(tls.ready()) << tls.made_output();
  IoThreads io;
  ClientOptions trusting;
  // The certificate is trusted here, which leaves the name as the one thing that can fail: it says
  // elsewhere.test, the URL says localhost.
  trusting.ca_file = tls.cert();
  auto client = make_client(trusting);
  ClientRequest request;
  request.url = "https://localhost:" + tls.port() + "/";
  auto response = io.run(client->send(request));
  ASSERT_FALSE(response.has_value());
  EXPECT_NE(response.error().report().find("hostname mismatch"), std::string::npos) << response.error().report();
}


// Yields "first", then waits well past the deadline of the test below.
struct StalledBody final : BodyStream {
  explicit StalledBody(asio::any_io_executor executor) : timer(executor) {}
  // The first call yields a piece at once; the second sits out the timer and then ends the body
  // with nullopt. A reader with a shorter deadline is therefore cut between the two.
  asio::awaitable<std::optional<std::string>> next() override {
    if (!sent) {
      sent = true;
      co_return std::string("first");
    }
    timer.expires_after(3s);
    boost::system::error_code ec;
    // With the error redirected into ec, a cancelled timer ends the body quietly instead of
    // throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::nullopt;
  }
  asio::steady_timer timer;
  bool sent = false;
};

Handler streaming_routes() {
  Router router;
  router.get("/stalled", [](Request) -> asio::awaitable<Response> {
    Response response;
    // The timer needs an executor, so the handler passes on the one it runs on.
    response.stream = std::make_shared<StalledBody>(co_await asio::this_coro::executor);
    co_return response;
  });
  router.get("/peer", [](Request request) -> asio::awaitable<Response> {
    // The client's port identifies its connection: two requests that get the same number shared
    // one.
    co_return Response::text(200, std::to_string(request.connection->peer.port()));
  });
  // Counts down through redirects: /hop/2 leads to /hop/1, then to /hop/0, which lands. So n is
  // exactly the number of redirects to follow.
  router.get("/hop/{n}", [](Request request) -> asio::awaitable<Response> {
    const int n = std::stoi(request.params["n"]);
    if (n == 0) co_return Response::text(200, "landed " + request.method);
    Response response = Response::empty(302);
    response.headers.add("Location", "/hop/" + std::to_string(n - 1));
    co_return response;
  });
  router.get("/away", [](Request request) -> asio::awaitable<Response> {
    Response response = Response::empty(302);
    // Cuts off the three characters of "to=" and uses the rest undecoded. A query shorter than
    // that makes substr throw.
    response.headers.add("Location", std::string(request.query.substr(3)));
    co_return response;
  });
  auto handler = std::move(router).finish();
  EXPECT_TRUE(handler.has_value());
  return *handler;
}

TEST(http_client, streamed_body_pieces_and_the_deadline_cut) {
  TestServer server(streaming_routes());
  IoThreads io;
  ClientOptions options;
  // Long enough for the first piece, which comes at once, and far below the 3 s wait before the
  // body would end.
  options.total_timeout = 700ms;
  auto client = make_client(options);
  ClientRequest request;
  request.url = server.url("/stalled");
  // Returns with the head while the body is still open, so the pieces can be read one by one.
  auto opened = io.run(client->open(request));
  ASSERT_TRUE(opened.has_value()) << opened.error().report();
  EXPECT_EQ(opened->status, 200u);
  auto first = io.run(opened->body.next());
  ASSERT_TRUE(first.has_value()) << first.error().report();
  EXPECT_EQ(*first, std::optional<std::string>("first"));
  auto cut = io.run(opened->body.next());
  ASSERT_FALSE(cut.has_value());
  // The deadline goes on running after open() has returned; the second piece hits it.
  EXPECT_EQ(cut.error().message(), "request timed out after 700 ms");
}

TEST(http_client, a_large_body_arrives_in_large_pieces) {
  Router router;
  router.get("/mib", [](Request) -> asio::awaitable<Response> { co_return Response::text(200, std::string(1 << 20, 'm')); });
  auto handler = std::move(router).finish();
  ASSERT_TRUE(handler.has_value());
  TestServer server(*handler);
  IoThreads io(1);
  auto client = make_client();
  ClientRequest request;
  request.url = server.url("/mib");
  auto opened = io.run(client->open(request));
  ASSERT_TRUE(opened.has_value()) << opened.error().report();
  std::size_t total = 0;
  std::size_t largest = 0;
  std::size_t pieces = 0;
  for (;;) {
    auto piece = io.run(opened->body.next());
    ASSERT_TRUE(piece.has_value()) << piece.error().report();
    // Two levels: a failed Result is a read error, an empty optional inside a good one is the
    // regular end.
    if (!*piece) break;
    total += (*piece)->size();
    largest = std::max(largest, (*piece)->size());
    ++pieces;
  }
  EXPECT_EQ(total, std::size_t{1} << 20);
  // Each piece is what one read found waiting, not a fixed small slice: a proxy writes each one.
  EXPECT_GT(largest, 16u * 1024) << pieces << " pieces";
}

// A peer on a raw socket that answers every request of every connection with `parts`, written
// apart with a pause between them, then closes the connection when `close` is set.
class ScriptedPeer {
 public:
  ScriptedPeer(std::vector<std::string> parts, bool close)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}), parts_(std::move(parts)), close_(close) {
    // Started in the body, once every member is set up, because accept_loop uses them right away.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. The flag is set before the wake-up connection, so the loop sees it when
  // accept returns. The accept thread is joined before the workers, since it is what adds to them.
  // A worker on a kept connection ends when the client closes, so the client must be gone by then.
  ~ScriptedPeer() {
    stopping_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket wake(context_);  // ends the blocking accept
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& worker : workers_) worker.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  int connections() const { return connections_; }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      // Shared with the worker's lambda, which holds the last reference: the socket closes when
      // that thread is done.
      auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor_.accept(ec));
      if (ec || stopping_) return;
      // Counted after the stop check, so the destructor's own connection is left out.
      ++connections_;
      workers_.emplace_back([this, socket] { answer(*socket); });
    }
  }
  void answer(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::streambuf head;
    while (!ec) {
      const std::size_t n = asio::read_until(socket, head, "\r\n\r\n", ec);
      if (ec) return;
      // read_until may read past the blank line. Dropping just n bytes keeps the start of a next
      // request for the next round.
      head.consume(n);
      for (const auto& part : parts_) {
        asio::write(socket, asio::buffer(part), ec);
        // The pause makes the parts likely to arrive in separate reads rather than merged into
        // one.
        std::this_thread::sleep_for(20ms);
      }
      // Leaving ends the worker and with it the connection, even if the announced length was not
      // reached.
      if (close_) return;
    }
  }

  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> parts_;
  bool close_;
  // Atomic because the accept thread counts while the test thread reads.
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Needs no lock: the accept thread fills it, and the destructor touches it after joining that
  // thread.
  std::vector<std::thread> workers_;
};

// The body pieces of one response read with next(), joined; or the error that ended them.
asio::awaitable<Result<std::string>> read_pieces(HttpClient& client, ClientRequest request) {
  // The request is a parameter by value and lives in the coroutine; the client is a reference and
  // must outlive it.
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return fail(opened.error());
  std::string body;
  for (;;) {
    auto piece = co_await opened->body.next();
    if (!piece) co_return fail(piece.error());
    if (!*piece) co_return body;
    body += **piece;
  }
}

// Each case runs through send() and through open() with next(), which must agree. Two requests go
// to one client, so the peer's count tells whether the first connection was reused: 1 if it was, 2
// if not.
TEST(http_client, bodies_with_a_length_arriving_in_parts) {
  struct Case {
    std::string name;
    std::vector<std::string> parts;
    bool close;
    std::string body;   // empty: the read fails
    int connections;    // after two requests
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // The cut case delivers 6 of the 10 announced bytes and must fail. In the last case the length
  // is 3, so "abc" is the body; the stray "XYZ" makes the connection unfit for reuse, hence two
  // connections.
  const std::vector<Case> cases = {
      {"whole, in three writes, kept", {head + "abc", "defg", "hij"}, false, "abcdefghij", 1},
      {"head apart from the body", {head, "abcdefghij"}, false, "abcdefghij", 1},
      {"cut short by the close", {head + "abc", "def"}, true, "", 2},
      {"bytes past the length are not a next answer",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcXYZ"}, false, "abc", 2},
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(c.name + (whole ? " (read whole)" : " (read in pieces)"));
      // Declared before the client and so destroyed after it, as the peer's destructor waits for
      // workers that read until the client closes.
      ScriptedPeer peer(c.parts, c.close);
      IoThreads io(1);
      auto client = make_client();
      ClientRequest request;
      request.url = peer.url();
      for (int i = 0; i < 2; ++i) {
        // A placeholder failure; both branches below replace it.
        Result<std::string> body = fail("unread");
        if (whole) {
          auto response = io.run(client->send(request));
          body = response ? Result<std::string>(response->body) : Result<std::string>(fail(response.error()));
        } else {
          body = io.run(read_pieces(*client, request));
        }
        if (c.body.empty()) {
          ASSERT_FALSE(body.has_value());
          // Both ways of reading must end in the same error text, not in a shortened body.
          EXPECT_EQ(body.error().chain_text(), "cannot read the response: partial message");
        } else {
          ASSERT_TRUE(body.has_value()) << body.error().report();
          EXPECT_EQ(*body, c.body);
        }
      }
      EXPECT_EQ(peer.connections(), c.connections);
    }
  }
}

TEST(http_client, keeps_connections_for_reuse) {
  TestServer server(streaming_routes());
  IoThreads io(1);
  auto client = make_client();
  ClientRequest request;
  request.url = server.url("/peer");
  auto first = io.run(client->send(request));
  auto second = io.run(client->send(request));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, second->body);  // the same client port: one connection

  ClientOptions no_pool;
  // With no idle connection kept, each request has to open its own and comes from another port.
  no_pool.max_idle_per_origin = 0;
  auto fresh = make_client(no_pool);
  auto third = io.run(fresh->send(request));
  auto fourth = io.run(fresh->send(request));
  ASSERT_TRUE(third && fourth);
  EXPECT_NE(third->body, fourth->body);
}

// An upstream on a raw socket that answers each connection's first request with a kept-alive
// response, then does what the test asks, and reports whether the client closed its end in time.
class RawUpstream {
 public:
  // half_close ends the sending side and can still read, so the test can watch for the client's
  // own close. stay leaves the connection open in both directions.
  enum class Then { half_close, stay };
  explicit RawUpstream(Then then) : then_(then) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    // The address was bound with port 0; this reads back the port the kernel picked.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawUpstream() {
    for (int fd : accepted_) ::close(fd);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts one connection and answers its request (the client waits for the answer meanwhile).
  std::future<void> serve_one() {
    // Runs on a thread of its own because the test blocks in io.run meanwhile. The caller must
    // get() the future before it uses accepted_ again, which this task fills without a lock.
    return std::async(std::launch::async, [this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      accepted_.push_back(fd);
      // Ten seconds at most per receive, so a client that keeps quiet fails the test instead of
      // hanging it. The limit stays on the socket for client_closed_its_end.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string seen;
      char chunk[4096];
      while (seen.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // End of stream, an error or the time limit: gives up without an answer, and the client's
        // request then fails.
        if (n <= 0) return;
        seen.append(chunk, static_cast<std::size_t>(n));
      }
      static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    });
  }
  // After the answer: the upstream closes its side (or stays), then waits up to 10 s for the
  // client's end; true when the client closed it.
  bool client_closed_its_end() {
    const int fd = accepted_.back();
    if (then_ == Then::half_close) ::shutdown(fd, SHUT_WR);
    char byte;
    // Zero means the client closed in an orderly way. The time limit gives -1 and a stray byte
    // gives 1, and both count as not closed.
    return ::recv(fd, &byte, 1, 0) == 0;
  }

 private:
  Then then_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::vector<int> accepted_;
};

TEST(http_client, idle_connections_end_with_their_peer_and_their_idle_time) {
  struct Case {
    std::string name;
    RawUpstream::Then then;
    std::chrono::milliseconds idle_timeout;
  };
  // The upstream waits 10 s. An idle time of 600 s lies far beyond that, so a close must be the
  // reaction to the peer; 300 ms lies well within it, so there the idle time can do it.
  const std::vector<Case> cases = {
      // Kept for a long idle time, but the peer closed it: no CLOSE-WAIT left behind.
      {"peer closes", RawUpstream::Then::half_close, 600s},
      // The peer keeps it open; the pool lets it go once idle for its time.
      {"idle time passes", RawUpstream::Then::stay, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawUpstream upstream(c.then);
    IoThreads io(1);
    ClientOptions options;
    options.idle_timeout = c.idle_timeout;
    auto client = make_client(options);
    ClientRequest request;
    request.url = upstream.url();
    // Started before send(), which returns once this task has answered.
    auto served = upstream.serve_one();
    auto answer = io.run(client->send(request));
    ASSERT_TRUE(answer.has_value()) << answer.error().report();
    EXPECT_EQ(answer->body, "ok");
    // Ensures that the accepted socket is recorded before the next line looks it up.
    served.get();
    EXPECT_TRUE(upstream.client_closed_its_end());
    // The next request opens a new connection and is answered.
    auto again = upstream.serve_one();
    auto second = io.run(client->send(request));
    ASSERT_TRUE(second.has_value()) << second.error().report();
    EXPECT_EQ(second->body, "ok");
    again.get();
  }
}

TEST(http_client, follows_redirects_on_the_same_origin_only) {
  TestServer server(streaming_routes());
  // Same address but another port, which makes it a different origin.
  TestServer other(streaming_routes());
  IoThreads io;
  ClientOptions options;
  options.max_redirects = 10;
  auto client = make_client(options);
  ClientRequest request;
  // Ten redirects, exactly the limit, must still land; /hop/11 below needs one more and fails.
  request.url = server.url("/hop/10");
  auto followed = io.run(client->send(request));
  ASSERT_TRUE(followed.has_value()) << followed.error().report();
  EXPECT_EQ(followed->status, 200u);
  EXPECT_EQ(followed->body, "landed GET");

  request.url = server.url("/hop/11");
  auto too_many = io.run(client->send(request));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message(), "too many redirects (more than 10)");

  request.url = server.url("/away?to=" + other.url("/hop/0"));
  auto away = io.run(client->send(request));
  ASSERT_TRUE(away.has_value()) << away.error().report();
  // A redirect to another origin is no error: the caller gets the 302 with its Location and may
  // decide.
  EXPECT_EQ(away->status, 302u);
  EXPECT_EQ(away->headers.get("location"), other.url("/hop/0"));

  // With default options even a redirect on the same origin is handed back.
  auto plain = make_client();
  request.url = server.url("/hop/1");
  auto unfollowed = io.run(plain->send(request));
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302u);
}

}  // namespace
}  // namespace zov::http
