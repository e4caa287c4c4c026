// The framework pipe's send side and writer, over a real pipe, and the readiness notification
// through the server's own envelope reader.

#include "code_zov/pipe/framework_pipe.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "code_zov/values/msgpack_codec.hpp"
#include "pipe/frame_reader.hpp"

namespace zov::worker {
namespace {

// Owns both ends of a pipe. A test that closes an end itself sets the field to -1, or the
// destructor would close that number a second time, when it may already belong to another file.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads until end of file, which comes only once the write end is closed everywhere; with it still
// open, this blocks.
std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST(FrameworkPipe, ReadinessPassesTheServersEnvelopeReader) {
  const ServiceValue readiness = build_app_readiness_notification();
  BoundedBuffer frame = pipe_frame_buffer();
  ASSERT_TRUE(write_service_value(frame, readiness));
  server::pipe::PipeFrameReader reader;
  auto envelopes = reader.decode_pipe_frames(frame.bytes);
  ASSERT_TRUE(envelopes) << envelopes.error().to_string();
  ASSERT_EQ(envelopes->size(), 1u);
  const auto& envelope = envelopes->front();
  EXPECT_EQ(envelope.kind, server::pipe::PipeMessageKind::notification);
  EXPECT_EQ(envelope.method, "app.readiness");
  EXPECT_EQ(envelope.origin_nid, 0u);
  EXPECT_EQ(envelope.origin_name, "code_zov");
  EXPECT_EQ(envelope.target_nid, 1u);
  EXPECT_EQ(envelope.target_name, "framework.tarnik");
  EXPECT_EQ(envelope.params, Json::parse(R"({"status":"ready","phase":"serving"})"));
  EXPECT_FALSE(envelope.id);
  const auto& keys = *readiness.get_if<ValueMap>();
  // The map keeps its order, so params has to be written after the eight other fields.
  ASSERT_EQ(keys.size(), 9u);
  EXPECT_EQ(keys.back().first, "params");
}

TEST(FrameworkPipe, TheWriterDrainsWhatWasQueuedThenEnds) {
  Pipe out;
  FrameworkPipe pipe(-1, out.write);
  // All ten fit in the queue before a writer exists. The sender is dropped right after the writer
  // starts, so it must finish the queue before it ends.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pipe.send(ServiceValue(ValueMap{{"seq", i}})));
  std::thread writer([&] { pipe.run_writer(); });
  pipe.drop_sender();
  EXPECT_TRUE(pipe.wait_writer_done(std::chrono::seconds(10)));
  writer.join();
  ::close(out.write);
  out.write = -1;
  const std::string bytes = read_all(out.read);
  // The frames lie back to back with nothing between them: each decode reports the bytes it used,
  // and the next one starts there.
  std::size_t at = 0;
  for (int i = 0; i < 10; ++i) {
    std::size_t used = 0;
    auto value = decode_msgpack_value(std::string_view(bytes).substr(at), {kFrameByteLimit}, &used);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, ServiceValue(ValueMap{{"seq", i}}));
    at += used;
  }
  EXPECT_EQ(at, bytes.size());
  // Written frames have given their bytes back to the budget.
  EXPECT_EQ(pipe.in_flight_bytes(), 0u);
  EXPECT_EQ(pipe.send(ServiceValue(1)).error().message(), "writer closed");
}

TEST(FrameworkPipe, SendRefusals) {
  FrameworkPipe pipe(-1, -1);  // no writer: frames stay queued
  // 64 frames wait; the 65th is refused and its reservation given back.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(pipe.send(ServiceValue(i)));
  const auto held = pipe.in_flight_bytes();
  auto full = pipe.send(ServiceValue(64));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "native pipe writer overloaded/closed");
  EXPECT_EQ(pipe.in_flight_bytes(), held);

  FrameworkPipe budget(-1, -1);
  // Two of these take about 60 of the 64 MiB; a third would bring it to 90.
  const ServiceValue thirty_mib(Binary{std::string(30 << 20, 'x')});
  ASSERT_TRUE(budget.send(thirty_mib));
  ASSERT_TRUE(budget.send(thirty_mib));
  auto over = budget.send(thirty_mib);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "native pipe byte budget exceeded");
  // Up to exactly 64 MiB is allowed.
  const auto room = kPipeInFlightBudget - budget.in_flight_bytes();
  // A binary value of this size has a 5-byte header, one marker and four length bytes. The two
  // frames before leave 4,194,294 bytes, so 4,194,289 bytes of data fill the budget exactly.
  ASSERT_TRUE(budget.send(ServiceValue(Binary{std::string(room - 5, 'y')})));
  EXPECT_EQ(budget.in_flight_bytes(), kPipeInFlightBudget);

  // The data alone reaches the frame limit, so the header pushes it over. This pipe's queue is
  // still full, yet the error is the encoder's: encoding comes before queueing.
  auto oversize = pipe.send(ServiceValue(Binary{std::string(kFrameByteLimit, 'z')}));
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().message(), "error while writing multi-byte MessagePack value");

  // The queue is still full here too, but a closed pipe is reported first. Closing with false does
  // not count as a failure.
  pipe.close(false);
  EXPECT_EQ(pipe.send(ServiceValue(1)).error().message(), "framework pipe closed");
  EXPECT_TRUE(pipe.is_closed());
  EXPECT_FALSE(pipe.has_failed());
  EXPECT_TRUE(pipe.closed_signal().is_set());
}

TEST(FrameworkPipe, AFailedWriteFailsThePipeAndDropsWhatWaits) {
  Pipe out;
  ::close(out.read);
  out.read = -1;  // nobody reads: the write fails (SIGPIPE is ignored by the worker)
  ::signal(SIGPIPE, SIG_IGN);
  FrameworkPipe pipe(-1, out.write);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pipe.send(ServiceValue(i)));
  // The sender is not dropped in this test: the failed write alone must end the writer and release
  // the bytes of the frames behind it.
  std::thread writer([&] { pipe.run_writer(); });
  EXPECT_TRUE(pipe.wait_writer_done(std::chrono::seconds(10)));
  writer.join();
  EXPECT_TRUE(pipe.has_failed());
  EXPECT_TRUE(pipe.is_closed());
  EXPECT_EQ(pipe.in_flight_bytes(), 0u);
}

}  // namespace
}  // namespace zov::worker
