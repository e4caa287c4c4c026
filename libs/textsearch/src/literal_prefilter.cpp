#include "zov/textsearch/literal_prefilter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zov::textsearch {
namespace {

// How common a byte is in source code and prose, from 0 (never seen) to 255: the scan looks for
// the rarest bytes of the run, so that few positions need a closer look.
constexpr std::array<unsigned char, 256> kByteRank = [] {
  std::array<unsigned char, 256> rank{};
  for (int b = 0; b < 256; ++b) rank[b] = b >= 0x80 ? (b < 0xC0 ? 150 : b < 0xF5 ? 110 : 5) : 20;
  rank[' '] = 255;
  rank['\t'] = 200;
  constexpr std::string_view lower = "etaoinsrlcdhupmfgbywvkxjqz";
  constexpr std::string_view upper = "ETAOINSRLCDHUPMFGBYWVKXJQZ";
  for (std::size_t i = 0; i < lower.size(); ++i) {
    rank[static_cast<unsigned char>(lower[i])] = static_cast<unsigned char>(250 - 5 * i);
    rank[static_cast<unsigned char>(upper[i])] = static_cast<unsigned char>(170 - 4 * i);
  }
  for (int d = '0'; d <= '9'; ++d) rank[d] = d == '0' ? 170 : d == '1' ? 165 : d == '2' ? 150 : 135;
  constexpr std::string_view punctuation = "().,;=\"'_/-:{}*>[]<#!+$&|\\%@?`^~";
  for (std::size_t i = 0; i < punctuation.size(); ++i) {
    rank[static_cast<unsigned char>(punctuation[i])] = static_cast<unsigned char>(210 - 4 * i);
  }
  return rank;
}();

bool is_ascii_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

// A byte's rank as the scan sees it: a letter case-blind stands for both of its cases.
int rank_of(unsigned char b, bool caseless) {
  if (!caseless || !is_ascii_letter(b)) return kByteRank[b];
  return std::max(kByteRank[b | 0x20], kByteRank[b & ~0x20]);
}

// The bytes of the UTF-8 character starting at text[i] (one byte for anything malformed).
std::size_t char_length(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
  return std::min(n, text.size() - i);
}

// Whether a character may stand in a run: never a line feed (a run lies within one line), and
// case-blind only ASCII whose case variants are all ASCII.
bool fits_run(std::string_view ch, bool caseless) {
  if (ch == "\n") return false;
  if (!caseless) return true;
  const auto b = static_cast<unsigned char>(ch[0]);
  return ch.size() == 1 && b < 0x80 && (b | 0x20) != 'k' && (b | 0x20) != 's';
}

// Keeps the run whose two rarest bytes are rarest together.
class RunPicker {
 public:
  explicit RunPicker(bool caseless) : caseless_(caseless) {}

  // A character that every match holds right after the previous one added.
  void add(std::string_view ch) {
    if (!fits_run(ch, caseless_)) {
      end();
      return;
    }
    current_ += ch;
  }
  // Something of unknown length comes next.
  void end() {
    if (current_.empty()) return;
    int rarest = INT_MAX;
    int next = INT_MAX;
    for (const char c : current_) {
      const int r = rank_of(static_cast<unsigned char>(c), caseless_);
      if (r < rarest) {
        next = rarest;
        rarest = r;
      } else if (r < next) {
        next = r;
      }
    }
    const int score = rarest + (next == INT_MAX ? 256 : next);
    if (score < best_score_ || (score == best_score_ && current_.size() > best_.size())) {
      best_ = current_;
      best_score_ = score;
    }
    current_.clear();
  }
  std::optional<std::string> best() {
    end();
    if (best_.empty()) return std::nullopt;
    return best_;
  }

