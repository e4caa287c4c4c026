#include "zov/regex/regex.hpp"

#include <cctype>
#include <utility>

namespace zov::regex {
namespace {

constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = ::pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

std::string CompileError::text() const { return message + " at offset " + std::to_string(offset); }

std::expected<Regex, CompileError> Regex::compile(std::string_view pattern, const Options& options) {
  // Subjects come from files and paths: invalid UTF-8 must be matchable without a check per call.
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.ucp) flags |= PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotall) flags |= PCRE2_DOTALL;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  if (options.end_anchored) flags |= PCRE2_ENDANCHORED;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* raw = ::pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error,
                                    &offset, nullptr);
  if (raw == nullptr) return std::unexpected(CompileError{error, offset, pcre2_message(error)});
  std::shared_ptr<pcre2_code> code(raw, ::pcre2_code_free);
  // Without JIT (not built in, or refused by the system) the interpreter serves the same matches.
  const bool jit = ::pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::move(code), jit);
}

std::uint32_t Regex::capture_count() const {
  std::uint32_t count = 0;
  ::pcre2_pattern_info(code_.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

std::optional<std::uint32_t> Regex::group_number(std::string_view name) const {
  const std::string terminated(name);
  const int n = ::pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool Regex::is_match(std::string_view subject) const {
  // One pair of offsets serves every pattern when only the verdict is wanted.
  struct ThreadState {
    pcre2_match_data* data = ::pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = ::pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = ::pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    ThreadState() { ::pcre2_jit_stack_assign(context, nullptr, stack); }
    ~ThreadState() {
      ::pcre2_match_data_free(data);
      ::pcre2_match_context_free(context);
      ::pcre2_jit_stack_free(stack);
    }
  };
  thread_local ThreadState state;
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const int rc = jit_ ? ::pcre2_jit_match(code_.get(), bytes, subject.size(), 0, 0, state.data, state.context)
                      : ::pcre2_match(code_.get(), bytes, subject.size(), 0, 0, state.data, state.context);
  return rc >= 0;
}

Matcher::Matcher(const Regex& regex) : regex_(&regex) {
  data_ = ::pcre2_match_data_create_from_pattern(regex.code(), nullptr);
  context_ = ::pcre2_match_context_create(nullptr);
  if (regex.jit()) {
    jit_stack_ = ::pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (jit_stack_ != nullptr) ::pcre2_jit_stack_assign(context_, nullptr, jit_stack_);
  }
}

Matcher::Matcher(Matcher&& other) noexcept
    : regex_(other.regex_),
      data_(std::exchange(other.data_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      jit_stack_(std::exchange(other.jit_stack_, nullptr)),
      groups_(std::exchange(other.groups_, 0)) {}

Matcher& Matcher::operator=(Matcher&& other) noexcept {
  std::swap(regex_, other.regex_);
  std::swap(data_, other.data_);
  std::swap(context_, other.context_);
  std::swap(jit_stack_, other.jit_stack_);
  std::swap(groups_, other.groups_);
  return *this;
}

Matcher::~Matcher() {
  if (data_ != nullptr) ::pcre2_match_data_free(data_);
  if (context_ != nullptr) ::pcre2_match_context_free(context_);
  if (jit_stack_ != nullptr) ::pcre2_jit_stack_free(jit_stack_);
}

std::expected<std::optional<Span>, std::string> Matcher::find(std::string_view subject, std::size_t start,
                                                              bool not_empty_at_start) {
  groups_ = 0;
  if (start > subject.size()) return std::optional<Span>();
  const std::uint32_t flags = not_empty_at_start ? PCRE2_NOTEMPTY_ATSTART : 0;
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  // The JIT entry skips the interpreter's argument checks; the pattern accepts invalid UTF-8.
  const int rc = regex_->jit() ? ::pcre2_jit_match(regex_->code(), bytes, subject.size(), start, flags, data_, context_)
                               : ::pcre2_match(regex_->code(), bytes, subject.size(), start, flags, data_, context_);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Span>();
  if (rc < 0) return std::unexpected(pcre2_message(rc));
  groups_ = rc == 0 ? static_cast<int>(::pcre2_get_ovector_count(data_)) : rc;
  const PCRE2_SIZE* ovector = ::pcre2_get_ovector_pointer(data_);
  return std::optional<Span>(Span{ovector[0], ovector[1]});
}

std::optional<Span> Matcher::group(std::uint32_t index) const {
  if (static_cast<int>(index) >= groups_) return std::nullopt;
  const PCRE2_SIZE* ovector = ::pcre2_get_ovector_pointer(data_);
  if (ovector[2 * index] == PCRE2_UNSET) return std::nullopt;
  return Span{ovector[2 * index], ovector[2 * index + 1]};
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A backslash before any other ASCII character that is not a letter or digit takes it literally.
    if (byte < 0x80 && !std::isalnum(byte) && c != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace zov::regex
