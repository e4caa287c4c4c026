/*
 * Turns a captured exception into text by rethrowing it, with a fixed fallback for types outside
 * std::exception.
 */
#include "zov/async/detail/exception.hpp"

namespace zov::async::detail {

std::string exception_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace zov::async::detail
