/*
 * Decides whether a whole text fits a git-style wildcard pattern, byte by byte. Pattern and text
 * advance in step; a star hands the rest of the pattern to a recursive match at successive text
 * positions, and a bracket expression is judged against a single byte. Outcomes travel back
 * through those recursive calls, so that an outer star knows whether taking more text could still
 * help. The matcher holds only views, so the caller's strings must stay alive during the call.
 */
#include "zov/walk/wildmatch.hpp"

#include <cstring>

namespace zov::walk {
namespace {

// Outcomes of one attempt: abort_all ends every enclosing star's retries (the text ran out),
// abort_to_star_star only those of single stars (a "/" a single star cannot cross).
enum class Outcome { match, no_match, abort_all, abort_to_star_star };

// Fixed ASCII ranges keep the answer independent of the locale, and bytes from 0x80 up belong to
// no class. `known` tells an unknown name apart from a byte that is merely outside the class.
bool in_ascii_class(std::string_view name, unsigned char c, bool& known) {
  known = true;
  if (name == "alnum") return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (name == "alpha") return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return c >= '0' && c <= '9';
  if (name == "graph") return c > 0x20 && c < 0x7F;
  if (name == "lower") return c >= 'a' && c <= 'z';
  if (name == "print") return c >= 0x20 && c < 0x7F;
  if (name == "punct") {
    return c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return c >= 'A' && c <= 'Z';
  if (name == "xdigit") return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  known = false;
  return false;
}

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text) : p_(pattern), t_(text) {}

  // Pattern from `pi`, text from `ti`; the pattern text before `pi` is context for `**`.
  Outcome match(std::size_t pi, std::size_t ti) const {
    for (; pi < p_.size(); ++pi, ++ti) {
      const char pc = p_[pi];
      // With the text used up only a star can still succeed, because it may take nothing: "*"
      // matches "".
      if (ti >= t_.size() && pc != '*') return Outcome::abort_all;
      const unsigned char tc = ti < t_.size() ? static_cast<unsigned char>(t_[ti]) : 0;
      switch (pc) {
        case '\\':
          // An escape uses two pattern bytes for one text byte, and a lone backslash at the end
          // matches nothing.
          ++pi;
          if (pi >= p_.size() || static_cast<unsigned char>(p_[pi]) != tc) return Outcome::no_match;
          continue;
        default:
          if (static_cast<unsigned char>(pc) != tc) return Outcome::no_match;
          continue;
        case '?':
          if (tc == '/') return Outcome::no_match;
          continue;
        case '*':
          return star(pi, ti);
        case '[': {
          const auto after = character_class(pi, tc);
          if (after.outcome != Outcome::match) return after.outcome;
          pi = after.end;
          continue;
        }
      }
    }
    // Leftover text is a plain no_match, so a star further out may take more. With "*.c" and
    // "a.c.c" the star first stops at offset 1, which leaves ".c" over, then retries at offset 3
    // and matches.
    return ti == t_.size() ? Outcome::match : Outcome::no_match;
  }

