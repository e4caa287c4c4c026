#include "velmor/prompt_marks.hpp"

#include <algorithm>

namespace zov::velmor {
namespace {

constexpr std::string_view kIntroducer = "\x1b]133;";
// Longer than any mark the hooks write: past this, what looked like one passes unchanged.
constexpr std::size_t kLongestMark = 256;

// Where the mark starting at `from` ends (one past its terminator), npos when `bytes` ends first,
// or `from` itself when it is no mark.
std::size_t mark_end(std::string_view bytes, std::size_t from) {
  const std::size_t limit = std::min(bytes.size(), from + kLongestMark);
  for (std::size_t at = from + kIntroducer.size(); at < limit; ++at) {
    if (bytes[at] == '\a') return at + 1;
    if (bytes[at] == '\x1b') {
      if (at + 1 == bytes.size()) return std::string_view::npos;
      return bytes[at + 1] == '\\' ? at + 2 : from;
    }
  }
  return limit == bytes.size() && limit - from < kLongestMark ? std::string_view::npos : from;
}

}  // namespace

std::string PromptMarks::strip(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  std::string joined;
  if (!partial_.empty()) {
    joined = std::move(partial_) + std::string(bytes);
    partial_.clear();
    bytes = joined;
  }
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t escape = bytes.find('\x1b', at);
    if (escape == std::string_view::npos) {
      out.append(bytes.substr(at));
      break;
    }
    out.append(bytes.substr(at, escape - at));
    const std::string_view rest = bytes.substr(escape);
    if (rest.size() < kIntroducer.size() && kIntroducer.starts_with(rest)) {
      partial_ = rest;
      break;
    }
    if (!rest.starts_with(kIntroducer)) {
      out.push_back('\x1b');
      at = escape + 1;
      continue;
    }
    const std::size_t end = mark_end(bytes, escape);
    if (end == std::string_view::npos) {
      partial_ = rest;
      break;
    }
    if (end == escape) {
      out.push_back('\x1b');
      at = escape + 1;
      continue;
    }
    apply(bytes[escape + kIntroducer.size()]);
    at = end;
  }
  return out;
}

void PromptMarks::apply(char kind) {
  marked_ = true;
  if (kind == 'A') {
    at_prompt_ = true;
    typed_since_prompt_ = false;
  } else if (kind == 'C' || kind == 'D') {
    at_prompt_ = false;
  }
}

void PromptMarks::typed() {
  std::lock_guard lock(mutex_);
  typed_since_prompt_ = typed_ever_ = true;
}

PromptState PromptMarks::state() const {
  std::lock_guard lock(mutex_);
  if (!marked_) return {false, !typed_ever_};
  return {true, at_prompt_ && !typed_since_prompt_};
}

}  // namespace zov::velmor
