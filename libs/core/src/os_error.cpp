/*
 * Turns an errno value into an Error holding its text and number.
 */
#include "zov/core/os_error.hpp"

#include <fmt/format.h>

#include <system_error>

namespace zov {

Error os_error(int errnum) {
  return Error(fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum));
}

}  // namespace zov
