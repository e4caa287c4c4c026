#pragma once
// Errors from system calls, worded "No such file or directory (os error 2)".

#include "zov/core/error.hpp"

namespace zov {

Error os_error(int errnum);

}  // namespace zov