 private:
  bool caseless_;
  std::string current_;
  std::string best_;
  int best_score_ = INT_MAX;
};

// A quantifier at p[i], if any: sets `min` to its least count (-1 without one) and moves i past it
// and a lazy or possessive mark. False for a brace this reading does not know.
bool read_quantifier(std::string_view p, std::size_t& i, long& min) {
  min = -1;
  if (i >= p.size()) return true;
  const char c = p[i];
  if (c == '*' || c == '?') {
    min = 0;
    ++i;
  } else if (c == '+') {
    min = 1;
    ++i;
  } else if (c == '{') {
    std::size_t j = i + 1;
    long count = 0;
    while (j < p.size() && p[j] >= '0' && p[j] <= '9' && j - i <= 6) count = count * 10 + (p[j++] - '0');
    if (j == i + 1 || j >= p.size()) return false;
    if (p[j] == ',') {
      ++j;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
    }
    if (j >= p.size() || p[j] != '}') return false;
    min = count;
    i = j + 1;
  } else {
    return true;
  }
  if (i < p.size() && (p[i] == '?' || p[i] == '+')) ++i;
  return true;
}

// Past the character class opening at p[i]; none when unsure (POSIX classes, no end).
std::optional<std::size_t> skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  while (j < p.size()) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[' && j + 1 < p.size() && (p[j + 1] == ':' || p[j + 1] == '.' || p[j + 1] == '=')) {
      return std::nullopt;
    } else if (c == ']') {
      return j + 1;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

// Past the group opening at p[i]; none for a kind whose effect may reach past it (option
// settings, verbs, conditionals, comments) or no end.
std::optional<std::size_t> skip_group(std::string_view p, std::size_t i) {
  auto at = [&](std::size_t k) { return k < p.size() ? p[k] : '\0'; };
  if (at(i + 1) == '*') return std::nullopt;
  if (at(i + 1) == '?') {
    const char kind = at(i + 2);
    const bool known = std::strchr(":|>=!'", kind) != nullptr && kind != '\0';
    const bool named_or_behind = kind == '<' || (kind == 'P' && at(i + 3) == '<');
    if (!known && !named_or_behind) return std::nullopt;
  }
  int depth = 0;
  for (std::size_t j = i; j < p.size();) {
    const char c = p[j];
    if (c == '\\') {
      j += 2;
    } else if (c == '[') {
      const auto end = skip_class(p, j);
      if (!end) return std::nullopt;
      j = *end;
    } else if (c == '(') {
      // Inside, an option setting ends with its group; extended mode would let comments hide
      // parentheses.
      if (at(j + 1) == '?' && at(j + 2) == '#') return std::nullopt;
      if (at(j + 1) == '?') {
        for (std::size_t k = j + 2; k < p.size() && (std::isalpha(static_cast<unsigned char>(p[k])) || p[k] == '-' || p[k] == '^'); ++k) {
          if (p[k] == 'x') return std::nullopt;
        }
      }
      ++depth;
      ++j;
    } else if (c == ')') {
      ++j;
      if (--depth == 0) return j;
    } else {
      ++j;
    }
  }
  return std::nullopt;
}

std::optional<std::string> required_run(std::string_view p, bool caseless) {
  if (p.find("\\Q") != std::string_view::npos || p.find("\\E") != std::string_view::npos) return std::nullopt;
  RunPicker picker(caseless);
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    std::string_view ch;
    switch (c) {
      case '|':
      case ')':
      case ']':
      case '}':
      case '*':
      case '+':
      case '?':
      case '{': return std::nullopt;
      case '(':
      case '[': {
        const auto end = c == '(' ? skip_group(p, i) : skip_class(p, i);
        if (!end) return std::nullopt;
        i = *end;
        break;
      }
      case '.':
      case '^':
      case '$': ++i; break;
      case '\\': {
        if (i + 1 >= p.size()) return std::nullopt;
        const auto next = static_cast<unsigned char>(p[i + 1]);
        if (next >= 0x80 || !std::isalnum(next)) {
          ch = p.substr(i + 1, char_length(p, i + 1));
          i += 1 + ch.size();
        } else if (std::strchr("wWdDsShHvVbBRXAzZG", next) != nullptr) {
          i += 2;
        } else {
          return std::nullopt;
        }
        break;
      }
      default:
        ch = p.substr(i, char_length(p, i));
        i += ch.size();
    }
    long min = -1;
    if (!read_quantifier(p, i, min)) return std::nullopt;
    if (ch.empty() || min == 0) {
      picker.end();
    } else {
      picker.add(ch);
      // A repeat: what follows starts after an unknown number of copies.
      if (min > 0) picker.end();
    }
  }
  return picker.best();
}

// Candidates start at c in [from, last]; a candidate has the two rare bytes at its offsets.
struct Anchors {
  std::size_t offset1, offset2;
  unsigned char fold1, byte1, fold2, byte2;
};

#if defined(__x86_64__)
// The vector width the scan works in: the lanes of a block where both rare bytes sit, and, when
// asked, whether a NUL byte went past at the first one's offset.
struct Avx2Lanes {
  static constexpr std::size_t kWidth = 32;
  __m256i f1, b1, f2, b2, nul;

