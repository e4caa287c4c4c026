/*
 * Renders an error's chain of messages, outermost first, on one line or as a multi-line report.
 */
#include "zov/core/error.hpp"

#include <fmt/format.h>

namespace zov {

std::string Error::chain_text() const {
  std::string out;
  for (const auto& part : chain_) {
    if (!out.empty()) out += ": ";
    out += part;
  }
  return out;
}

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // A single cause is only indented; with more, numbering starts at 0 for the first cause, as in "
  // 0: second message".
  const bool numbered = chain_.size() > 2;
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    if (numbered) {
      out += fmt::format("\n{:>5}: {}", i - 1, chain_[i]);
    } else {
      out += "\n    " + chain_[i];
    }
  }
  return out;
}

}  // namespace zov
