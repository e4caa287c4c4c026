#pragma once
// File search: the files and directories under a root whose names hold a query (ASCII letters
// compared without case), filtered by include and exclude globs, in walk order, up to a limit.

#include "framework_services/search/search_config.hpp"
#include "request_types/file_search_records.hpp"

namespace zov::server::search {

// Runs on the calling thread; uses the control's cancellation flag and progress callback only.
SearchResult<SearchFilesResult> search_files(const records::SearchFilesRequest& request, const SearchControl& control);

}  // namespace zov::server::search
