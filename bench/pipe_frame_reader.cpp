// Pipe frame reader throughput on 1 KiB, 64 KiB and 32 MiB envelopes fed in 64 KiB pieces, beside
// python3-msgpack's Unpacker fed the same bytes the same way, as a ratio. Run by hand:
//   ninja -C build pipe_frame_reader_bench && build/server/pipe_frame_reader_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pipe/frame_reader.hpp"

using namespace zov;
using namespace zov::server::pipe;
using Clock = std::chrono::steady_clock;

namespace {

// The Python script in python() writes this size out as 65536, so a change here must be made there
// too or the two readers are fed differently.
constexpr std::size_t kPiece = 65'536;

// Repeats one encoded frame, so the stream always ends on a frame boundary and may pass
// total_bytes by less than one frame. envelope_bytes must be at least 120, or the unsigned
// subtraction for the padding wraps; 1024 gives 904 bytes of padding.
std::string stream_of(std::size_t envelope_bytes, std::size_t total_bytes) {
  PipeEnvelope envelope;
  envelope.kind = PipeMessageKind::notification;
  envelope.method = "bench.frame";
  envelope.origin_nid = 300;
  envelope.origin_name = "worker";
  envelope.params = Json{{"pad", std::string(envelope_bytes - 120, 'x')}};
  const std::string frame = *encode_pipe_envelope(envelope);
  std::string stream;
  while (stream.size() < total_bytes) stream += frame;
  return stream;
}

double ours(const std::string& stream, std::size_t& frames) {
  const auto start = Clock::now();
  // One reader lives across all pieces because a frame can span many of them: a 32 MiB envelope
  // takes about 512.
  PipeFrameReader reader;
  frames = 0;
  for (std::size_t at = 0; at < stream.size(); at += kPiece) {
    // substr clamps at the end, so the last piece may be shorter than kPiece.
    auto decoded = reader.decode_pipe_frames(std::string_view(stream).substr(at, kPiece));
    if (!decoded) {
      std::fprintf(stderr, "decode failed: %s\n", decoded.error().to_string().c_str());
      std::exit(1);
    }
    frames += decoded->size();
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double python(const std::string& stream) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto data = dir / "pipe_frame_reader_bench.bin";
  const auto out = dir / "pipe_frame_reader_bench.txt";
  // The temporary stream closes at the end of this statement, which flushes the data before Python
  // opens it.
  std::ofstream(data, std::ios::binary) << stream;
  // The shell receives this inside double quotes, so the script keeps to single quotes. Its clock
  // starts after the file is read, leaving interpreter start and disk time out of the result.
  const std::string script =
      "import msgpack, sys, time\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "start = time.perf_counter()\n"
      "u = msgpack.Unpacker(raw=False, max_buffer_size=64 * 1024 * 1024)\n"
      "n = 0\n"
      "for at in range(0, len(data), 65536):\n"
      "    u.feed(data[at:at + 65536])\n"
      "    for _ in u: n += 1\n"
      "print(time.perf_counter() - start)\n";
  const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + data.string() + " > " + out.string();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "python3-msgpack run failed\n");
    std::exit(1);
  }
  double seconds = 0;
  std::ifstream(out) >> seconds;
  std::filesystem::remove(data);
  std::filesystem::remove(out);
  return seconds;
}

}  // namespace

int main() {
  std::printf("%-10s %10s %12s %12s %14s %8s\n", "envelope", "frames", "ours MB/s", "frames/s", "python MB/s", "ratio");
  for (const auto& [label, size] : {std::pair{"1 KiB", std::size_t{1024}}, std::pair{"64 KiB", std::size_t{65'536}},
                                    std::pair{"32 MiB", std::size_t{32u << 20} - 1024}}) {
    const auto stream = stream_of(size, std::size_t{256} << 20);
    std::size_t frames = 0;
    const double mine = ours(stream, frames);
    const double theirs = python(stream);
    const double mb = static_cast<double>(stream.size()) / 1e6;
    // Python's seconds over ours: 2 s against 1 s prints 2.00, so above 1 ours is faster.
    std::printf("%-10s %10zu %12.1f %12.0f %14.1f %8.2f\n", label, frames, mb / mine, frames / mine, mb / theirs,
                theirs / mine);
  }
}
