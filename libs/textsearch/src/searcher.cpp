#include "zov/textsearch/searcher.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "zov/core/utf8.hpp"

namespace zov::textsearch {
namespace {

void emit(ByteBuffer& out, std::size_t& at, std::uint32_t cp) { at += encode_utf8(cp, out.data() + at); }

constexpr std::uint32_t kReplacement = 0xFFFD;

// The line feeds in p[0, n), eight bytes at a time: every block is counted, matches or not, and a
// call per line would cost more than the search of a line without a match.
std::uint64_t count_line_feeds(const char* p, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kLow = 0x7f7f7f7f7f7f7f7f;
  std::uint64_t count = 0;
  std::size_t i = 0;
  while (n - i >= 8) {
    // Each byte of `hits` counts its lane, for at most 255 words.
    std::uint64_t hits = 0;
    const std::size_t end = i + std::min<std::size_t>((n - i) / 8, 255) * 8;
    for (; i < end; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      const std::uint64_t x = word ^ (kOnes * '\n');
      hits += (~(((x & kLow) + kLow) | x) & ~kLow) >> 7;  // 1 in each byte of `word` that is '\n'
    }
    hits = (hits & 0x00ff00ff00ff00ff) + ((hits >> 8) & 0x00ff00ff00ff00ff);
    count += (hits * 0x0001000100010001) >> 48;
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

}  // namespace

// UTF-16 to UTF-8, fed in pieces of any size: a code unit or a surrogate pair split between two
// pieces is completed by the next one; unpaired surrogates and a lone last byte become U+FFFD.
class FileSearcher::Decoder {
 public:
  explicit Decoder(bool big_endian) : big_endian_(big_endian) {}

  // Decodes `in` into out[at...]; out must have room for 3 bytes per 2 input bytes plus 4.
  void feed(const char* in, std::size_t n, ByteBuffer& out, std::size_t& at) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!have_byte_) {
        byte_ = static_cast<unsigned char>(in[i]);
        have_byte_ = true;
        continue;
      }
      have_byte_ = false;
      const auto second = static_cast<unsigned char>(in[i]);
      unit(big_endian_ ? (byte_ << 8) | second : (second << 8) | byte_, out, at);
    }
  }

  void finish(ByteBuffer& out, std::size_t& at) {
    if (high_ != 0) emit(out, at, kReplacement);
    if (have_byte_) emit(out, at, kReplacement);
    high_ = 0;
    have_byte_ = false;
  }

 private:
  void unit(std::uint32_t u, ByteBuffer& out, std::size_t& at) {
    if (high_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        emit(out, at, 0x10000 + ((high_ - 0xD800) << 10) + (u - 0xDC00));
        high_ = 0;
        return;
      }
      emit(out, at, kReplacement);
      high_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      high_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      emit(out, at, kReplacement);
    } else {
      emit(out, at, u);
    }
  }

  bool big_endian_;
  bool have_byte_ = false;
  unsigned byte_ = 0;
  std::uint32_t high_ = 0;
};

bool pattern_is_buffer_safe(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char next = p[++i];
      if (next == 'Q') {
        // Literal up to \E (or the end).
        const std::size_t end = p.find("\\E", i + 1);
        if (end == std::string_view::npos) return true;
        i = end + 1;
      } else if (next == 'A' || next == 'z' || next == 'Z' || next == 'G') {
        return false;
      }
      continue;
    }
    if (c == '$') return false;
    if (c != '(' || i + 1 >= p.size()) continue;
    if (p[i + 1] == '*') return false;  // verbs and newline conventions
    if (p[i + 1] != '?') continue;
    const char kind = i + 2 < p.size() ? p[i + 2] : '\0';
    if (kind == ':' || kind == '#' || kind == '\'' || kind == 'P' || kind == '|' || kind == '>') continue;
    if (kind == '<') {
      const char after = i + 3 < p.size() ? p[i + 3] : '\0';
      if (after == '=' || after == '!') return false;  // lookbehind
      continue;                                        // a named group
    }
    // Option letters are harmless unless some are switched off ("(?-m)", "(?^)"); anything else
    // (lookaheads, conditionals, recursion, callouts) is not known to be safe.
    std::size_t k = i + 2;
    while (k < p.size() && p[k] != '\0' && std::strchr("imnsxJU", p[k]) != nullptr) ++k;
    if (k == i + 2 || k >= p.size() || (p[k] != ')' && p[k] != ':')) return false;
  }
  return true;
}

