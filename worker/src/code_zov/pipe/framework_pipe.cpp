/*
 * Carries frames both ways between the server and the app. Outgoing values are encoded in send,
 * counted against a shared byte budget and queued for the writer thread. Incoming bytes are cut
 * into frames by the reader thread, which asks the relay first and otherwise calls the app under
 * the interpreter lock. Either thread's failure closes the pipe as failed, while an end of input
 * between frames closes it normally. For an orderly stop, the sender is dropped first and the
 * writer is waited for after that.
 */
#include "code_zov/pipe/framework_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "code_zov/pipe/inbound_frames.hpp"
#include "code_zov/python/errors.hpp"
#include "code_zov/python/gil.hpp"
#include "code_zov/python/value_objects.hpp"
#include "code_zov/stderr_line.hpp"
#include "code_zov/values/msgpack_codec.hpp"
#include "zov/core/os_error.hpp"

namespace zov::worker {
namespace {

// The lowest free number from 3 up, so that a copy never lands on a standard stream's number.
int private_copy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the pipe has bytes to read now.
bool input_waiting(int fd) {
  pollfd poll_fd{fd, POLLIN, 0};
  int ready = 0;
  do {
    // A timeout of 0 only asks and does not wait. A hangup also counts as ready, and the read that
    // follows then reports the end.
    ready = ::poll(&poll_fd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

// The app's control(value); false when the interpreter failed (its error is pending).
bool call_control(NativeWorkerModule module, PyRef value) {
  // A null value means that its conversion failed with the interpreter's error pending, so callers
  // treat it like a failing control. The interpreter lock must be held.
  if (!value) return false;
  PyRef result = PyRef::steal(PyObject_CallMethod(module.module, "control", "O", value.get()));
  return static_cast<bool>(result);
}

// The app's refuse_frame(header, reason); false when the interpreter failed.
bool refuse_frame(NativeWorkerModule module, const RefusedFrame& refused) {
  PyRef header = PyRef::steal(service_value_to_object(ServiceValue(refused.header)));
  if (!header) return false;
  PyRef result = PyRef::steal(PyObject_CallMethod(module.module, "refuse_frame", "Os#", header.get(),
                                                  refused.reason.data(),
                                                  static_cast<Py_ssize_t>(refused.reason.size())));
  return static_cast<bool>(result);
}

}  // namespace

std::shared_ptr<FrameworkPipe> FrameworkPipe::take_standard_streams() {
  // Both copies come before the dup2 calls, which close the original descriptors 0 and 1.
  const int input = private_copy(STDIN_FILENO);
  const int output = private_copy(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return std::make_shared<FrameworkPipe>(input, output);
}

FrameworkPipe::FrameworkPipe(int input_fd, int output_fd) : input_fd_(input_fd), output_fd_(output_fd) {}

void FrameworkPipe::close(bool failed) {
  // Set before `closed`, so whoever sees the pipe closed also sees that it failed. A later
  // close(false) does not clear it.
  if (failed) failed_.store(true);
  closed_.store(true);
  closed_signal_.set();
}

void FrameworkPipe::drop_sender() {
  std::shared_ptr<FrameSender> sender;
  {
    std::lock_guard lock(sender_mu_);
    // Moved out under the lock but released after it, as the last handle's destructor closes the
    // queue. A send that still holds a handle keeps the queue open until it is done.
    sender = std::move(sender_);
  }
}

Result<void> FrameworkPipe::send(const ServiceValue& value) {
  if (closed_.load()) return fail(kPipeClosed);
  BoundedBuffer buffer = pipe_frame_buffer();
  if (auto written = write_service_value(buffer, value); !written) return fail(written.error());
  std::shared_ptr<FrameSender> sender;
  {
    std::lock_guard lock(sender_mu_);
    if (!sender_) return fail("writer closed");
    // An own handle keeps the channel open for the rest of this call, even when drop_sender runs
    // meanwhile.
    sender = sender_;
  }
  const std::uint64_t length = buffer.bytes.size();
  std::uint64_t current = in_flight_->load();
  do {
    // The length is compared first so that the subtraction cannot wrap. With 60,000,000 bytes in
    // flight, a frame of 8,000,000 is refused, as only 59,108,864 may be in flight before it. When
    // another thread changes the count, the exchange fails, reloads `current`, and the check runs
    // again.
    if (length > kPipeInFlightBudget || current > kPipeInFlightBudget - length)
      return fail("native pipe byte budget exceeded");
  } while (!in_flight_->compare_exchange_weak(current, current + length));
  PipeFrame frame(std::move(buffer.bytes), in_flight_);
  // A refused frame stays in `frame`, whose destructor gives its reservation back.
  if (!sender->queue().try_push(frame)) return fail("native pipe writer overloaded/closed");
  return {};
}

void FrameworkPipe::run_writer() {
  try {
    // Each frame is destroyed at the end of its pass, so its bytes count as in flight until they
    // are written.
    while (auto frame = queue_->pop_blocking()) {
      if (!write_all(output_fd_, frame->bytes())) {
        fail_writer();
        break;
      }
    }
  } catch (const std::exception& fault) {
    log_worker_line(std::string("pipe writer failed: ") + fault.what());
    fail_writer();
  }
  // Reached after a normal end and after a failure alike; without it wait_writer_done would wait
  // out its whole limit.
  std::lock_guard lock(writer_mu_);
  writer_done_ = true;
  writer_ended_.notify_all();
}

void FrameworkPipe::fail_writer() {
  close(true);
  // Later sends are refused; what is still queued is dropped with its reservations.
  queue_->close();
  while (queue_->try_pop()) {
  }
}

bool FrameworkPipe::wait_writer_done(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(writer_mu_);
  // The flag is tested before waiting, so a writer that has already ended gives true at once, even
  // with a limit of zero.
  return writer_ended_.wait_for(lock, limit, [&] { return writer_done_; });
}

void FrameworkPipe::run_reader(NativeWorkerModule module, std::shared_ptr<SearchEventRelay> relay) {
  try {
    read_frames(module, *relay);
  } catch (const std::exception& fault) {
    log_worker_line(std::string("pipe stopped: ") + fault.what());
    close(true);
  }
}

void FrameworkPipe::read_frames(NativeWorkerModule module, SearchEventRelay& relay) {
  // The bytes from `start` to `end` are read but not yet consumed. A new read happens only when
  // none are left, so it may overwrite the whole buffer.
  std::string buffer(kPipeReadBuffer, '\0');
  std::size_t start = 0;
  std::size_t end = 0;
  InboundFrameReader frames;
  auto stop = [&](const std::string& text) {
    log_worker_line("pipe stopped: " + text);
    close(true);
  };
  for (;;) {
    if (start == end) {
      // Relayed events wait only while more frames are there to join them.
      if (relay.has_pending() && !input_waiting(input_fd_)) relay.flush();
      ssize_t n = 0;
      do {
        n = ::read(input_fd_, buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n < 0) return stop(os_error(errno).message());
      if (n == 0) {
        relay.flush();
        // An end inside a frame means lost data and is a failure; between frames it is the normal
        // close.
        if (frames.started()) return stop(kUnexpectedEnd);
        close(false);
        return;
      }
      start = 0;
      end = static_cast<std::size_t>(n);
    }
    // Gives an error, nothing when the frame needs more bytes, or the count of bytes that
    // completed it. If a frame ends 300 bytes into a read of 8192, `start` becomes 300 and the
    // next pass goes on from there without reading.
    auto fed = frames.feed(std::string_view(buffer).substr(start, end - start));
    if (!fed) return stop(fed.error().message());
    if (!*fed) {
      start = end;
      continue;
    }
    start += **fed;
    // Decided from the header bytes alone, so that a frame the relay does not want is decoded just
    // once, straight into interpreter objects.
    if (relay.wants(read_frame_header(frames.bytes().substr(0, InboundFrameReader::kHeaderBytes)))) {
      const std::size_t frame_bytes = frames.bytes().size();
      InboundFrame frame = frames.take();
      if (auto* envelope = std::get_if<ServiceValue>(&frame)) {
        auto for_app = relay.take(std::move(*envelope), frame_bytes);
        // Nothing returned means that the relay kept the event. The interpreter lock is taken only
        // for what goes on to the app, so relayed events do not wait for it here.
        if (!for_app) continue;
        GilGuard gil;
        if (!call_control(module, PyRef::steal(service_value_to_object(*for_app))))
          return stop("framework control: " + take_python_error().message());
        continue;
      }
      const auto& refused = std::get<RefusedFrame>(frame);
      log_worker_line("pipe frame refused: " + refused.reason);
      GilGuard gil;
      if (!refuse_frame(module, refused)) return stop("framework control: " + take_python_error().message());
      continue;
    }
    // The frame becomes interpreter objects in one go under the lock, with no tree between.
    GilGuard gil;
    // Declared after the guard and so destroyed before it, while the lock is still held.
    ObjectDecoder objects;
    auto frame = frames.take<PyObject*>([&](std::string_view bytes, std::size_t& used) {
      return objects.decode(bytes, DecodeBudget{kFrameByteLimit}, used);
    });
    bool delivered = false;
    if (!frame) {
      // The interpreter could not make the objects: its error stops the pipe, as a failing control does.
    } else if (auto* object = std::get_if<PyObject*>(&*frame)) {
      delivered = call_control(module, PyRef::steal(*object));
    } else {
      // Only this frame is lost: the call it answers or asks is failed by its id, the pipe goes on.
      const auto& refused = std::get<RefusedFrame>(*frame);
      log_worker_line("pipe frame refused: " + refused.reason);
      delivered = refuse_frame(module, refused);
    }
    // The error is taken here, before the guard gives the lock up, since reading it needs the
    // interpreter.
    if (!delivered) return stop("framework control: " + take_python_error().message());
  }
}

// Only builds the value; like other outgoing envelopes it still has to go through send to be
// encoded and queued.
ServiceValue build_app_readiness_notification() {
  return ServiceValue(ValueMap{
      {"jsonrpc", "2.0"},
      {"protocolVersion", ServiceValue(std::uint64_t{1})},
      {"kind", "notification"},
      {"method", "app.readiness"},
      {"originNid", ServiceValue(std::uint64_t{0})},
      {"originName", "code_zov"},
      {"targetNid", ServiceValue(std::uint64_t{1})},
      {"targetName", "framework.tarnik"},
      {"params", ServiceValue(ValueMap{{"status", "ready"}, {"phase", "serving"}})},
  });
}

}  // namespace zov::worker
