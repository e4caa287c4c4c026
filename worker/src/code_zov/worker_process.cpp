/*
 * Starts the worker's services, serves HTTP on loopback, and stops everything in a fixed order.
 * start_worker_services builds the services and their pipe threads; run_worker then calls the
 * Python module's start, binds the port, installs the signal listeners and announces readiness.
 * Pipe closure, signals and accepted connections meet in one bounded queue that serve alone pops.
 * Once serving ends, run_worker closes the pipe, asks the module to stop within a time limit, and
 * shuts down the observer and the shells. The module's start and stop run on blocking threads
 * under the GIL, not on the event loop.
 */
#include "code_zov/worker_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "code_zov/python/bridge.hpp"
#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "code_zov/stderr_line.hpp"
#include "zov/core/env.hpp"
#include "web/cross_origin.hpp"
#include "web/worker_http.hpp"
#include "zov/async/blocking_pool.hpp"
#include "zov/async/bounded_queue.hpp"
#include "zov/async/oneshot.hpp"
#include "zov/core/os_error.hpp"

namespace zov::worker {
namespace {

using tcp = asio::ip::tcp;

constexpr int kListenBacklog = 128;
constexpr std::size_t kLoopEvents = 256;

// A thread that must exist for the worker to work at all; without it the process stops at once.
template <class F>
void start_thread(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& error) {
    log_worker_line(std::string("failed to spawn thread: ") + error.what());
    // _exit does not flush stdio, so buffered output has to be pushed out before it.
    std::fflush(nullptr);
    ::_exit(101);
  }
}

// The loopback listener: non-blocking, close-on-exec, address reuse on, backlog 128.
Result<int> bind_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The chain stops at the first call that fails, so errno still belongs to that call; address
  // reuse has to be set before bind to count for it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, kListenBacklog) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    return fail(os_error(error));
  }
  return fd;
}

// What the serving loop pops. PipeClosed and Signalled end it in order, AcceptFailed ends it with
// its error, and Accepted keeps it going.
struct PipeClosed {};
struct Signalled {
  int number;
};
// Carries a raw descriptor, which start_connection either hands to a socket or closes.
struct Accepted {
  int fd;
};
struct AcceptFailed {
  Error error;
};
using LoopEvent = std::variant<PipeClosed, Signalled, Accepted, AcceptFailed>;
using LoopEvents = async::BoundedQueue<LoopEvent>;

// Serves one accepted connection in a task of its own; the serving loop never waits for it.
void start_connection(asio::io_context& context, int fd, std::shared_ptr<WorkerHttpService> http) {
  // Each connection gets its own strand, so its handlers do not run at the same time as one
  // another even if several threads run the context.
  tcp::socket stream(asio::make_strand(context));
  boost::system::error_code ec;
  // The socket owns the descriptor only once assign succeeds; on failure it is still ours to
  // close.
  stream.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto executor = stream.get_executor();
  // The completion handler's copy of `http` keeps the service alive until the connection's
  // coroutine ends, and taking the exception without rethrowing keeps one connection's failure out
  // of the event loop.
  asio::co_spawn(executor, http->serve_connection(std::move(stream)), [http](std::exception_ptr) {});
}

// The port the listener is bound to (the given one, or the one the system chose for 0).
std::uint16_t bound_port(int listener, std::uint16_t given) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return given;
  return ntohs(address.sin_port);
}

asio::awaitable<void> watch_pipe(std::shared_ptr<FrameworkPipe> pipe, std::shared_ptr<LoopEvents> events) {
  auto closed = pipe->closed_signal().wait();
  co_await std::move(closed);
  LoopEvent event = PipeClosed{};
  events->try_push(event);
}

// Accepts on the acceptor's own strand, which is also where it is closed.
asio::awaitable<void> watch_accept(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<LoopEvents> events) {
  for (;;) {
    boost::system::error_code ec;
    // Waits for readiness only; the accept itself is done by accept4, which sets close-on-exec and
    // non-blocking in the same call.
    co_await acceptor->async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor aborts a pending wait; the is_open check covers a wait that had already
    // completed without error when the close ran.
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    // Empties the backlog on each wake-up: with three connections pending, three events are pushed
    // and the fourth accept4 gives EAGAIN, which leads back to the wait.
    for (;;) {
      const int fd = ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (fd < 0) {
        auto pushed = events->push(AcceptFailed{os_error(errno)});
        co_await std::move(pushed);
        co_return;
      }
      // This push is awaited, so a full queue holds back further accepts and new connections stay
      // in the kernel's backlog meanwhile.
      auto pushed = events->push(Accepted{fd});
      co_await std::move(pushed);
    }
  }
}

