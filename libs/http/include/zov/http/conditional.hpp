#pragma once
// Conditional GETs of files: a weak entity tag made from the file's stamp, and the If-None-Match
// test that answers 304 when the client's copy is current.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zov/http/file_body.hpp"
#include "zov/http/message.hpp"

namespace zov::http {

// The tag of a file whose stamp is settled; none while a change could still leave the stamp, and so
// the tag, as it is. Weak: the plain and the compressed forms share it.
std::optional<std::string> file_entity_tag(const FileStamp& stamp, std::int64_t now_ns);

// Whether the If-None-Match fields of a GET or HEAD name `tag` (compared weakly) or are "*".
bool is_not_modified(const Headers& request_headers, std::string_view tag);

// 304 with the tag.
Response not_modified(std::string tag);

}  // namespace zov::http
