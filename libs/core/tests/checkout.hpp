#pragma once
// Where tests find the checkout's scripts and the programs built beside them. Only checkout.cpp
// holds the checkout's absolute path, so a clone in another folder takes every other test object
// from the compiler cache.

#include <string>
#include <string_view>

namespace zov::testing {

// A file of the checkout, by its path from the checkout's root.
std::string checkout_file(std::string_view relative);
// A program built into the running test's own folder.
std::string built_beside(std::string_view name);

}  // namespace zov::testing