// A signal listener that stays installed until the process ends, so that a later signal of its
// kind has no effect.
Result<void> listen_for(asio::io_context& context, int number, std::shared_ptr<LoopEvents> events) {
  static std::mutex mu;
  // Destroying a signal_set removes its registration and brings back the signal's default action,
  // so a second SIGTERM during the stop would kill the process. The sets are kept here for that
  // reason.
  static std::vector<std::unique_ptr<asio::signal_set>> installed;
  auto set = std::make_unique<asio::signal_set>(context);
  boost::system::error_code ec;
  set->add(number, ec);
  if (ec) return fail(ec.message());
  // Armed once: the first signal becomes an event, and later ones are caught by the set without
  // running a handler.
  set->async_wait([events, number](const boost::system::error_code& error, int) {
    if (error) return;
    LoopEvent event = Signalled{number};
    events->try_push(event);
  });
  std::lock_guard lock(mu);
  installed.push_back(std::move(set));
  return {};
}

// The serving loop: until the pipe closes, a signal, or an accept error. Success for the orderly
// ends, the error otherwise.
asio::awaitable<Result<void>> serve(asio::io_context& context, const WorkerServices& services, int listener,
                                    std::shared_ptr<LoopEvents> events, bool sigint,
                                    std::shared_ptr<WorkerHttpService> http, std::shared_ptr<SocketioServer> socketio) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(context));
  boost::system::error_code assigned;
  acceptor->assign(tcp::v4(), listener, assigned);
  // Posted to the acceptor's strand so that the close cannot run in the middle of a step of
  // watch_accept; the captured pointer keeps the acceptor alive until then.
  auto close_acceptor = [acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  };
  if (assigned) {
    ::close(listener);
    co_return fail(assigned.message());
  }
  asio::co_spawn(context, watch_pipe(services.pipe, events), asio::detached);
  asio::co_spawn(acceptor->get_executor(), watch_accept(acceptor, events), asio::detached);
  Result<void> outcome;
  // Without a SIGINT listener the loop is skipped and serving ends at once as an orderly stop.
  bool orderly = !sigint;
  while (!orderly && outcome) {
    // Catches a closure seen between events; the event from watch_pipe is what wakes a pop that is
    // already waiting.
    if (services.pipe->is_closed()) break;
    auto next = events->pop();
    auto event = co_await std::move(next);
    if (!event) break;
    if (auto* accepted = std::get_if<Accepted>(&*event)) {
      start_connection(context, accepted->fd, http);
    } else if (auto* failed = std::get_if<AcceptFailed>(&*event)) {
      outcome = fail(failed->error);
    } else {
      orderly = true;
    }
  }
  // Runs before abort_connections, which would otherwise cut the connections these disconnects
  // belong to. An accept error skips it.
  if (outcome) {
    // Every socket's disconnect reaches the app before its stop, within the stop's own bound.
    auto closing = close_socketio_server(socketio, kStopCallLimit);
    co_await std::move(closing);
  }
  http->abort_connections();
  close_acceptor();
  co_return outcome;
}

}  // namespace

// Removes the variable whether or not it held a token, so processes started later do not inherit
// it. Belongs before start_worker_services, which takes the token and starts threads that could
// read the environment while it changes.
Result<std::string> take_worker_token() {
  constexpr const char* kVariable = "ZV_APP_WORKER_TOKEN";
  auto token = env_text(kVariable);
  ::unsetenv(kVariable);
  if (!token || token->empty())
    return fail(std::string(kVariable) + " is required: the worker answers only requests that carry its token");
  return std::move(*token);
}

Result<WorkerServices> start_worker_services(const std::filesystem::path& root, std::uint16_t port,
                                             std::string token) {
  WorkerServices services;
  services.root = root;
  services.port = port;
  services.token = std::move(token);
  services.pipe = FrameworkPipe::take_standard_streams();
  // The thread is detached and outlives this call, so it holds its own reference to the pipe.
  start_thread([pipe = services.pipe] { pipe->run_writer(); });
  services.sockets = std::make_shared<NativeSocketRegistry>();
  services.search_relay = std::make_shared<SearchEventRelay>(services.sockets);
  auto native_worker = start_embedded_interpreter(root);
  if (!native_worker) return fail(native_worker.error());
  services.native_worker = *native_worker;
  services.admission = std::make_shared<DomainAdmission>(services.native_worker);
  // The reader needs the module, so it can start only after the interpreter is up.
  start_thread([pipe = services.pipe, module = services.native_worker, relay = services.search_relay] {
    pipe->run_reader(module, relay);
  });
  services.shells = std::make_shared<NativeShellManager>(env_snapshot, services.token);
  // The hub's path on the server admits the observer with the worker's own token.
  services.zez = std::make_shared<ZezObserverSlot>(services.token);
  return services;
}

