#pragma once
// The server's records are declared with the shared record decoder.

#include "zov/records/decode.hpp"

namespace zov::server::records {
using namespace zov::records;
}  // namespace zov::server::records
