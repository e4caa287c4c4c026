#include "web/rpc_codec.hpp"

#include <cstdlib>
#include <cstring>

#include "code_zov/stderr_line.hpp"
#include "code_zov/values/msgpack_codec.hpp"
#include "zov/core/json.hpp"
#include "zov/core/text.hpp"
#include "zov/core/utf8.hpp"
#include "zov/http/deflate.hpp"

namespace zov::worker {
namespace {

constexpr char kMagic[] = {'Z', 'O', 'V', 'C'};
constexpr int kFrameGzipLevel = 6;

std::unexpected<Error> fail_with(std::string_view text) { return fail(std::string(text)); }

std::uint32_t read_be32(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
         (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

void write_be32(std::string& out, std::uint32_t n) {
  out.push_back(char(n >> 24));
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
}

}  // namespace

std::optional<std::string_view> rpc_lane(std::string_view nsp) {
  if (nsp == "/rpc/editor") return "editor";
  if (nsp == "/rpc/explorer") return "explorer";
  if (nsp == "/ui_ipc") return "ui_ipc";
  return std::nullopt;
}

bool is_encoded_emit(std::string_view nsp, std::string_view event) {
  if (nsp == "/rpc/editor") return event == "rpc";
  if (nsp == "/rpc/explorer" || nsp == "/ui_ipc") return event == "rpc.notify";
  return false;
}

Result<bool> check_rpc_codec(std::string_view nsp, const ServiceValue& auth) {
  const bool rpc_namespace = rpc_lane(nsp).has_value();
  if (rpc_namespace && !auth.get_if<ValueMap>()) return fail_with(kMissingRpcCodec);
  if (auto codec = value_map_get_str(auth, "rpcCodec")) {
    if (*codec == "msgpack-v1") return false;
    if (*codec == "msgpack-gzip-v1") {
      if (nsp == "/rpc/editor") return true;
      if (rpc_namespace) return fail_with(kUnsupportedRpcCodec);
      return false;
    }
  }
  if (rpc_namespace) return fail_with(kUnsupportedRpcCodec);
  return false;
}

Result<ServiceValue> decode_rpc_message(const ServiceValue& data, std::string_view lane, bool framed) {
  if (!framed) return decode_rpc_payload(data, lane);
  const auto* frame = data.get_if<Binary>();
  if (frame == nullptr) return fail_with(kBinaryRpcPayloadRequired);
  const std::string& bytes = frame->bytes;
  if (bytes.size() < kRpcFrameHeader || bytes.size() > kRpcPayloadLimit ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 || bytes[4] != 1 || bytes[5] != 0 || bytes[6] != 0 ||
      bytes[7] != 0) {
    return fail_with(kInvalidRpcFrame);
  }
  const std::uint32_t length = read_be32(bytes.data() + 8);
  if (length < 1 || length > kRpcFramePayloadLimit || length != bytes.size() - kRpcFrameHeader) {
    return fail_with(kInvalidRpcFrame);
  }
  return decode_rpc_payload(ServiceValue(Binary{bytes.substr(kRpcFrameHeader)}), lane);
}

Result<ServiceValue> decode_rpc_payload(const ServiceValue& data, std::string_view lane) {
  const auto* payload = data.get_if<Binary>();
  if (payload == nullptr) return fail_with(kBinaryRpcPayloadRequired);
  if (payload->bytes.size() > kRpcPayloadLimit) return fail_with(kInvalidMsgpackPayload);
  const bool metrics = rpc_codec_metrics_enabled();
  const auto started = metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  std::size_t consumed = 0;
  auto value = decode_msgpack_value(payload->bytes, {kFrameByteLimit}, &consumed);
  if (!value || consumed != payload->bytes.size()) return fail_with(kInvalidMsgpackPayload);
  if (metrics) record_rpc_codec_metric(started, "decode", lane, payload->bytes.size(), *value);
  return std::move(*value);
}

Result<ServiceValue> encode_rpc_payload(const ServiceValue& message, std::string_view lane) {
  const bool metrics = rpc_codec_metrics_enabled();
  const auto started = metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  BoundedBuffer buffer{{}, kRpcPayloadLimit, "RPC payload limit exceeded"};
  // Sized once: the encoding is never larger than the limit it is written into.
  const std::size_t size = encoded_size(message);
  if (size > kRpcPayloadLimit) return fail_with(kRpcPayloadNotEncodable);
  buffer.bytes.reserve(size);
  if (!write_service_value(buffer, message)) return fail_with(kRpcPayloadNotEncodable);
  if (metrics) record_rpc_codec_metric(started, "encode", lane, buffer.bytes.size(), message);
  return ServiceValue(Binary{std::move(buffer.bytes)});
}

Result<ServiceValue> encode_rpc_frame(const ServiceValue& payload) {
  const auto* binary = payload.get_if<Binary>();
  if (binary == nullptr) return fail_with(kBinaryRpcPayloadRequired);
  const std::string& bytes = binary->bytes;
  if (bytes.empty() || bytes.size() > kRpcFramePayloadLimit) return fail_with(kRpcPayloadLimitText);
  std::string compressed;
  bool use_compressed = false;
  if (bytes.size() >= kRpcCompressFrom) {
    auto gzipped = http::gzip_bytes(bytes, kFrameGzipLevel);
    if (!gzipped) return fail(gzipped.error());
    compressed = std::move(*gzipped);
    use_compressed = !compressed.empty() && compressed.size() < bytes.size();
  }
  const std::string& body = use_compressed ? compressed : bytes;
  std::string frame;
  frame.reserve(kRpcFrameHeader + body.size());
  frame.append(kMagic, sizeof kMagic);
  frame.push_back(1);
  frame.push_back(use_compressed ? 1 : 0);
  frame.push_back(0);
  frame.push_back(0);
  write_be32(frame, static_cast<std::uint32_t>(bytes.size()));
  frame.append(body);
  return ServiceValue(Binary{std::move(frame)});
}

ServiceValue rpc_parse_error_response(std::string_view text) {
  ValueMap error{{"code", ServiceValue(-32700)}, {"message", ServiceValue(text)}};
  return ServiceValue(ValueMap{{"jsonrpc", ServiceValue("2.0")}, {"id", ServiceValue()}, {"error", std::move(error)}});
}

bool rpc_codec_metrics_switch(const char* value) {
  return value != nullptr && is_valid_utf8(value) && parse_truthy_text(value);
}

bool rpc_codec_metrics_enabled() {
  static const bool enabled = rpc_codec_metrics_switch(std::getenv("CODE_ZOV_RPC_CODEC_METRICS"));
  return enabled;
}

std::string rpc_codec_metric_line(double duration_ms, std::string_view direction, std::string_view lane,
                                  std::size_t bytes, const ServiceValue& message, std::uint64_t ts_ms) {
  OrderedJson line;
  line["bytes"] = bytes;
  line["codec"] = "msgpack-v1";
  line["direction"] = direction;
  line["duration_ms"] = duration_ms;
  line["kind"] = "codec";
  line["lane"] = lane;
  if (auto method = value_map_get_str(message, "method"); method && !method->empty()) line["method"] = *method;
  line["owner"] = "native";
  line["system"] = "code_zov.frontend_rpc_codec";
  line["ts_ms"] = ts_ms;
  return to_compact(line);
}

void record_rpc_codec_metric(std::chrono::steady_clock::time_point started, std::string_view direction,
                             std::string_view lane, std::size_t bytes, const ServiceValue& message) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double duration_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  write_stderr_line(
      rpc_codec_metric_line(duration_ms, direction, lane, bytes, message, ms < 0 ? 0 : static_cast<std::uint64_t>(ms)));
}

}  // namespace zov::worker
