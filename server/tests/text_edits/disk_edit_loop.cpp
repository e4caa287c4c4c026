// Rewrites one file with fs.textEdits.apply, alternating two contents, until it is killed.
// Usage: disk_edit_loop <root> <path> <content A> <content B>

#include <cstdio>

#include "framework_services/text_edits/disk_edits.hpp"
#include "zov/core/crypto.hpp"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  using namespace zov::server;
  const std::string contents[2] = {argv[3], argv[4]};
  for (unsigned long round = 0;; ++round) {
    const std::string& from = contents[round % 2];
    const std::string& to = contents[(round + 1) % 2];
    records::DiskEditsRequest request{"DiskEditsRequest", 1, argv[1], argv[2], zov::sha256_hex(from),
                                      {{0, from.size(), from, to}}};
    if (!text_edits::apply_disk_text_edits(request)) {
      std::fprintf(stderr, "disk_edit_loop: edit %lu failed\n", round);
      return 1;
    }
    if (round == 0) {
      std::fputs("running\n", stdout);
      std::fflush(stdout);
    }
  }
}
