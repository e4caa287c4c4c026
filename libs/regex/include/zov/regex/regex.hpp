#pragma once
// Regular expressions by PCRE2: UTF-8 patterns compiled once (JIT where the platform allows it) and
// shared read-only between threads; each thread matches through its own Matcher, which owns the
// match data and the JIT stack. Subjects may hold invalid UTF-8: such bytes simply never match.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zov::regex {

struct Options {
  bool caseless = false;   // Unicode case folding with `ucp`
  bool multiline = false;  // ^ and $ at every line boundary
  bool dotall = false;     // . matches a line feed too
  bool ucp = true;         // \w, \d, \b and case folding follow Unicode properties
  bool anchored = false;   // the match must start at the start offset
  bool end_anchored = false;  // ... and end at the end of the subject
};

struct CompileError {
  int code = 0;
  std::size_t offset = 0;  // where in the pattern PCRE2 gave up
  std::string message;     // PCRE2's own wording
  // "<message> at offset <offset>"
  std::string text() const;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

class Regex {
 public:
  static std::expected<Regex, CompileError> compile(std::string_view pattern, const Options& options = {});

  // Capturing groups, not counting the whole match (group 0).
  std::uint32_t capture_count() const;
  // The number of the named group, when the pattern has one of that name.
  std::optional<std::uint32_t> group_number(std::string_view name) const;
  bool jit() const { return jit_; }

  // Whether `subject` holds a match, through match data of the calling thread's own: for
  // patterns shared by threads that only ask yes or no. A match limit counts as no match.
  bool is_match(std::string_view subject) const;
  const pcre2_code* code() const { return code_.get(); }

 private:
  Regex(std::shared_ptr<pcre2_code> code, bool jit) : code_(std::move(code)), jit_(jit) {}
  std::shared_ptr<pcre2_code> code_;
  bool jit_ = false;
};

// One thread's matching state for one Regex (which must outlive it).
class Matcher {
 public:
  explicit Matcher(const Regex& regex);
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;
  ~Matcher();

  // The leftmost match in `subject` that starts at or after `start`; the bytes before `start`
  // are context for lookbehinds and \b. `not_empty_at_start` refuses an empty match at `start`.
  // Fails only when a match limit is hit, with PCRE2's text.
  std::expected<std::optional<Span>, std::string> find(std::string_view subject, std::size_t start,
                                                       bool not_empty_at_start = false);
  // Whether the whole subject (from `start`) holds a match.
  std::expected<bool, std::string> is_match(std::string_view subject, std::size_t start = 0) {
    auto found = find(subject, start);
    if (!found) return std::unexpected(std::move(found.error()));
    return found->has_value();
  }
  // After a successful find: the span of group `index` (0: the whole match), none when the
  // group does not exist or took no part in the match.
  std::optional<Span> group(std::uint32_t index) const;

  const Regex& regex() const { return *regex_; }

 private:
  const Regex* regex_;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* context_ = nullptr;
  pcre2_jit_stack* jit_stack_ = nullptr;
  int groups_ = 0;  // groups set by the last successful match
};

// The pattern that matches `text` literally: ASCII punctuation escaped, everything else as is.
std::string escape(std::string_view text);

}  // namespace zov::regex
