#pragma once
// One log record as bounded display text: text cut to a budget, JSON rewritten compactly and, when
// too large, thinned by leaving out its largest values (each reported), MessagePack observed as
// JSON first. A diagnostic code says when the text is not the whole record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmor/log_index.hpp"
#include "zov/core/error.hpp"
#include "zov/core/json.hpp"

namespace zov::velmor {

struct LogOmission {
  std::string pointer;  // JSON pointer into the record's value
  std::string original_type;
  std::uint64_t serialized_bytes = 0;
  friend bool operator==(const LogOmission&, const LogOmission&) = default;
};

struct LogRecordProjection {
  std::string text;
  LogRawReference raw;
  std::vector<LogOmission> omissions;
  // "record_too_large", "parse_budget_exceeded", "invalid_json", "values_omitted" or
  // "structured_summary_required"
  std::optional<std::string> diagnostic;
};

Result<LogRecordProjection> project_log_record(std::string_view bytes, LogRawReference raw, LogCodec codec,
                                               std::uint64_t text_budget, std::uint64_t parse_budget);

// `decoded` is the record's first bytes already decoded; the text is its cut at the budget.
LogRecordProjection diagnostic_projection(std::string_view decoded, std::uint64_t text_budget,
                                          const LogRawReference& raw, std::string code);

struct OmissionCandidate {
  LogOmission omission;
  std::vector<std::string> path;  // member names from the top object down to the value
};

// Every member that may be left out: members of nested non-empty objects instead of the objects
// themselves; "id", "method", "jsonrpc" at the top and "code" of "/error" never.
void collect_omission_candidates(const Json& object, const std::string& parent_pointer,
                                 const std::vector<std::string>& parent_path, std::vector<OmissionCandidate>& list);

// The compact JSON object of a projection: text, raw, omissions, diagnostic.
std::string log_record_projection_json(const LogRecordProjection& projection);

}  // namespace zov::velmor
