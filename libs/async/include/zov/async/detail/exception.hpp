#pragma once

#include <exception>
#include <string>

namespace zov::async::detail {

// The what() of a caught exception, for turning it into an Error before it crosses a thread.
std::string exception_message(std::exception_ptr error);

}  // namespace zov::async::detail
