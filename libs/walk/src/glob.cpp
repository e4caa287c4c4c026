#include "zov/walk/glob.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "zov/core/utf8.hpp"
#include "zov/regex/regex.hpp"

namespace zov::walk {
namespace {

// One parsed element of a glob.
struct Token {
  enum class Kind { literal, any, star, recursive_prefix, recursive_suffix, recursive_middle, everything, regex };
  Kind kind;
  std::string text;  // the literal's bytes, or the regex of a class or of alternatives
};

// Decodes the UTF-8 sequence at `i` (the text is valid UTF-8 or the byte stands alone).
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (i + length > text.size()) length = 1;
  std::uint32_t cp = length == 1 ? byte : byte & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += length;
  return cp;
}

std::string hex_escape(std::uint32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%X}", cp);
  return buffer;
}

class Parser {
 public:
  explicit Parser(std::string_view glob) : glob_(glob) {}

  std::expected<std::vector<Token>, std::string> parse() { return sequence(false); }

 private:
  // Tokens up to the end of the glob, or (inside braces) up to the "," or "}" that ends one
  // alternative, which is left unread.
  std::expected<std::vector<Token>, std::string> sequence(bool in_braces) {
    std::vector<Token> tokens;
    const std::size_t first = i_;
    while (i_ < glob_.size()) {
      const char c = glob_[i_];
      if (in_braces && (c == ',' || c == '}')) break;
      switch (c) {
        case '\\': {
          ++i_;
          if (i_ >= glob_.size()) return std::unexpected("dangling '\\'");
          const std::size_t start = i_;
          next_code_point(glob_, i_);
          push_literal(tokens, std::string(glob_.substr(start, i_ - start)));
          break;
        }
        case '?':
          ++i_;
          tokens.push_back({Token::Kind::any, {}});
          break;
        case '*':
          star(tokens, first, in_braces);
          break;
        case '[': {
          auto cls = character_class();
          if (!cls) return std::unexpected(cls.error());
          tokens.push_back({Token::Kind::regex, std::move(*cls)});
          break;
        }
        case '{': {
          if (in_braces) return std::unexpected("nested alternate groups are not allowed");
          auto alternatives = braces();
          if (!alternatives) return std::unexpected(alternatives.error());
          tokens.push_back({Token::Kind::regex, std::move(*alternatives)});
          break;
        }
        case '}':
          return std::unexpected("unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
        default: {
          const std::size_t start = i_;
          next_code_point(glob_, i_);
          push_literal(tokens, std::string(glob_.substr(start, i_ - start)));
        }
      }
    }
    return tokens;
  }

  static void push_literal(std::vector<Token>& tokens, std::string text) {
    if (!tokens.empty() && tokens.back().kind == Token::Kind::literal) {
      tokens.back().text += text;
    } else {
      tokens.push_back({Token::Kind::literal, std::move(text)});
    }
  }

  // A `**` spans components only as a whole component; anywhere else it is one more `*`, which
  // already crosses "/".
  void star(std::vector<Token>& tokens, std::size_t first, bool in_braces) {
    const std::size_t at = i_;
    while (i_ < glob_.size() && glob_[i_] == '*') ++i_;
    if (i_ - at == 1) {
      tokens.push_back({Token::Kind::star, {}});
      return;
    }
    const bool at_start = at == first;
    const bool after_slash = at > first && glob_[at - 1] == '/';
    const bool at_end = i_ == glob_.size() || (in_braces && (glob_[i_] == ',' || glob_[i_] == '}'));
    const bool before_slash = i_ < glob_.size() && glob_[i_] == '/';
    if (at_start && at_end) {
      tokens.push_back({Token::Kind::everything, {}});
    } else if (at_start && before_slash) {
      ++i_;
      tokens.push_back({Token::Kind::recursive_prefix, {}});
    } else if (after_slash && (at_end || before_slash)) {
      // The "/" before the stars belongs to the recursive token.
      Token& previous = tokens.back();
      previous.text.pop_back();
      if (previous.text.empty()) tokens.pop_back();
      if (before_slash) {
        ++i_;
        tokens.push_back({Token::Kind::recursive_middle, {}});
      } else {
        tokens.push_back({Token::Kind::recursive_suffix, {}});
      }
    } else {
      tokens.push_back({Token::Kind::star, {}});
    }
  }

  std::expected<std::string, std::string> character_class() {
    ++i_;  // "["
    std::string out = "[";
    if (i_ < glob_.size() && (glob_[i_] == '!' || glob_[i_] == '^')) {
      out += '^';
      ++i_;
    }
    bool first = true;
    std::uint32_t previous = 0;  // the last single member, which may open a range
    bool has_previous = false;
    for (;;) {
      if (i_ >= glob_.size()) return std::unexpected("unclosed character class; missing ']'");
      char c = glob_[i_];
      if (c == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      if (c == '-' && has_previous && i_ + 1 < glob_.size() && glob_[i_ + 1] != ']') {
        ++i_;
        if (glob_[i_] == '\\') ++i_;
        if (i_ >= glob_.size()) return std::unexpected("unclosed character class; missing ']'");
        const std::uint32_t upper = next_code_point(glob_, i_);
        if (upper < previous) {
          return std::unexpected("invalid range; '" + utf8_of(previous) + "' > '" + utf8_of(upper) + "'");
        }
        out += "-" + hex_escape(upper);
        has_previous = false;
        continue;
      }
      if (c == '\\') {
        ++i_;
        if (i_ >= glob_.size()) return std::unexpected("unclosed character class; missing ']'");
      }
      const std::uint32_t cp = next_code_point(glob_, i_);
      out += hex_escape(cp);
      previous = cp;
      has_previous = true;
    }
    out += ']';
    return out;
  }

  std::expected<std::string, std::string> braces() {
    ++i_;  // "{"
    std::string out = "(?:";
    for (bool first = true;; first = false) {
      auto alternative = sequence(true);
      if (!alternative) return std::unexpected(alternative.error());
      if (i_ >= glob_.size()) {
        return std::unexpected("unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
      }
      if (!first) out += '|';
      out += to_regex(*alternative);
      if (glob_[i_++] == '}') break;
    }
    return out + ")";
  }

 public:
  static std::string to_regex(const std::vector<Token>& tokens) {
    std::string out;
    for (const auto& token : tokens) {
      switch (token.kind) {
        case Token::Kind::literal: out += regex::escape(token.text); break;
        case Token::Kind::any: out += '.'; break;
        case Token::Kind::star: out += ".*"; break;
        case Token::Kind::everything: out += ".*"; break;
        case Token::Kind::recursive_prefix: out += "(?:/?|.*/)"; break;
        case Token::Kind::recursive_suffix: out += "/.*"; break;
        case Token::Kind::recursive_middle: out += "(?:/|/.*/)"; break;
        case Token::Kind::regex: out += token.text; break;
      }
    }
    return out;
  }

 private:
  std::string_view glob_;
  std::size_t i_ = 0;
};

std::string parse_failure(std::string_view glob, const std::string& reason) {
  return "error parsing glob '" + std::string(glob) + "': " + reason;
}

}  // namespace

struct GlobSet::Compiled {
  // Most globs are a name, "*.ext" or "dir/*": those skip the regular expression.
  std::unordered_set<std::string> literals;
  std::vector<std::string> suffixes;
  std::vector<std::string> prefixes;
  std::optional<regex::Regex> rest;
};

std::expected<std::string, std::string> glob_to_regex(std::string_view glob) {
  auto tokens = Parser(glob).parse();
  if (!tokens) return std::unexpected(parse_failure(glob, tokens.error()));
  return "^(?:" + Parser::to_regex(*tokens) + ")$";
}

std::expected<GlobSet, std::string> GlobSet::build(std::span<const std::string> patterns) {
  auto compiled = std::make_shared<Compiled>();
  std::string alternation;
  for (const auto& glob : patterns) {
    auto tokens = Parser(glob).parse();
    if (!tokens) return std::unexpected(parse_failure(glob, tokens.error()));
    const auto& t = *tokens;
    using K = Token::Kind;
    if (t.empty()) {
      compiled->literals.insert("");
    } else if (t.size() == 1 && t[0].kind == K::literal) {
      compiled->literals.insert(t[0].text);
    } else if (t.size() == 2 && t[0].kind == K::star && t[1].kind == K::literal) {
      compiled->suffixes.push_back(t[1].text);
    } else if (t.size() == 2 && t[0].kind == K::literal && t[1].kind == K::star) {
      compiled->prefixes.push_back(t[0].text);
    } else {
      if (!alternation.empty()) alternation += '|';
      alternation += "(?:" + Parser::to_regex(t) + ")";
    }
  }
  if (!alternation.empty()) {
    auto regex = regex::Regex::compile("^(?:" + alternation + ")$", {.dotall = true, .ucp = false});
    if (!regex) return std::unexpected("error building glob set: " + regex.error().text());
    compiled->rest = std::move(*regex);
  }
  GlobSet set;
  set.compiled_ = std::move(compiled);
  set.size_ = patterns.size();
  return set;
}

bool GlobSet::is_match(std::string_view candidate) const {
  if (!compiled_) return false;
  const Compiled& c = *compiled_;
  if (!c.literals.empty() && c.literals.contains(std::string(candidate))) return true;
  for (const auto& suffix : c.suffixes) {
    if (candidate.ends_with(suffix)) return true;
  }
  for (const auto& prefix : c.prefixes) {
    if (candidate.starts_with(prefix)) return true;
  }
  return c.rest && c.rest->is_match(candidate);
}

}  // namespace zov::walk
