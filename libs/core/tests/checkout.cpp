/*
 * Builds paths under two bases: the compile-time ZOV_CHECKOUT, and the running executable's
 * folder, resolved through /proc/self/exe.
 */
#include "checkout.hpp"

#include <filesystem>

namespace zov::testing {

std::string checkout_file(std::string_view relative) { return std::string(ZOV_CHECKOUT) + "/" + std::string(relative); }

std::string built_beside(std::string_view name) {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace zov::testing
