#pragma once
// A request head read as it comes, keeping none of it: where it ends, and how many of its bytes lie
// outside its Cookie fields. For a head past the parser's limit: is it so only through its cookies?

#include <cstddef>
#include <string_view>

namespace zov::http {

class HeadScan {
 public:
  // From the head's first byte; or, when its request line (of `request_line_bytes`, with its line end)
  // was read already, from the first field on.
  explicit HeadScan(std::size_t request_line_bytes = 0);

  // Takes the next bytes of the head; answers how many belong to it: all of them, until its end (the
  // empty line) is among them.
  std::size_t feed(std::string_view bytes);

  bool ended() const { return ended_; }
  std::size_t bytes() const { return bytes_; }
  // The request line's and every other field's bytes, and the line ends outside the Cookie fields.
  std::size_t outside_cookies() const { return outside_; }

 private:
  enum class Line { request, name, cookie, other };

  std::size_t bytes_ = 0;
  std::size_t outside_ = 0;
  std::size_t length_ = 0;   // of the current line, without its CR
  std::size_t matched_ = 0;  // of "cookie:", while the current line's first bytes may name that field
  Line line_ = Line::request;
  bool ended_ = false;
};

}  // namespace zov::http
