#pragma once
// Errors are values: a message and the chain of causes beneath it, outermost first.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace zov {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }
  Error(std::string message, const Error& cause) {
    chain_.reserve(cause.chain_.size() + 1);
    chain_.push_back(std::move(message));
    chain_.insert(chain_.end(), cause.chain_.begin(), cause.chain_.end());
  }

  const std::string& message() const { return chain_.front(); }
  // The causes below the message, nearest first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  const std::vector<std::string>& chain() const { return chain_; }

  // A new error whose message is `outer` and whose first cause is this error.
  Error context(std::string outer) const { return Error(std::move(outer), *this); }

  // "message", then a blank line, "Caused by:" and one indented line per cause;
  // with two or more causes each line is numbered from 0 in a five-wide column.
  std::string report() const;
  // The message and each cause after ": ", on one line.
  std::string chain_text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, const Error& cause) {
  return std::unexpected(Error(std::move(message), cause));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace zov
