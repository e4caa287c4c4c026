// A socket.io server for the interoperability tests: prints "listening <port>" and serves until
// SIGTERM/SIGINT. Flags: --websocket-only, --ping-interval MS, --ping-timeout MS, --max-payload BYTES,
// --send-buffer BYTES.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zov/async/event.hpp"
#include "zov/async/runtime.hpp"
#include "zov/http/server.hpp"
#include "zov/socketio/server.hpp"

using namespace zov;
using socketio::Json;
using socketio::SocketPtr;

namespace {

// Options without a flag keep their defaults, and an unknown flag is passed over.
socketio::ServerOptions parse_options(int argc, char** argv) {
  socketio::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Takes the argument after the flag and moves i onto it, so that the loop goes on behind the
    // value: "--ping-timeout 300" uses up two arguments. Text without leading digits reads as 0.
    auto number = [&] { return std::strtoull(argv[++i], nullptr, 10); };
    if (flag == "--websocket-only") options.allow_polling = false;
    else if (flag == "--ping-interval") options.ping_interval = std::chrono::milliseconds(number());
    else if (flag == "--ping-timeout") options.ping_timeout = std::chrono::milliseconds(number());
    else if (flag == "--max-payload") options.max_payload = number();
    else if (flag == "--send-buffer") options.max_send_buffer_bytes = number();
  }
  return options;
}

// The events every test client relies on.
void register_events(socketio::Namespace ns, const SocketPtr& socket) {
  // The argument array comes back as the ack's own argument list, so each argument returns in its
  // place.
  socket->on("echo", [](const SocketPtr&, Json args, socketio::Ack ack) { ack(std::move(args)); });
  socket->on("whoami", [](const SocketPtr& s, Json, socketio::Ack ack) {
    const auto& hs = s->handshake();
    Json headers = Json::object();
    for (const auto& [name, value] : hs.headers) headers[name] = value;
    ack(Json::array({{{"id", s->id()},
                      {"nsp", s->nsp()},
                      {"auth", hs.auth},
                      {"query", hs.query},
                      {"peer", hs.peer ? hs.peer->address().to_string() : ""},
                      {"headers", headers}}}));
  });
  // Asks the client a question and reports its ack (or the failure) as "answer".
  socket->on("ask", [](const SocketPtr& s, Json args, socketio::Ack ack) {
    // The reply may come up to two seconds later, when the socket may be gone. A shared pointer in
    // the callback would keep the socket alive for as long as the question is pending.
    std::weak_ptr<socketio::Socket> weak = s;
    s->emit_with_ack("question", args, std::chrono::milliseconds(2000), [weak](zov::Result<Json> reply) {
      auto s = weak.lock();
      if (!s) return;
      if (reply) s->emit("answer", Json::array({{{"ok", true}, {"args", *reply}}}));
      else s->emit("answer", Json::array({{{"ok", false}, {"error", reply.error().message()}}}));
    });
    // Sent without waiting for the client's reply, which is reported separately as "answer".
    ack(Json::array({"asked"}));
  });
  socket->on("join", [](const SocketPtr& s, Json args, socketio::Ack ack) {
    s->join(args.at(0).get<std::string>());
    ack(Json::array({"joined"}));
  });
  // The lambda holds its own copy of the namespace handle, and mutable lets it call non-const
  // methods on that copy.
  socket->on("to_room", [ns](const SocketPtr& s, Json args, socketio::Ack ack) mutable {
    // The arguments are the room and the message; the room gets the message together with the
    // sender's id.
    ns.emit_to(args.at(0).get<std::string>(), "room_message", Json::array({args.at(1), s->id()}), s->id());
    ack(Json::array({"sent"}));
  });
  socket->on("broadcast", [ns](const SocketPtr& s, Json args, socketio::Ack ack) mutable {
    ns.emit("broadcast", args, s->id());
    ack(Json::array({"sent"}));
  });
  // Broadcasts `count` blobs of `size` bytes to everyone else.
  socket->on("flood", [ns](const SocketPtr& s, Json args, socketio::Ack ack) mutable {
    const auto count = args.at(0).get<std::size_t>();
    const std::string blob(args.at(1).get<std::size_t>(), 'x');
    // Each blob carries its index, so a receiver can tell order and gaps: a count of 3 sends 0, 1
    // and 2, and then acks 3.
    for (std::size_t i = 0; i < count; ++i) ns.emit("flood", Json::array({i, blob}), s->id());
    ack(Json::array({count}));
  });
  socket->on("disconnect_me", [](const SocketPtr& s, Json, socketio::Ack) { s->disconnect(); });
}

// Holds the server by reference across its suspensions, so the server must live until the
// coroutine ends; main sees to that by blocking on it.
asio::awaitable<Result<void>> run(socketio::Server& server) {
  auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free one, so several servers can run side by side; the line
  // printed next tells the tests which it is.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("listening %u\n", unsigned(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered in blocks, so without the flush a test waiting for the port would
  // not see the line.
  std::fflush(stdout);
  async::Event stop;
  asio::signal_set signals(executor, SIGINT, SIGTERM);
  // The sessions close first: a pending long-poll is an answer under way, which serve waits for.
  signals.async_wait([&stop, &server](const boost::system::error_code&, int) {
    server.close();
    stop.set();
  });
  http::ServerOptions options;
  options.body_watch = server.body_watch();
  auto result = co_await http::serve(acceptor, server.handler(), stop, options);
  // Covers serve ending by itself, for instance with an error; after a signal this is the second
  // call.
  server.close();
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  async::Runtime runtime(4);
  socketio::Server server(parse_options(argc, argv));
  // The connect handler needs the namespace that add_namespace is only about to return. The shared
  // optional exists first and is filled by the assignment; the handlers read it only once clients
  // connect, and run starts listening after that.
  auto root = std::make_shared<std::optional<socketio::Namespace>>();
  *root = server.add_namespace("/", [root](const SocketPtr& socket) -> std::expected<void, socketio::Refusal> {
    const Json& auth = socket->handshake().auth;
    // A client without a token gets the empty default and is admitted.
    if (auth.value("token", "") == "refuse") {
      return std::unexpected(socketio::Refusal{"not allowed", Json{{"reason", "bad token"}}});
    }
    // Rooms joined before the socket is admitted.
    if (auto rooms = auth.find("rooms"); rooms != auth.end() && rooms->is_array()) {
      // Rooms given by the client's auth payload must be strings, as get throws on any other type.
      for (const auto& room : *rooms) socket->join(room.get<std::string>());
    }
    // One star goes through the shared pointer, the other through the optional.
    register_events(**root, socket);
    return {};
  }, [root](const SocketPtr& socket, const std::string& reason) {
    // Tells the room "watchers" who left, from which rooms.
    Json rooms = Json::array();
    // Relies on the socket still listing its rooms when this handler runs.
    for (const auto& room : socket->rooms()) rooms.push_back(room);
    (*root)->emit_to("watchers", "left", Json::array({socket->id(), rooms, reason}));
  });
  // A second namespace with the same events but no refusal, no rooms from auth and no notice on
  // leaving.
  auto other = std::make_shared<std::optional<socketio::Namespace>>();
  *other = server.add_namespace("/other", [other](const SocketPtr& socket) -> std::expected<void, socketio::Refusal> {
    register_events(**other, socket);
    return {};
  });
  // Blocks until a signal has stopped the server or serving has failed; a failure is printed and
  // gives exit code 1.
  auto result = runtime.block_on(run(server));
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
