// Envelope encode and decode throughput, in MB/s and frames/s, for a small (about 200 B) and a
// large (about 1 MiB) envelope, beside msgpack-cxx unpacking the same bytes into its own object
// and packing that object again, as ratios (above 1: ours is faster), in CPU time. Run by hand:
//   bench/pipe_envelope.sh

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <msgpack.hpp>

#include "pipe/envelope.hpp"

using namespace zov;
using namespace zov::server::pipe;

namespace {

PipeEnvelope small_envelope() {
  PipeEnvelope e;
  e.kind = PipeMessageKind::request;
  e.id = "4f1c2b7e9a0d4c55";
  e.method = "fs.read";
  e.origin_nid = 300;
  e.origin_name = "code_zov";
  e.op_id = "op-17";
  e.workspace_root = "/home/user/project";
  e.params = Json{{"path", "/home/user/project/src/main.cpp"}, {"line", 42}};
  return e;
}

// A directory listing: many small objects, the shape of large replies.
PipeEnvelope large_envelope() {
  PipeEnvelope e;
  e.kind = PipeMessageKind::response;
  e.id = "4f1c2b7e9a0d4c55";
  e.origin_nid = 1;
  e.origin_name = "framework.tarnik";
  e.target_nid = 300;
  e.target_name = "code_zov";
  Json entries = Json::array();
  for (int i = 0; entries.size() < 15'400; ++i) {
    entries.push_back({{"name", "file-" + std::to_string(i) + ".txt"},
                       {"size", 1000 + i},
                       {"mtime", 1.7e9 + i / 7.0},
                       {"dir", i % 9 == 0},
                       {"tags", {"src", "generated"}}});
  }
  e.result = Json{{"entries", std::move(entries)}};
  return e;
}

// The CPU time this thread has used, in seconds: on a busy machine wall time would also count the
// time other processes held the CPU, which differs from one measurement to the next.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Repeats `step` until it has used at least half a second of CPU time; the seconds per run.
template <class F>
double time_per_run(F step) {
  std::size_t runs = 0;
  const double start = thread_seconds();
  double elapsed = 0;
  do {
    step();
    ++runs;
    elapsed = thread_seconds() - start;
  } while (elapsed < 0.5);
  return elapsed / static_cast<double>(runs);
}

void row(const char* label, const char* operation, std::size_t bytes, double ours, double theirs) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-7s %-7s %10zu %12.1f %12.0f %14.1f %8.2f\n", label, operation, bytes, mb / ours, 1 / ours,
              mb / theirs, theirs / ours);
}

}  // namespace

int main() {
  std::printf("%-7s %-7s %10s %12s %12s %14s %8s\n", "size", "op", "bytes", "ours MB/s", "frames/s", "cxx MB/s",
              "ratio");
  for (const auto& [label, envelope] : {std::pair{"200 B", small_envelope()}, std::pair{"1 MiB", large_envelope()}}) {
    const std::string frame = *encode_pipe_envelope(envelope);
    std::size_t sink = 0;

    const double encode = time_per_run([&] { sink += encode_pipe_envelope(envelope)->size(); });
    ::msgpack::object_handle handle = ::msgpack::unpack(frame.data(), frame.size());
    const double pack = time_per_run([&] {
      ::msgpack::sbuffer buffer;
      ::msgpack::pack(buffer, handle.get());
      sink += buffer.size();
    });
    row(label, "encode", frame.size(), encode, pack);

    const double decode = time_per_run([&] {
      auto decoded = decode_pipe_envelope(frame);
      if (!std::holds_alternative<DecodedEnvelope>(decoded)) std::exit(1);
      sink += std::get<DecodedEnvelope>(decoded).consumed;
    });
    const double unpack = time_per_run([&] {
      ::msgpack::object_handle unpacked = ::msgpack::unpack(frame.data(), frame.size());
      sink += unpacked.get().via.map.size;
    });
    row(label, "decode", frame.size(), decode, unpack);
    if (sink == 0) std::printf("\n");
  }
}