  __attribute__((target("avx2"))) explicit Avx2Lanes(const Anchors& a)
      : f1(_mm256_set1_epi8(static_cast<char>(a.fold1))),
        b1(_mm256_set1_epi8(static_cast<char>(a.byte1))),
        f2(_mm256_set1_epi8(static_cast<char>(a.fold2))),
        b2(_mm256_set1_epi8(static_cast<char>(a.byte2))),
        nul(_mm256_setzero_si256()) {}
  template <bool kCheckNul>
  __attribute__((target("avx2"))) unsigned hits(const char* first, const char* second) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second));
    if constexpr (kCheckNul) nul = _mm256_or_si256(nul, _mm256_cmpeq_epi8(x, _mm256_setzero_si256()));
    return static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(x, f1), b1), _mm256_cmpeq_epi8(_mm256_or_si256(y, f2), b2))));
  }
  __attribute__((target("avx2"))) bool saw_nul() const { return _mm256_testz_si256(nul, nul) == 0; }
};

struct Sse2Lanes {
  static constexpr std::size_t kWidth = 16;
  __m128i f1, b1, f2, b2, nul;

  explicit Sse2Lanes(const Anchors& a)
      : f1(_mm_set1_epi8(static_cast<char>(a.fold1))),
        b1(_mm_set1_epi8(static_cast<char>(a.byte1))),
        f2(_mm_set1_epi8(static_cast<char>(a.fold2))),
        b2(_mm_set1_epi8(static_cast<char>(a.byte2))),
        nul(_mm_setzero_si128()) {}
  template <bool kCheckNul>
  unsigned hits(const char* first, const char* second) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
    if constexpr (kCheckNul) nul = _mm_or_si128(nul, _mm_cmpeq_epi8(x, _mm_setzero_si128()));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(x, f1), b1), _mm_cmpeq_epi8(_mm_or_si128(y, f2), b2))));
  }
  bool saw_nul() const { return _mm_movemask_epi8(_mm_cmpeq_epi8(nul, _mm_setzero_si128())) != 0xFFFF; }
};

// What the vector part of a scan saw: the first confirmed start (found), or where it stopped; the
// bytes it checked for NUL, data[checked_begin, checked_end), and whether one was there.
struct VectorScan {
  std::size_t c;
  bool found = false;
  bool nul = false;
  std::size_t checked_end = 0;
};

// One loop for both widths; the callers below are compiled for their instruction set and take
// it and the lane operations whole (flatten), so nothing runs outside their target.
template <bool kCheckNul, class Lanes, class Confirm>
VectorScan scan_lanes(const char* p, std::size_t c, std::size_t last, const Anchors& a, const Confirm& confirm) {
  Lanes lanes(a);
  VectorScan out{c};
  for (; c <= last && last - c >= Lanes::kWidth - 1; c += Lanes::kWidth) {
    auto mask = lanes.template hits<kCheckNul>(p + c + a.offset1, p + c + a.offset2);
    while (mask != 0) {
      const std::size_t at = c + static_cast<std::size_t>(__builtin_ctz(mask));
      if (confirm(at)) {
        out = {at, true, kCheckNul && lanes.saw_nul(), c + Lanes::kWidth + a.offset1};
        return out;
      }
      mask &= mask - 1;
    }
  }
  out = {c, false, kCheckNul && lanes.saw_nul(), c + a.offset1};
  return out;
}

template <bool kCheckNul, class Confirm>
__attribute__((target("avx2"), flatten)) VectorScan scan_avx2(const char* p, std::size_t c, std::size_t last,
                                                              const Anchors& a, const Confirm& confirm) {
  return scan_lanes<kCheckNul, Avx2Lanes>(p, c, last, a, confirm);
}

template <bool kCheckNul, class Confirm>
__attribute__((flatten)) VectorScan scan_sse2(const char* p, std::size_t c, std::size_t last, const Anchors& a,
                                              const Confirm& confirm) {
  return scan_lanes<kCheckNul, Sse2Lanes>(p, c, last, a, confirm);
}
#endif

bool holds_nul(std::string_view data, std::size_t begin, std::size_t end) {
  end = std::min(end, data.size());
  return begin < end && std::memchr(data.data() + begin, '\0', end - begin) != nullptr;
}

}  // namespace

