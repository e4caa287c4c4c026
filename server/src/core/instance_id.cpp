/*
 * Draws 16 random bytes as hex and passes a failure on with context.
 */
#include "core/instance_id.hpp"

#include "zov/core/crypto.hpp"

namespace zov::server {

Result<std::string> generate_instance_id() {
  auto id = random_hex(16);
  if (!id) return fail("failed to generate framework instance id", id.error());
  return id;
}

}  // namespace zov::server