 private:
  Outcome star(std::size_t pi, std::size_t ti) const {
    bool match_slash = false;
    ++pi;
    if (pi < p_.size() && p_[pi] == '*') {
      const std::size_t first = pi - 1;
      while (pi < p_.size() && p_[pi] == '*') ++pi;
      // Several stars cross "/" only as a whole component. In "**foo" they act as one star, so
      // "x/foo" does not match.
      const bool whole_component_before = first == 0 || p_[first - 1] == '/';
      const bool whole_component_after = pi == p_.size() || p_[pi] == '/' ||
                                         (p_[pi] == '\\' && pi + 1 < p_.size() && p_[pi + 1] == '/');
      if (whole_component_before && whole_component_after) {
        // "a/**/b" also matches "a/b": try the rest with no directory at all first.
        if (pi < p_.size() && p_[pi] == '/' && match(pi + 1, ti) == Outcome::match) return Outcome::match;
        match_slash = true;
      }
    }
    if (pi == p_.size()) {
      // A trailing "**" takes everything; a trailing "*" only what holds no "/".
      if (!match_slash && t_.find('/', ti) != std::string_view::npos) return Outcome::no_match;
      return Outcome::match;
    }
    if (!match_slash && p_[pi] == '/') {
      // A single star before "/" takes the rest of this component.
      const std::size_t slash = t_.find('/', ti);
      if (slash == std::string_view::npos) return Outcome::no_match;
      return match(pi, slash);
    }
    for (;;) {
      if (ti >= t_.size()) break;
      if (!is_glob_special(p_[pi])) {
        // What lies before the next literal byte must belong to the star.
        const char want = p_[pi];
        while (ti < t_.size() && (match_slash || t_[ti] != '/') && t_[ti] != want) ++ti;
        if (ti >= t_.size() || t_[ti] != want) return Outcome::no_match;
      }
      const Outcome attempt = match(pi, ti);
      if (attempt != Outcome::no_match) {
        // A slash that stopped an inner single star is no obstacle to a double star, which moves
        // on by one byte and tries again.
        if (!match_slash || attempt != Outcome::abort_to_star_star) return attempt;
      } else if (!match_slash && t_[ti] == '/') {
        return Outcome::abort_to_star_star;
      }
      ++ti;
    }
    return Outcome::abort_all;
  }

  struct ClassResult {
    Outcome outcome;
    std::size_t end;  // the closing "]"
  };

  ClassResult character_class(std::size_t pi, unsigned char tc) const {
    ++pi;  // "["
    bool negated = false;
    if (pi < p_.size() && (p_[pi] == '!' || p_[pi] == '^')) {
      negated = true;
      ++pi;
    }
    unsigned char previous = 0;  // the last single member, which may open a range
    bool matched = false;
    for (bool first = true;; first = false, ++pi) {
      if (pi >= p_.size()) return {Outcome::abort_all, pi};
      unsigned char pc = static_cast<unsigned char>(p_[pi]);
      // A "]" in first place, also after a negation, is a member: "[]]" matches "]".
      if (pc == ']' && !first) break;
      if (pc == '\\') {
        if (++pi >= p_.size()) return {Outcome::abort_all, pi};
        pc = static_cast<unsigned char>(p_[pi]);
        if (tc == pc) matched = true;
      } else if (pc == '-' && previous != 0 && pi + 1 < p_.size() && p_[pi + 1] != ']') {
        if (++pi < p_.size() && p_[pi] == '\\') ++pi;
        if (pi >= p_.size()) return {Outcome::abort_all, pi};
        const auto upper = static_cast<unsigned char>(p_[pi]);
        if (tc <= upper && tc >= previous) matched = true;
        pc = 0;  // a range cannot open another
      } else if (pc == '[' && pi + 1 < p_.size() && p_[pi + 1] == ':') {
        const std::size_t name_start = pi + 2;
        const std::size_t close = p_.find(']', name_start);
        if (close == std::string_view::npos) return {Outcome::abort_all, p_.size()};
        // For "[[:digit:]x]" name_start is 3 and close is 9, which gives the five bytes "digit".
        // In "[[:]" close equals name_start, so the ":" before it is the opening one and the "["
        // is a plain member.
        if (close > name_start && p_[close - 1] == ':') {
          bool known = false;
          if (in_ascii_class(p_.substr(name_start, close - 1 - name_start), tc, known)) matched = true;
          if (!known) return {Outcome::abort_all, close};
          pi = close;
          pc = 0;
        } else if (tc == '[') {
          // Without ":]" the "[" is an ordinary member.
          matched = true;
        }
      } else if (tc == pc) {
        matched = true;
      }
      previous = pc;
    }
    // A bracket does not take "/", whether it lists it or is negated: "[a/]" and "[!a]" both
    // refuse it.
    if (matched == negated || tc == '/') return {Outcome::no_match, pi};
    return {Outcome::match, pi};
  }

  std::string_view p_;
  std::string_view t_;
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return Matcher(pattern, text).match(0, 0) == Outcome::match;
}

}  // namespace zov::walk