LiteralPrefilter::LiteralPrefilter(std::string run, bool caseless) : run_(std::move(run)), caseless_(caseless) {
  fold_.assign(run_.size(), '\0');
  if (caseless_) {
    for (std::size_t i = 0; i < run_.size(); ++i) {
      const auto b = static_cast<unsigned char>(run_[i]);
      if (!is_ascii_letter(b)) continue;
      run_[i] = static_cast<char>(b | 0x20);
      fold_[i] = 0x20;
    }
  }
  for (std::size_t i = 1; i < run_.size(); ++i) {
    const int r = rank_of(static_cast<unsigned char>(run_[i]), caseless_);
    if (r < rank_of(static_cast<unsigned char>(run_[first_]), caseless_)) {
      first_ = i;
    }
  }
  second_ = first_;
  for (std::size_t i = 0; i < run_.size(); ++i) {
    if (i == first_) continue;
    if (second_ == first_ ||
        rank_of(static_cast<unsigned char>(run_[i]), caseless_) < rank_of(static_cast<unsigned char>(run_[second_]), caseless_)) {
      second_ = i;
    }
  }
}

std::optional<LiteralPrefilter> LiteralPrefilter::for_literal(std::string_view text, bool caseless) {
  RunPicker picker(caseless);
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_length(text, i);
    picker.add(text.substr(i, n));
    i += n;
  }
  auto run = picker.best();
  if (!run) return std::nullopt;
  return LiteralPrefilter(std::move(*run), caseless);
}

std::optional<LiteralPrefilter> LiteralPrefilter::for_pattern(std::string_view pattern, bool caseless) {
  auto run = required_run(pattern, caseless);
  if (!run) return std::nullopt;
  return LiteralPrefilter(std::move(*run), caseless);
}

bool LiteralPrefilter::confirm(const char* at) const {
  if (!caseless_) return std::memcmp(at, run_.data(), run_.size()) == 0;
  for (std::size_t i = 0; i < run_.size(); ++i) {
    if ((static_cast<unsigned char>(at[i]) | static_cast<unsigned char>(fold_[i])) != static_cast<unsigned char>(run_[i])) {
      return false;
    }
  }
  return true;
}

std::size_t LiteralPrefilter::find(std::string_view data, std::size_t from) const {
  return scan<false>(data, from, data.size()).at;
}

LiteralPrefilter::Scan LiteralPrefilter::find_checking_nul(std::string_view data, std::size_t from,
                                                           std::size_t check_from) const {
  return scan<true>(data, from, check_from);
}

template <bool kCheckNul>
LiteralPrefilter::Scan LiteralPrefilter::scan(std::string_view data, std::size_t from, std::size_t check_from) const {
  const std::size_t n = run_.size();
  if (data.size() < n || from > data.size() - n) {
    return {std::string_view::npos, kCheckNul && holds_nul(data, check_from, data.size())};
  }
  const std::size_t last = data.size() - n;  // the last possible start
  const char* p = data.data();
  const Anchors a{first_, second_, static_cast<unsigned char>(fold_[first_]), static_cast<unsigned char>(run_[first_]),
                  static_cast<unsigned char>(fold_[second_]), static_cast<unsigned char>(run_[second_])};
  auto confirm_at = [&](std::size_t c) { return confirm(p + c); };
  // The vector part checks the bytes at the first anchor's offset for NUL as it goes; the rest of
  // data[check_from, end) is checked apart (a few bytes at the edges, or what follows a match).
  const std::size_t checked_begin = from + a.offset1;
  std::size_t checked_end = checked_begin;
  std::size_t at = std::string_view::npos;
  std::size_t c = from;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  const VectorScan v =
      avx2 ? scan_avx2<kCheckNul>(p, c, last, a, confirm_at) : scan_sse2<kCheckNul>(p, c, last, a, confirm_at);
  if constexpr (kCheckNul) {
    // A NUL before check_from is the caller's to know of: then search again without the check.
    if (v.nul) {
      if (holds_nul(data, check_from, data.size())) return {std::string_view::npos, true};
      return {find(data, from), false};
    }
  }
  c = v.c;
  checked_end = v.checked_end;
  if (v.found) at = v.c;
#endif
  if (at == std::string_view::npos) {
    for (; c <= last; ++c) {
      const auto x = static_cast<unsigned char>(p[c + a.offset1]);
      const auto y = static_cast<unsigned char>(p[c + a.offset2]);
      if ((x | a.fold1) == a.byte1 && (y | a.fold2) == a.byte2 && confirm_at(c)) {
        at = c;
        break;
      }
    }
  }
  if constexpr (kCheckNul) {
    const bool nul = holds_nul(data, check_from, checked_begin) ||
                     holds_nul(data, std::max(check_from, checked_end), data.size());
    return {at, nul};
  }
  return {at, false};
}

}  // namespace zov::textsearch
