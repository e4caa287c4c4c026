#include "request_types/reply.hpp"

namespace zov::server::records {

Json reply_value(std::string_view text) { return std::string(text); }

Json reply_value(bool flag) { return flag; }

Json reply_value(double number) {
  if (!std::isfinite(number)) return Json();
  return number;
}

Json reply_value(SearchFileKind kind) { return kind == SearchFileKind::dir ? "dir" : "file"; }

}  // namespace zov::server::records
