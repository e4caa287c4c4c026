#include "velmor/log_projection.hpp"

#include <algorithm>
#include <variant>

#include "velmor/msgpack_observation.hpp"
#include "zov/core/json_text.hpp"
#include "zov/core/utf8.hpp"

namespace zov::velmor {
namespace {

constexpr std::size_t kMaxOmissions = 128;
constexpr std::size_t kMaxOmissionPointer = 1'024;
// Deeper JSON is shown as invalid; it is far beyond what a log line legitimately nests.
constexpr std::size_t kJsonMaxDepth = 128;

std::string escape_pointer_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string_view kind_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_string()) return "string";
  if (value.is_array()) return "array";
  return "object";
}

bool protected_member(const std::string& parent_pointer, const std::string& name) {
  if (parent_pointer.empty()) return name == "id" || name == "method" || name == "jsonrpc";
  return parent_pointer == "/error" && name == "code";
}

// The first min(budget + 4, size) bytes decoded as UTF-8 with replacement.
std::string decode_record_prefix(std::string_view bytes, std::uint64_t text_budget) {
  const std::uint64_t wanted = text_budget > UINT64_MAX - 4 ? UINT64_MAX : text_budget + 4;
  return utf8_lossy(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bytes.size()))));
}

// The longest prefix of valid UTF-8 `text` that ends on a character boundary within `budget` bytes.
std::string_view cut_text(std::string_view text, std::uint64_t budget) {
  if (text.size() <= budget) return text;
  std::size_t end = static_cast<std::size_t>(budget);
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

LogRecordProjection whole(std::string text, LogRawReference raw) {
  return {std::move(text), std::move(raw), {}, std::nullopt};
}

// Leaves out the largest values until the compact form fits; nothing when it never does. The
// compact length is kept by arithmetic: a member costs its quoted name, a colon, its value and,
// unless it is the object's last, a comma.
std::optional<LogRecordProjection> reduce_object(Json value, std::size_t compact_length, std::uint64_t text_budget,
                                                 const LogRawReference& raw) {
  std::vector<OmissionCandidate> candidates;
  collect_omission_candidates(value, "", {}, candidates);
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.omission.serialized_bytes != b.omission.serialized_bytes)
      return a.omission.serialized_bytes > b.omission.serialized_bytes;
    return a.omission.pointer < b.omission.pointer;
  });
  std::vector<LogOmission> omissions;
  for (auto& candidate : candidates) {
    if (omissions.size() >= kMaxOmissions || candidate.omission.pointer.size() > kMaxOmissionPointer) break;
    Json* parent = &value;
    for (std::size_t i = 0; i + 1 < candidate.path.size(); ++i) parent = &(*parent)[candidate.path[i]];
    const std::string& name = candidate.path.back();
    const std::size_t member_length = to_compact(Json(name)).size() + 1 + candidate.omission.serialized_bytes;
    compact_length -= member_length + (parent->size() > 1 ? 1 : 0);
    parent->erase(name);
    omissions.push_back(std::move(candidate.omission));
    if (compact_length <= text_budget)
      return LogRecordProjection{to_compact(value), raw, std::move(omissions), "values_omitted"};
  }
  return std::nullopt;
}

Result<LogRecordProjection> project_json(std::string_view bytes, const LogRawReference& raw,
                                         std::uint64_t text_budget, std::uint64_t parse_budget,
                                         const std::string& decoded) {
  if (bytes.size() > parse_budget) return diagnostic_projection(decoded, text_budget, raw, "parse_budget_exceeded");
  auto parsed = json_text::parse(bytes, kJsonMaxDepth);
  if (!parsed) return diagnostic_projection(decoded, text_budget, raw, "invalid_json");
  std::string compact = to_compact(*parsed);
  if (compact.size() <= text_budget) return whole(std::move(compact), raw);
  if (!parsed->is_object()) return diagnostic_projection(decoded, text_budget, raw, "structured_summary_required");
  if (auto reduced = reduce_object(std::move(*parsed), compact.size(), text_budget, raw)) return std::move(*reduced);
  return diagnostic_projection(decoded, text_budget, raw, "structured_summary_required");
}