void ByteBuffer::reserve(std::size_t size) {
  if (size <= size_) return;
  size = std::max(size, 2 * size_);
  void* bytes = std::realloc(bytes_.get(), size);
  if (bytes == nullptr) throw std::bad_alloc();
  (void)bytes_.release();
  bytes_.reset(static_cast<char*>(bytes));
  size_ = size;
}

FileSearcher::FileSearcher(const LineMatcher& matcher) : line_matcher_(matcher), matcher_(matcher.regex()) {}

std::uint64_t FileSearcher::line_number_at(std::string_view data, std::size_t position) {
  counted_line_ += count_line_feeds(data.data() + counted_at_, position - counted_at_);
  counted_at_ = position;
  return counted_line_;
}

bool FileSearcher::search_lines(std::string_view data, std::size_t begin, std::size_t end, LineSink& sink,
                                Outcome& outcome, std::size_t first_candidate) {
  auto report = [&](std::size_t start, std::size_t stop) {
    const Line line{line_number_at(data, start), data.substr(start, stop - start), base_offset_ + start};
    if (sink.line(line, matcher_)) return true;
    outcome.stop = Outcome::Stop::sink;
    return false;
  };
  if (const auto& prefilter = line_matcher_.prefilter()) {
    // Only the lines holding the run can match; `from` is always a line's start.
    const std::string_view searched = data.substr(0, end);
    for (std::size_t from = begin, look = std::max(begin, first_candidate); from < end; look = from) {
      const std::size_t at = prefilter->find(searched, look);
      if (at == std::string_view::npos) break;
      const void* before = at > from ? ::memrchr(data.data() + from, '\n', at - from) : nullptr;
      const std::size_t start = before ? static_cast<const char*>(before) - data.data() + 1 : from;
      const void* nl = std::memchr(data.data() + at, '\n', end - at);
      const std::size_t stop = nl ? static_cast<const char*>(nl) - data.data() + 1 : end;
      if (!report(start, stop)) return false;
      from = stop;
    }
    return true;
  }
  if (line_matcher_.buffer_safe()) {
    const std::string_view subject = data.substr(begin, end - begin);
    std::size_t pos = 0;
    while (pos < subject.size()) {
      auto found = matcher_.find(subject, pos);
      if (!found) {
        outcome = {Outcome::Stop::match_error, 0, std::move(found.error())};
        return false;
      }
      if (!*found) break;
      const std::size_t s = (*found)->start;
      const void* before = s > 0 ? ::memrchr(subject.data(), '\n', s) : nullptr;
      const std::size_t line_start = before ? static_cast<const char*>(before) - subject.data() + 1 : 0;
      const void* nl = std::memchr(subject.data() + s, '\n', subject.size() - s);
      const std::size_t line_end = nl ? static_cast<const char*>(nl) - subject.data() + 1 : subject.size();
      if (!report(begin + line_start, begin + line_end)) return false;
      pos = line_end;
    }
    return true;
  }
  for (std::size_t start = begin; start < end;) {
    const void* nl = std::memchr(data.data() + start, '\n', end - start);
    const std::size_t stop = nl ? static_cast<const char*>(nl) - data.data() + 1 : end;
    std::string_view line = data.substr(start, stop - start);
    if (line.ends_with('\n')) line.remove_suffix(line.ends_with("\r\n") ? 2 : 1);
    auto found = matcher_.find(line, 0);
    if (!found) {
      outcome = {Outcome::Stop::match_error, 0, std::move(found.error())};
      return false;
    }
    if (*found && !report(start, stop)) return false;
    start = stop;
  }
  return true;
}

Outcome FileSearcher::search_bytes(std::string_view data, LineSink& sink) {
  base_offset_ = 0;
  counted_line_ = 1;
  counted_at_ = 0;
  Outcome outcome;
  search_lines(data, 0, data.size(), sink, outcome);
  return outcome;
}

