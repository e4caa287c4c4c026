#include "request_types/documents.hpp"

namespace zov::server::records {

const Declaration<NetworkPolicyDocument>& NetworkPolicyDocument::declaration() {
  static const Declaration<NetworkPolicyDocument> declaration{
      "NetworkExposurePolicyDocument",
      true,
      {
          defaulted<Bool>("allowAll", &NetworkPolicyDocument::allow_all, false),
          defaulted<List<String>>("sourceNetworks", &NetworkPolicyDocument::source_networks, {}),
          defaulted<List<String>>("localAddresses", &NetworkPolicyDocument::local_addresses, {}),
      }};
  return declaration;
}

Decoded<std::vector<Bookmark>> read_bookmark_list(std::string_view text) {
  return kind_from_text<List<Nested<Bookmark>>>(text);
}

}  // namespace zov::server::records