Result<LogRecordProjection> project_text_or_json(std::string_view bytes, const LogRawReference& raw, LogCodec codec,
                                                 std::uint64_t text_budget, std::uint64_t parse_budget) {
  std::string decoded = decode_record_prefix(bytes, text_budget);
  // A record this small is shown as it is, JSON or not.
  if (bytes.size() <= text_budget && decoded.size() <= text_budget) return whole(std::move(decoded), raw);
  if (codec == LogCodec::text) return diagnostic_projection(decoded, text_budget, raw, "record_too_large");
  return project_json(bytes, raw, text_budget, parse_budget, decoded);
}

}  // namespace

LogRecordProjection diagnostic_projection(std::string_view decoded, std::uint64_t text_budget,
                                          const LogRawReference& raw, std::string code) {
  return {std::string(cut_text(decoded, text_budget)), raw, {}, std::move(code)};
}

void collect_omission_candidates(const Json& object, const std::string& parent_pointer,
                                 const std::vector<std::string>& parent_path, std::vector<OmissionCandidate>& list) {
  for (const auto& [name, member] : object.items()) {
    if (protected_member(parent_pointer, name)) continue;
    std::string pointer = parent_pointer + "/" + escape_pointer_name(name);
    std::vector<std::string> path = parent_path;
    path.push_back(name);
    if (member.is_object() && !member.empty()) {
      collect_omission_candidates(member, pointer, path, list);
      continue;
    }
    list.push_back({{std::move(pointer), std::string(kind_name(member)), to_compact(member).size()}, std::move(path)});
  }
}

Result<LogRecordProjection> project_log_record(std::string_view bytes, LogRawReference raw, LogCodec codec,
                                               std::uint64_t text_budget, std::uint64_t parse_budget) {
  if (text_budget < 32 || parse_budget < text_budget) return fail("invalid projection budgets");
  if (raw.byte_end < raw.byte_start || raw.byte_end - raw.byte_start != bytes.size())
    return fail("raw reference does not match record bytes");
  if (codec != LogCodec::messagepack) return project_text_or_json(bytes, raw, codec, text_budget, parse_budget);

  auto observed = observe_msgpack_frame(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                   parse_budget, kMaxObservationBudget)));
  if (auto* error = std::get_if<Error>(&observed)) return fail(*error);
  auto* frame = std::get_if<ObservedMsgpackFrame>(&observed);
  if (frame == nullptr || frame->length != bytes.size()) return fail("expected one complete MessagePack frame");
  const std::string text = to_compact(frame->value);
  auto projected =
      project_text_or_json(text, {raw.generation, 0, text.size()}, LogCodec::json, text_budget, parse_budget);
  if (!projected) return projected;
  projected->raw = std::move(raw);
  return projected;
}

std::string log_record_projection_json(const LogRecordProjection& projection) {
  OrderedJson omissions = OrderedJson::array();
  for (const auto& omission : projection.omissions)
    omissions.push_back(OrderedJson{{"pointer", omission.pointer},
                                    {"original_type", omission.original_type},
                                    {"serialized_bytes", omission.serialized_bytes}});
  OrderedJson out = OrderedJson::object();
  out["text"] = projection.text;
  out["raw"] = OrderedJson{{"generation", projection.raw.generation},
                           {"byte_start", projection.raw.byte_start},
                           {"byte_end", projection.raw.byte_end}};
  out["omissions"] = std::move(omissions);
  out["diagnostic"] = projection.diagnostic ? OrderedJson(*projection.diagnostic) : OrderedJson(nullptr);
  return to_compact(out);
}

}  // namespace zov::velmor