Outcome FileSearcher::search_fd(int fd, LineSink& sink, std::uint64_t size_hint) {
  base_offset_ = 0;
  counted_line_ = 1;
  counted_at_ = 0;
  // The buffer holds `capacity` bytes of text plus room for one decoded character beyond.
  constexpr std::size_t kSlack = 16;
  std::size_t capacity = kBlockBytes;
  buffer_.reserve(capacity + kSlack);
  std::size_t length = 0;
  std::size_t left = size_hint;  // the bytes still to come, as far as known
  bool first = true;
  std::optional<Decoder> decoder;
  Outcome outcome;
  // With a prefilter each block is scanned for the run as it arrives, the binary test in the same
  // pass; no occurrence starts before buffer_[scan_from].
  const LiteralPrefilter* prefilter = line_matcher_.prefilter() ? &*line_matcher_.prefilter() : nullptr;
  std::size_t scan_from = 0;
  for (;;) {
    if (capacity - length < 4 * kSlack) {
      // A line longer than the buffer: grow it, within the limit.
      if (capacity >= kMaxLineBytes) return {Outcome::Stop::line_too_long, 0, {}};
      capacity = std::min(kMaxLineBytes, std::max(capacity * 2, length + left + 4 * kSlack));
      // The buffer is kept from file to file: it only ever grows.
      buffer_.reserve(capacity + kSlack);
    }
    // One block per read, while it is still in the cache for the checks and the search that follow.
    const std::size_t room = std::min(kBlockBytes, decoder ? (capacity - length) / 3 * 2 : capacity - length);
    char* target = decoder ? nullptr : buffer_.data() + length;
    if (decoder) raw_.reserve(room);
    const ssize_t n = ::read(fd, decoder ? raw_.data() : target, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Outcome::Stop::read_error, errno, {}};
    }
    const bool eof = n == 0;
    std::size_t got = static_cast<std::size_t>(n);
    left = left > got ? left - got : 0;
    if (decoder) {
      std::size_t at = length;
      if (eof) {
        decoder->finish(buffer_, at);
      } else {
        decoder->feed(raw_.data(), got, buffer_, at);
      }
      got = at - length;
    } else if (first) {
      const std::string_view head(buffer_.data(), got);
      if (head.starts_with("\xEF\xBB\xBF")) {
        std::memmove(buffer_.data(), buffer_.data() + 3, got - 3);
        got -= 3;
      } else if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) {
        // Decode what was read already, then every later read.
        const std::string raw(head.substr(2));
        decoder.emplace(head.starts_with("\xFE\xFF"));
        while (capacity < raw.size() / 2 * 3 + 4 * kSlack) capacity *= 2;
        buffer_.reserve(capacity + kSlack);
        std::size_t at = 0;
        decoder->feed(raw.data(), raw.size(), buffer_, at);
        if (eof) decoder->finish(buffer_, at);
        got = at;
      }
    }
    first = false;
    const std::size_t fresh = length;  // what came before holds no line feed
    length += got;
    const std::string_view data(buffer_.data(), length);
    // Where the run first occurs from scan_from on (npos: nowhere yet).
    std::size_t candidate = 0;
    if (prefilter != nullptr) {
      const auto scan = prefilter->find_checking_nul(data, scan_from, fresh);
      if (scan.nul) return {Outcome::Stop::binary, 0, {}};
      candidate = scan.at;
      const std::size_t n = prefilter->run().size();
      if (candidate != std::string_view::npos) {
        scan_from = candidate;
      } else if (length >= n) {
        scan_from = std::max(scan_from, length - n + 1);
      }
    } else if (std::memchr(buffer_.data() + fresh, '\0', got) != nullptr) {
      return {Outcome::Stop::binary, 0, {}};
    }
    if (eof) {
      if (candidate != std::string_view::npos) search_lines(data, 0, length, sink, outcome, candidate);
      return outcome;
    }
    const void* last = got > 0 ? ::memrchr(buffer_.data() + fresh, '\n', got) : nullptr;
    if (last == nullptr) continue;
    const std::size_t complete = static_cast<const char*>(last) - buffer_.data() + 1;
    // The run holds no line feed: an occurrence that starts before `complete` ends before it.
    if (candidate < complete && !search_lines(data, 0, complete, sink, outcome, candidate)) return outcome;
    line_number_at(data, complete);
    std::memmove(buffer_.data(), buffer_.data() + complete, length - complete);
    length -= complete;
    base_offset_ += complete;
    counted_at_ = 0;
    scan_from = scan_from > complete ? scan_from - complete : 0;
  }
}

}  // namespace zov::textsearch
