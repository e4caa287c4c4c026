#pragma once
// Syntax checks on HTTP header fields, shared by the server and the client.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zov::http {

// A method or field name: one or more token characters.
bool is_token(std::string_view text);
// A field value that cannot break the message framing (no CR, LF or NUL).
bool is_field_value(std::string_view text);
// Whether a comma-separated list (Connection, for instance) holds `token`, case-insensitively.
bool has_token(std::string_view list, std::string_view token);
// A Content-Length value: decimal digits only, surrounding whitespace allowed; too large saturates.
std::optional<std::uint64_t> parse_content_length(std::string_view text);

}  // namespace zov::http
