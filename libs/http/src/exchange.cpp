/*
 * Stands between a handler's answer and the code that writes it, turning the handler's mistakes
 * into results the protocol code can act on. Exceptions become a 500 or a failed stream, and bad
 * header fields are dropped. The length found by check_response_head can be handed to BodyPieces,
 * which then counts the streamed bytes against it.
 */
#include "exchange.hpp"

#include <exception>

#include "field_syntax.hpp"
#include "server_state.hpp"
#include "zov/core/log.hpp"
#include "zov/core/text.hpp"

namespace zov::http {

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

asio::awaitable<Response> call_handler(const Handler& handler, Request request) {
  try {
    // Awaiting inside the try also catches what the handler throws after it has suspended. The
    // handler is held by reference, so it must outlive this coroutine.
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "request handler failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kLogTarget, "request handler failed", {{"error", "unknown exception"}});
  }
  co_return Response::empty(500);
}

ResponseHead check_response_head(const Response& response) {
  ResponseHead head;
  head.fields.reserve(response.headers.size());
  head.status = response.status;
  if (head.status < 100 || head.status > 999) {
    log::error(kLogTarget, "handler returned an invalid status", {{"status", head.status}});
    // Only the status is replaced; the handler's fields and body are kept.
    head.status = 500;
  }
  for (const auto& [name, value] : response.headers) {
    if (!is_token(name) || !is_field_value(value)) {
      log::warn(kLogTarget, "dropping invalid response header", {{"name", name}});
    } else if (ascii_iequals(name, "Content-Length")) {
      // The first value that parses wins: "abc" followed by "12" gives 12, and a later "15" is
      // ignored.
      if (!head.length) head.length = parse_content_length(value);
    } else if (ascii_iequals(name, "Connection")) {
      head.close = head.close || has_token(value, "close");
      head.keep_alive = head.keep_alive || has_token(value, "keep-alive");
    } else if (!ascii_iequals(name, "Transfer-Encoding")) {
      head.fields.emplace_back(name, value);
    }
  }
  return head;
}

asio::awaitable<std::optional<std::string>> BodyPieces::next() {
  for (;;) {
    std::optional<std::string> piece;
    try {
      piece = co_await body_.next();
    } catch (const std::exception& e) {
      log::error(kLogTarget, "response stream failed", {{"error", e.what()}});
      failed_ = true;
      co_return std::nullopt;
    } catch (...) {
      log::error(kLogTarget, "response stream failed", {{"error", "unknown exception"}});
      failed_ = true;
      co_return std::nullopt;
    }
    if (!piece) {
      if (body_.broken()) {
        // The stream reported its own early end, so this counts as a failure even when no length
        // was declared.
        failed_ = true;
      } else if (length_ && produced_ != *length_) {
        log::error(kLogTarget, "response stream shorter than its Content-Length",
                   {{"content_length", *length_}, {"written", produced_}});
        failed_ = true;
      }
      co_return std::nullopt;
    }
    if (piece->empty()) continue;  // an empty chunk would end a chunked body
    produced_ += piece->size();
    // Checked before the piece is handed out: with a length of 10 and two pieces of 6 bytes, the
    // first goes out and the second, which makes 12, is withheld.
    if (length_ && produced_ > *length_) {
      log::error(kLogTarget, "response stream longer than its Content-Length", {{"content_length", *length_}});
      failed_ = true;
      co_return std::nullopt;
    }
    co_return piece;
  }
}

}  // namespace zov::http
