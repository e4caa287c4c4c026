#pragma once
// JSON documents the server reads from text: the network exposure policy and the
// bookmarks file.

#include <string>
#include <string_view>
#include <vector>

#include "request_types/decode.hpp"
#include "request_types/http_records.hpp"

namespace zov::server::records {

struct NetworkPolicyDocument {
  bool allow_all = false;
  std::vector<std::string> source_networks;  // CIDR text, checked by the policy loader
  std::vector<std::string> local_addresses;
  static const Declaration<NetworkPolicyDocument>& declaration();
};

// The bookmarks file: an array of bookmarks; the first bad entry fails the read.
Decoded<std::vector<Bookmark>> read_bookmark_list(std::string_view text);

}  // namespace zov::server::records
