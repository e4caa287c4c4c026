// RPC codec throughput, in MB/s of MessagePack payload, for a small request and 64 KiB and 4 MiB
// editor results: our payload decode and encode beside msgpack-cxx unpacking and packing the same
// bytes, and our framing beside zlib's gzip level 6 on the same payload, as ratios (above 1: ours
// is faster), in CPU time. Writes each payload to the folder given, for bench/rpc_codec.sh to time
// python3-msgpack on the same bytes. Run by hand:
//   bench/rpc_codec.sh

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include <msgpack.hpp>

#include "web/rpc_codec.hpp"

using namespace zov;
using namespace zov::worker;

namespace {

ServiceValue small_request() {
  return ServiceValue(ValueMap{{"jsonrpc", "2.0"},
                               {"id", 17},
                               {"method", "editor.open"},
                               {"params", ServiceValue(ValueMap{{"path", "/home/user/project/src/main.cpp"},
                                                                {"line", 42},
                                                                {"column", 7}})}});
}

// An editor result of about `bytes`: file text in lines with their decorations.
ServiceValue editor_result(std::size_t bytes) {
  ValueArray lines;
  std::size_t total = 0;
  for (int i = 0; total < bytes; ++i) {
    std::string text = "    auto value_" + std::to_string(i) + " = compute(value_" + std::to_string(i - 1) + ", 42);";
    total += text.size() + 24;
    lines.push_back(ServiceValue(ValueMap{{"n", i}, {"text", std::move(text)}, {"dirty", i % 7 == 0},
                                          {"weight", 0.5 + i}}));
  }
  return ServiceValue(ValueMap{{"jsonrpc", "2.0"}, {"id", 18}, {"result", ServiceValue(std::move(lines))}});
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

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

std::string gzip6(const std::string& input) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void row(const char* label, const char* operation, std::size_t bytes, double ours, double theirs) {
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-8s %-8s %10zu %12.1f %14.1f %8.2f\n", label, operation, bytes, mb / ours, mb / theirs, theirs / ours);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string out_dir = argc > 1 ? argv[1] : "";
  std::printf("%-8s %-8s %10s %12s %14s %8s\n", "value", "op", "bytes", "ours MB/s", "peer MB/s", "ratio");
  const std::pair<const char*, ServiceValue> values[] = {
      {"small", small_request()}, {"64KiB", editor_result(64 * 1024)}, {"4MiB", editor_result(4 * 1024 * 1024)}};
  std::size_t sink = 0;
  for (const auto& [label, value] : values) {
    const ServiceValue payload = *encode_rpc_payload(value, "editor");
    const std::string& bytes = payload.get_if<Binary>()->bytes;
    if (!out_dir.empty()) std::ofstream(out_dir + "/" + label + ".msgpack", std::ios::binary) << bytes;

    const double decode = time_per_run([&] { sink += decode_rpc_payload(payload, "editor")->is_nil() ? 0 : 1; });
    const double unpack = time_per_run([&] {
      ::msgpack::object_handle unpacked = ::msgpack::unpack(bytes.data(), bytes.size());
      sink += unpacked.get().via.map.size;
    });
    row(label, "decode", bytes.size(), decode, unpack);

    const double encode = time_per_run([&] { sink += encode_rpc_payload(value, "editor")->get_if<Binary>()->bytes.size(); });
    ::msgpack::object_handle handle = ::msgpack::unpack(bytes.data(), bytes.size());
    const double pack = time_per_run([&] {
      ::msgpack::sbuffer buffer;
      ::msgpack::pack(buffer, handle.get());
      sink += buffer.size();
    });
    row(label, "encode", bytes.size(), encode, pack);

    const double frame = time_per_run([&] { sink += encode_rpc_frame(payload)->get_if<Binary>()->bytes.size(); });
    const double zlib = time_per_run([&] { sink += gzip6(bytes).size(); });
    row(label, "frame", bytes.size(), frame, zlib);
  }
  if (sink == 0) std::printf("\n");
}