Result<ServiceValue> call_native_worker_start(WorkerServices services) {
  // Declared first so that it is destroyed last: the PyRefs below drop their references while the
  // GIL is still held.
  GilGuard gil;
  PyRef bridge = PyRef::steal(
      create_bridge({services.pipe, services.sockets, services.search_relay, services.shells, services.zez}));
  if (!bridge) return fail(take_python_error());
  PyRef record = PyRef::steal(PyObject_CallMethod(services.native_worker.module, "start", "O", bridge.get()));
  if (!record) return fail(take_python_error());
  auto value = object_to_service_value(record.get());
  if (!value) return fail(take_python_error());
  return std::move(*value);
}

void call_native_worker_stop(NativeWorkerModule native_worker) {
  GilGuard gil;
  PyRef result = PyRef::steal(PyObject_CallMethod(native_worker.module, "stop", "s", kStopReason));
  // An exception from stop is dropped, since it must not stay pending on this thread after the
  // call.
  if (!result) PyErr_Clear();
}

// Failures before the signal listeners shut down the shells and return without the stop sequence;
// a missing SIGTERM listener and whatever serve returns go through it.
asio::awaitable<Result<void>> run_worker(asio::io_context& context, WorkerServices services) {
  Result<void> outcome;
  {
    auto starting = async::spawn_blocking(call_native_worker_start, services);
    auto record = co_await std::move(starting);
    if (!record) {
      services.shells->shutdown();
      co_return fail(record.error());
    }
    // start may take a while, and the pipe can close meanwhile; this is checked before a port is
    // bound.
    if (services.pipe->is_closed()) {
      services.shells->shutdown();
      co_return fail("framework pipe closed during startup");
    }
    // A missing entry and one that is not a string both give nothing here, and both fail the
    // startup.
    auto agent_icon_dir = value_map_get_str(*record, "agentIconDir");
    if (!agent_icon_dir) {
      services.shells->shutdown();
      co_return fail("missing icon directory");
    }
    auto listener = bind_listener(services.port);
    if (!listener) {
      services.shells->shutdown();
      co_return fail(listener.error());
    }
    // The signal listeners come before the readiness: a signal after the server was told the worker
    // is ready always ends in the orderly stop.
    auto events = std::make_shared<LoopEvents>(kLoopEvents);
    auto term = listen_for(context, SIGTERM, events);
    const bool sigint = term && listen_for(context, SIGINT, events).has_value();
    if (!term) {
      ::close(*listener);
      outcome = fail(term.error());
    }
    if (outcome) {
      // The listener is already bound, so connections made right after this notice wait in the
      // backlog until serve accepts them.
      if (auto queued = services.pipe->send(build_app_readiness_notification()); !queued) {
        ::close(*listener);
        services.shells->shutdown();
        co_return fail(queued.error());
      }
      log_worker_line("native HTTP ready 127.0.0.1:" + std::to_string(services.port));
      WorkerHttpSettings settings{services.root, *agent_icon_dir, bound_port(*listener, services.port),
                                  default_allowed_origins(), services.token};
      // Reads the port and origins from `settings`, so it has to come before the move into the
      // HTTP service.
      auto socketio = build_socketio_server(services.sockets, services.admission,
                                            socketio_origin_rule(settings.port, settings.allowed_origins));
      auto http = std::make_shared<WorkerHttpService>(std::move(settings), services.admission, socketio);
      // serve takes `services` by reference; it lives in this coroutine's frame, which outlasts
      // the await.
      auto serving = serve(context, services, *listener, events, sigint, std::move(http), std::move(socketio));
      outcome = co_await std::move(serving);
    }
  }

  // The stop sequence.
  services.pipe->close(false);
  auto [stopped, stop_done] = async::oneshot<bool>();
  // The job owns its copy of the module and its end of the oneshot, so it can go on after the wait
  // below has timed out and this coroutine has moved on.
  async::default_blocking_pool().post([module = services.native_worker, stopped = std::move(stopped)]() mutable {
    call_native_worker_stop(module);
    stopped.send(true);
  });
  auto stop_wait = stop_done.wait_for(kStopCallLimit);
  (void)co_await std::move(stop_wait);
  services.zez->stop();
  auto shutdown =
      async::spawn_blocking([](std::shared_ptr<NativeShellManager> shells) { shells->shutdown(); }, services.shells);
  (void)co_await std::move(shutdown);
  services.pipe->drop_sender();
  // A failed pipe takes precedence over the serving outcome, even over an error already recorded
  // there.
  if (services.pipe->has_failed()) co_return fail("native framework pipe failed");
  co_return outcome;
}

}  // namespace zov::worker
