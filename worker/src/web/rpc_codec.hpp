#pragma once
// The MessagePack form of the JSON-RPC messages of the worker's RPC namespaces: the codec a
// connection declares, bare payloads, the 12-byte "ZOVC" frame of gzip-capable editor connections,
// the parse-error reply and the optional metrics lines.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "code_zov/values/service_value.hpp"
#include "zov/core/error.hpp"

namespace zov::worker {

inline constexpr std::size_t kRpcPayloadLimit = 8'388'608;
inline constexpr std::size_t kRpcFrameHeader = 12;
inline constexpr std::size_t kRpcFramePayloadLimit = kRpcPayloadLimit - kRpcFrameHeader;
inline constexpr std::size_t kRpcCompressFrom = 1024;

inline constexpr std::string_view kMissingRpcCodec = "missing_rpc_codec";
inline constexpr std::string_view kUnsupportedRpcCodec = "unsupported_rpc_codec";
inline constexpr std::string_view kBinaryRpcPayloadRequired = "binary_rpc_payload_required";
inline constexpr std::string_view kInvalidRpcFrame = "invalid_rpc_frame";
inline constexpr std::string_view kInvalidMsgpackPayload = "invalid_msgpack_payload";
inline constexpr std::string_view kRpcPayloadNotEncodable = "rpc_payload_not_encodable";
inline constexpr std::string_view kRpcPayloadLimitText = "rpc_payload_limit";

// The RPC lane of a namespace ("editor", "explorer", "ui_ipc"), none for the others.
std::optional<std::string_view> rpc_lane(std::string_view nsp);

// Whether `event` emitted on `nsp` travels MessagePack-encoded ("rpc" on the editor namespace,
// "rpc.notify" on the other two lanes).
bool is_encoded_emit(std::string_view nsp, std::string_view event);

// The connection's `framed` flag from the handshake auth; on an RPC lane "missing_rpc_codec" when
// the auth is no map (or absent), "unsupported_rpc_codec" when it names no codec the lane speaks.
Result<bool> check_rpc_codec(std::string_view nsp, const ServiceValue& auth);

// The JSON-RPC message carried by the data of an incoming "rpc" event.
Result<ServiceValue> decode_rpc_message(const ServiceValue& data, std::string_view lane, bool framed);
// One bare MessagePack payload, consumed exactly.
Result<ServiceValue> decode_rpc_payload(const ServiceValue& data, std::string_view lane);
// The message's MessagePack form as a binary value.
Result<ServiceValue> encode_rpc_payload(const ServiceValue& message, std::string_view lane);
// An encoded payload as a "ZOVC" frame, gzip-compressed from 1024 bytes on when that is smaller.
Result<ServiceValue> encode_rpc_frame(const ServiceValue& payload);

// {"jsonrpc": "2.0", "id": nil, "error": {"code": -32700, "message": text}}.
ServiceValue rpc_parse_error_response(std::string_view text);

// CODE_ZOV_RPC_CODEC_METRICS, read once per process.
bool rpc_codec_metrics_enabled();
// The switch's rule: "1", "on", "yes" or "true", blanks around and letter case aside.
bool rpc_codec_metrics_switch(const char* value);
// One metrics line on standard error.
void record_rpc_codec_metric(std::chrono::steady_clock::time_point started, std::string_view direction,
                             std::string_view lane, std::size_t bytes, const ServiceValue& message);
// The line itself, for `ts_ms` milliseconds since the epoch.
std::string rpc_codec_metric_line(double duration_ms, std::string_view direction, std::string_view lane,
                                  std::size_t bytes, const ServiceValue& message, std::uint64_t ts_ms);

}  // namespace zov::worker
