#include "pipe/envelope.hpp"

#include <array>

#include "zov/core/utf8.hpp"
#include "zov/msgpack/reader.hpp"
#include "zov/msgpack/writer.hpp"

namespace zov::server::pipe {
namespace {

using msgpack::Item;
using msgpack::Type;

constexpr std::array<std::string_view, 7> kKindNames = {"hello",        "request", "response", "notification",
                                                        "progress",     "cancel",  "error"};
constexpr std::array<std::string_view, 18> kFieldNames = {
    "jsonrpc",    "protocolVersion", "kind",       "id",           "method",        "originNid",
    "originName", "targetNid",       "targetName", "projectGeneration", "workspaceRoot", "correlationId",
    "opId",       "sequence",        "params",     "result",       "error",         "reason"};
constexpr std::array<std::string_view, 4> kErrorFieldNames = {"code", "message", "retryable", "details"};

enum Field { jsonrpc, protocol_version, kind, id, method, origin_nid, origin_name, target_nid, target_name,
             project_generation, workspace_root, correlation_id, op_id, sequence, params, result, error, reason };

// Decoding fails as the reader does: an end inside the value, or a value that is not acceptable.
template <class T>
using Decoded = msgpack::ReadResult<T>;

std::unexpected<msgpack::ReadError> failure(std::string text) {
  return std::unexpected(msgpack::ReadError{msgpack::ReadError::Kind::invalid, std::move(text)});
}

std::string describe(const Item& item) {
  switch (item.type) {
    case Type::nil: return "unit value";
    case Type::boolean: return std::string("boolean `") + (item.boolean ? "true" : "false") + "`";
    case Type::unsigned_integer: return "integer `" + std::to_string(item.unsigned_value) + "`";
    case Type::signed_integer: return "integer `" + std::to_string(item.signed_value) + "`";
    case Type::float32:
    case Type::float64: return "floating point `" + std::to_string(item.float_value) + "`";
    case Type::str: return "string \"" + utf8_lossy(item.bytes) + "\"";
    case Type::bin: return "byte array";
    case Type::array: return "sequence";
    case Type::map: return "map";
    case Type::ext: return "extension value";
    case Type::reserved: return "reserved marker 0xc1";
  }
  return "value";
}

std::unexpected<msgpack::ReadError> invalid_type(const Item& item, std::string_view expected) {
  return failure("invalid type: " + describe(item) + ", expected " + std::string(expected));
}

template <std::size_t N>
std::string name_list(const std::array<std::string_view, N>& names) {
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

template <class T>
void set_integer(T& target, std::uint64_t value) {
  target = static_cast<T>(value);
}
template <class T>
void set_integer(std::optional<T>& target, std::uint64_t value) {
  target = static_cast<T>(value);
}

class EnvelopeReader {
 public:
  explicit EnvelopeReader(std::string_view window) : reader_(window) {}

  // Fills `envelope`, which starts out as a default one.
  Decoded<void> read(PipeEnvelope& envelope) {
    auto header = next();
    if (!header) return std::unexpected(header.error());
    if (header->type != Type::map) return invalid_type(*header, "struct PipeEnvelope");
    std::array<bool, 18> seen{};
    std::size_t previous = kFieldNames.size() - 1;
    for (std::uint32_t i = 0; i < header->count; ++i) {
      auto field = key(kFieldNames, previous);
      if (!field) return std::unexpected(field.error());
      if (!*field) {
        if (auto skipped = skip(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      const std::size_t index = **field;
      if (seen[index]) return failure("duplicate field `" + std::string(kFieldNames[index]) + "`");
      seen[index] = true;
      if (auto value = read_field(static_cast<Field>(index), envelope); !value) return std::unexpected(value.error());
    }
    for (Field required : {jsonrpc, protocol_version, kind, origin_nid, origin_name})
      if (!seen[required]) return failure("missing field `" + std::string(kFieldNames[required]) + "`");
    return {};
  }

  std::size_t offset() const { return reader_.offset(); }

 private:
  Decoded<Item> next() { return reader_.next(); }

  Decoded<void> skip() { return msgpack::skip_value(reader_, {kMaxFrameDepth}, depth_); }

  // The field a key selects by name or position; nullopt for a key that selects nothing. Writers
  // put the fields in declared order, so the names are tried from the one after `previous` on.
  template <std::size_t N>
  Decoded<std::optional<std::size_t>> key(const std::array<std::string_view, N>& names, std::size_t& previous) {
    auto item = next();
    if (!item) return std::unexpected(item.error());
    if (item->type == Type::str || item->type == Type::bin) {
      std::size_t i = previous;
      for (std::size_t tried = 0; tried < N; ++tried) {
        i = i + 1 == N ? 0 : i + 1;
        if (item->bytes == names[i]) {
          previous = i;
          return std::optional<std::size_t>(i);
        }
      }
      return std::optional<std::size_t>();
    }
    if (item->type == Type::unsigned_integer)
      return item->unsigned_value < N ? std::optional<std::size_t>(item->unsigned_value) : std::nullopt;
    return invalid_type(*item, "field identifier");
  }

  // The text, still in the frame.
  Decoded<std::string_view> string_value(const Item& item) {
    if ((item.type == Type::str || item.type == Type::bin) && is_valid_utf8(item.bytes)) return item.bytes;
    if (item.type == Type::str) return failure("invalid UTF-8 in a string");
    return invalid_type(item, "a string");
  }

  Decoded<std::uint64_t> integer_value(const Item& item, std::uint64_t max, std::string_view word) {
    if (item.type == Type::unsigned_integer) {
      if (item.unsigned_value > max) return failure("invalid value: " + describe(item) + ", expected " + std::string(word));
      return item.unsigned_value;
    }
    if (item.type == Type::signed_integer) {
      if (item.signed_value < 0 || static_cast<std::uint64_t>(item.signed_value) > max)
        return failure("invalid value: " + describe(item) + ", expected " + std::string(word));
      return static_cast<std::uint64_t>(item.signed_value);
    }
    return invalid_type(item, word);
  }

  Decoded<Json> json_value() { return msgpack::read_json(reader_, {kMaxFrameDepth}, depth_); }

  Decoded<PipeMessageKind> kind_value(const Item& item) {
    if (item.type == Type::str || item.type == Type::bin) {
      for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (item.bytes == kKindNames[i]) return static_cast<PipeMessageKind>(i);
      return failure("unknown variant `" + utf8_lossy(item.bytes) + "`, expected " + name_list(kKindNames));
    }
    if (item.type == Type::unsigned_integer) {
      if (item.unsigned_value < kKindNames.size()) return static_cast<PipeMessageKind>(item.unsigned_value);
      return failure("invalid value: " + describe(item) + ", expected variant index 0 <= i < 7");
    }
    if (item.type == Type::map) {
      if (item.count != 1) return failure("invalid length " + std::to_string(item.count) + ", expected map with a single key");
      auto name = next();
      if (!name) return std::unexpected(name.error());
      if (name->type == Type::map || name->type == Type::array) return invalid_type(*name, "variant identifier");
      auto variant = kind_value(*name);
      if (!variant) return variant;
      auto unit = next();
      if (!unit) return std::unexpected(unit.error());
      if (unit->type != Type::nil) return invalid_type(*unit, "unit variant");
      return variant;
    }
    return invalid_type(item, "variant identifier");
  }

  Decoded<PipeError> error_value(const Item& item) {
    PipeError out;
    if (item.type == Type::array) {
      if (item.count != 4)
        return failure("invalid length " + std::to_string(item.count) + ", expected struct PipeError with 4 elements");
      for (std::size_t index = 0; index < 4; ++index)
        if (auto read = error_field(index, out); !read) return std::unexpected(read.error());
      return out;
    }
    if (item.type != Type::map) return invalid_type(item, "struct PipeError");
    std::array<bool, 4> seen{};
    std::size_t previous = kErrorFieldNames.size() - 1;
    for (std::uint32_t i = 0; i < item.count; ++i) {
      auto field = key(kErrorFieldNames, previous);
      if (!field) return std::unexpected(field.error());
      if (!*field) {
        if (auto skipped = skip(); !skipped) return std::unexpected(skipped.error());
        continue;
      }
      if (seen[**field]) return failure("duplicate field `" + std::string(kErrorFieldNames[**field]) + "`");
      seen[**field] = true;
      if (auto read = error_field(**field, out); !read) return std::unexpected(read.error());
    }
    for (std::size_t required = 0; required < 3; ++required)
      if (!seen[required]) return failure("missing field `" + std::string(kErrorFieldNames[required]) + "`");
    return out;
  }

  Decoded<void> error_field(std::size_t index, PipeError& out) {
    if (index == 3) {
      // `details` sits inside the error's container, whose level is already open.
      auto details = json_value();
      if (!details) return std::unexpected(details.error());
      if (!details->is_null()) out.details = std::move(*details);
      return {};
    }
    auto item = next();
    if (!item) return std::unexpected(item.error());
    if (index == 2) {
      if (item->type != Type::boolean) return invalid_type(*item, "a boolean");
      out.retryable = item->boolean;
      return {};
    }
    auto text = string_value(*item);
    if (!text) return std::unexpected(text.error());
    (index == 0 ? out.code : out.message) = *text;
    return {};
  }

  Decoded<void> read_field(Field field, PipeEnvelope& envelope) {
    // JSON values are read from their first byte; the others start from their item.
    if (field == params || field == result) {
      auto value = json_value();
      if (!value) return std::unexpected(value.error());
      if (!value->is_null()) (field == params ? envelope.params : envelope.result) = std::move(*value);
      return {};
    }
    auto item = next();
    if (!item) return std::unexpected(item.error());
    const bool optional = !(field == jsonrpc || field == protocol_version || field == kind || field == origin_nid ||
                            field == origin_name);
    if (optional && item->type == Type::nil) return {};
    auto assign_string = [&](auto& target) -> Decoded<void> {
      auto text = string_value(*item);
      if (!text) return std::unexpected(text.error());
      target = *text;
      return {};
    };
    auto assign_integer = [&](auto& target, std::uint64_t max, std::string_view word) -> Decoded<void> {
      auto number = integer_value(*item, max, word);
      if (!number) return std::unexpected(number.error());
      set_integer(target, *number);
      return {};
    };
    switch (field) {
      case jsonrpc: return assign_string(envelope.jsonrpc);
      case protocol_version: return assign_integer(envelope.protocol_version, UINT16_MAX, "u16");
      case kind: {
        auto value = kind_value(*item);
        if (!value) return std::unexpected(value.error());
        envelope.kind = *value;
        return {};
      }
      case id: return assign_string(envelope.id);
      case method: return assign_string(envelope.method);
      case origin_nid: return assign_integer(envelope.origin_nid, UINT32_MAX, "u32");
      case origin_name: return assign_string(envelope.origin_name);
      case target_nid: return assign_integer(envelope.target_nid, UINT32_MAX, "u32");
      case target_name: return assign_string(envelope.target_name);
      case project_generation: return assign_integer(envelope.project_generation, UINT64_MAX, "u64");
      case workspace_root: return assign_string(envelope.workspace_root);
      case correlation_id: return assign_string(envelope.correlation_id);
      case op_id: return assign_string(envelope.op_id);
      case sequence: return assign_integer(envelope.sequence, UINT64_MAX, "u64");
      case error: {
        ++depth_;
        auto value = error_value(*item);
        --depth_;
        if (!value) return std::unexpected(value.error());
        envelope.error = std::move(*value);
        return {};
      }
      case reason: return assign_string(envelope.reason);
      case params:
      case result: break;
    }
    return {};
  }

  msgpack::Reader reader_;
  std::size_t depth_ = 1;  // inside the envelope's map
};

// The worker's decoder limits: the envelope map, a key and a value per field, the error's own map;
// the JSON values on top.
msgpack::JsonBudget worker_budget() {
  return {kWorkerFrameNodes - 1 - 2 * kFieldNames.size() - 2 * kErrorFieldNames.size(), kWorkerFrameDepth};
}

}  // namespace

std::string_view kind_name(PipeMessageKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::string PipeFrameError::to_string() const {
  return (variant == Variant::codec ? "MessagePack parse error: " : "invalid pipe envelope: ") + text;
}

std::optional<std::string> validate_pipe_envelope(const PipeEnvelope& envelope) {
  if (envelope.jsonrpc != "2.0") return "jsonrpc must be 2.0";
  if (envelope.protocol_version != 1)
    return "unsupported protocolVersion " + std::to_string(envelope.protocol_version);
  if (envelope.kind == PipeMessageKind::request) {
    if (!envelope.id || envelope.id->empty()) return "request id is required";
    if (!envelope.method || envelope.method->empty()) return "request method is required";
  }
  return std::nullopt;
}

std::expected<std::string, PipeFrameError> encode_pipe_envelope(const PipeEnvelope& e) {
  if (auto invalid = validate_pipe_envelope(e)) return std::unexpected(PipeFrameError::invalid_envelope(*invalid));
  // A present JSON null is written as nil, exactly like an absent field would read back.
  const bool has_result = e.result.has_value() || e.packed_result.has_value();
  const std::uint32_t count = 5 + e.id.has_value() + e.method.has_value() + e.target_nid.has_value() +
                              e.target_name.has_value() + e.project_generation.has_value() +
                              e.workspace_root.has_value() + e.correlation_id.has_value() + e.op_id.has_value() +
                              e.sequence.has_value() + e.params.has_value() + has_result + e.error.has_value() +
                              e.reason.has_value();
  // One pass, the worker's limits checked on the way; the pieces are gathered once at the end. Past
  // the byte limit the walk goes on without keeping bytes, so that a value over the worker's limits
  // is still told as such.
  auto budget = worker_budget();
  bool within = true;
  msgpack::PieceBuffer frame(kMaxFrameBytes);
  msgpack::PieceWriter w(frame);
  w.map_header(count);
  auto text = [&](Field f, const std::optional<std::string>& value) {
    if (!value) return;
    w.str(kFieldNames[f]);
    w.str(*value);
  };
  auto number = [&](Field f, std::optional<std::uint64_t> value) {
    if (!value) return;
    w.str(kFieldNames[f]);
    w.unsigned_integer(*value);
  };
  auto json = [&](Field f, const std::optional<Json>& value) {
    if (!value || !within) return;
    w.str(kFieldNames[f]);
    within = w.json(*value, budget, 1);
  };
  text(jsonrpc, e.jsonrpc);
  number(protocol_version, e.protocol_version);
  w.str(kFieldNames[kind]);
  w.str(kind_name(e.kind));
  text(id, e.id);
  text(method, e.method);
  number(origin_nid, e.origin_nid);
  text(origin_name, e.origin_name);
  number(target_nid, e.target_nid);
  text(target_name, e.target_name);
  number(project_generation, e.project_generation);
  text(workspace_root, e.workspace_root);
  text(correlation_id, e.correlation_id);
  text(op_id, e.op_id);
  number(sequence, e.sequence);
  json(params, e.params);
  if (e.packed_result) {
    w.str(kFieldNames[result]);
    within = within && w.packed(*e.packed_result, budget, 1);
  } else {
    json(result, e.result);
  }
  if (e.error && within) {
    const PipeError& failure = *e.error;
    w.str(kFieldNames[error]);
    w.map_header(failure.details ? 4 : 3);
    w.str("code");
    w.str(failure.code);
    w.str("message");
    w.str(failure.message);
    w.str("retryable");
    w.boolean(failure.retryable);
    if (failure.details) {
      w.str("details");
      within = w.json(*failure.details, budget, 2);
    }
  }
  text(reason, e.reason);
  if (!within) {
    return std::unexpected(
        PipeFrameError::invalid_envelope(budget.too_deep ? "frame exceeds depth limit" : "frame exceeds node budget"));
  }
  if (frame.over_limit()) return std::unexpected(PipeFrameError::invalid_envelope("frame exceeds byte limit"));
  return std::move(frame).take();
}

DecodeOutcome decode_pipe_envelope(std::string_view window) {
  // Read into the outcome itself, which every path returns: an envelope is large to move.
  DecodeOutcome outcome{std::in_place_type<DecodedEnvelope>};
  auto& decoded = std::get<DecodedEnvelope>(outcome);
  EnvelopeReader reader(window);
  if (auto read = reader.read(decoded.envelope); !read) {
    if (read.error().incomplete()) {
      outcome = NeedsMoreBytes{};
    } else {
      outcome = PipeFrameError::codec(std::move(read.error().message));
    }
    return outcome;
  }
  decoded.consumed = reader.offset();
  return outcome;
}

Json pipe_error_to_json(const PipeError& error) {
  Json out = {{"code", error.code}, {"message", error.message}, {"retryable", error.retryable}};
  if (error.details) out["details"] = *error.details;
  return out;
}

}  // namespace zov::server::pipe
