/*
 * Compresses response bodies in a layer around a handler. The coding is chosen from the request
 * before the handler takes it; once the answer is there, header, size, type and predicate checks
 * decide whether its body is replaced by a stream that deflates on demand. Bodies that are whole
 * files first look in a cache shared by the layer's calls, and on a miss the stream is wrapped so
 * that reading it to its end fills that cache. The cache is the state that calls share, guarded by
 * its own lock.
 */
#include "zov/http/compression.hpp"

#include <atomic>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "zov/core/text.hpp"
#include "zov/http/file_body.hpp"

namespace zov::http {
namespace {

// An internal note from handler to layer, carried as a header. compress_answer takes it off
// whether or not it compresses, but only after the predicate has had a chance to read it.
constexpr std::string_view kCompressibleMarker = "X-Zov-Compressible";

std::string_view strip_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The quality of one Accept-Encoding element: 1 unless a valid "q=" parameter says otherwise.
double quality(std::string_view params) {
  // Parameters other than q are skipped and the first q decides: "level=1; q=0.5" passes over the
  // first and returns 0.5.
  while (!params.empty()) {
    auto semi = params.find(';');
    auto param = strip_spaces(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
    auto value = param.substr(2);
    double q = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // A q that does not parse to its end or lies outside 0 to 1 gives 0, which rules the element
    // out: both "q=0.5x" and "q=1.5" do.
    if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// The offered coding the client rates highest, above zero.
std::optional<Coding> choose_coding(const Request& request, const std::vector<Coding>& offered) {
  // Runs parallel to `offered`. A coding the client never names keeps 0 and so cannot be chosen.
  std::vector<double> best(offered.size(), 0);
  for (auto header : request.headers.get_all("Accept-Encoding")) {
    while (!header.empty()) {
      auto comma = header.find(',');
      auto element = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      auto semi = element.find(';');
      auto coding = strip_spaces(element.substr(0, semi));
      const double q = quality(semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1));
      for (std::size_t i = 0; i < offered.size(); ++i) {
        // A coding named more than once keeps its highest rating: "gzip;q=0.2, gzip;q=0.7" counts
        // as 0.7.
        if (ascii_iequals(coding, coding_name(offered[i])) && q > best[i]) best[i] = q;
      }
    }
  }
  std::optional<Coding> chosen;
  double chosen_q = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // Strictly greater, so on a tie the coding offered first wins, and a rating of 0 never does.
    if (best[i] > chosen_q) {
      chosen = offered[i];
      chosen_q = best[i];
    }
  }
  return chosen;
}

// Header bytes outside tab and visible ASCII make the value count as empty.
std::string_view content_type_for_test(const Response& response) {
  auto value = response.headers.get("Content-Type").value_or("");
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return value;
}

// A body in memory is measured directly. A stream is judged by its Content-Length, and passes when
// that is absent or unreadable: with a minimum of 1000, "900" fails but "900x" passes.
bool size_allows(const Response& response, std::size_t min_size) {
  if (!response.stream) return response.body.size() >= min_size;
  auto length = response.headers.get("Content-Length");
  if (!length) return true;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
  return ec != std::errc() || end != length->data() + length->size() || n >= min_size;
}

// Names what is kept out, so an empty or unknown type passes. An event stream is excluded because
// the compressor may take in an event without giving any output for it yet.
bool type_allows(const Response& response) {
  auto type = content_type_for_test(response);
  if (type.starts_with("application/grpc") && !type.starts_with("application/grpc-web")) return false;
  if (type.starts_with("image/") && !type.starts_with("image/svg+xml")) return false;
  return !type.starts_with("text/event-stream");
}

bool varies_on_encoding(const Response& response) {
  for (auto value : response.headers.get_all("Vary")) {
    while (!value.empty()) {
      auto comma = value.find(',');
      if (ascii_iequals(strip_spaces(value.substr(0, comma)), "accept-encoding")) return true;
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return false;
}

// Compresses the body a piece at a time, so a large body never blocks the thread in one go.
class CompressedBody final : public BodyStream {
 public:
  // Input comes from `body` or, when that is used up, from `source`, which may be null. The piece
  // size is at least 1, since a size of 0 would feed nothing and next() would loop without
  // advancing.
  CompressedBody(std::string body, std::shared_ptr<BodyStream> source, Coding coding, const CompressionOptions& options)
      : deflater_(coding, options.level),
        pending_(std::move(body)),
        source_(std::move(source)),
        input_piece_(std::max<std::size_t>(options.input_piece, 1)),
        output_buffer_(options.output_buffer) {}

  // A body compressed from memory waits for nothing.
  bool immediate() const override { return !source_ || source_->immediate(); }

  asio::awaitable<std::optional<std::string>> next() override {
    while (!deflater_.finished()) {
      // Fetches more only once the last piece is used up. An empty piece just leads to another
      // fetch; only nullopt marks the source as done.
      if (offset_ == pending_.size() && source_ && !source_done_) {
        auto piece = co_await source_->next();
        pending_ = piece.value_or("");
        offset_ = 0;
        source_done_ = !piece;
        continue;
      }
      const bool last = offset_ == pending_.size() && (!source_ || source_done_);
      const std::size_t take = std::min(input_piece_, pending_.size() - offset_);
      // The compressor must be told which input is the last. For 10 bytes in memory with pieces of
      // 4, the feeds are 4, 4 and 2, and the third is final (8 + 2 == 10). A source's end shows
      // only as nullopt, so there the final feed is an empty one.
      const bool final_piece = last || (offset_ + take == pending_.size() && (!source_ || source_done_));
      std::string out;
      auto fed = deflater_.feed(std::string_view(pending_).substr(offset_, take), final_piece, out, output_buffer_);
      // Thrown rather than returned as nullopt, which the reader would take for the regular end of
      // the body.
      if (!fed) throw std::runtime_error(fed.error().message());
      offset_ += take;
      // Input may be absorbed without output; then the loop feeds on instead of returning an empty
      // piece.
      if (!out.empty()) co_return out;
    }
    co_return std::nullopt;
  }

 private:
  Deflater deflater_;
  std::string pending_;
  std::size_t offset_ = 0;
  std::shared_ptr<BodyStream> source_;
  bool source_done_ = false;
  std::size_t input_piece_;
  std::size_t output_buffer_;
};

// Compressed forms of files, by canonical path, coding and stamp. Lookups share the lock; the
// least recently used forms leave first when a new one needs room.
class CompressedFiles {
 public:
  // One form may take at most a quarter of the budget: with 1000 bytes, forms over 250 are not
  // kept.
  explicit CompressedFiles(std::size_t budget) : budget_(budget), entry_limit_(budget / 4) {}

  std::size_t entry_limit() const { return entry_limit_; }

  // The returned pointer shares ownership, so the bytes stay valid even if the entry is evicted
  // while they are being used.
  std::shared_ptr<const std::string> find(const FileBody& file, Coding coding) {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(file.path());
    if (it == entries_.end()) return nullptr;
    for (auto& entry : it->second) {
      if (entry->coding == coding && entry->stamp == file.stamp()) {
        // Written under the shared lock, which is why both counters are atomic. Relaxed order is
        // enough, as the values only rank entries by age.
        entry->used.store(clock_.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
        return entry->bytes;
      }
    }
    return nullptr;
  }

  void insert(const FileBody& file, Coding coding, std::string bytes) {
    if (bytes.size() > entry_limit_) return;
    auto entry = std::make_shared<Entry>(coding, file.stamp(), std::make_shared<const std::string>(std::move(bytes)));
    entry->used = clock_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    auto& forms = entries_[file.path()];
    // Forms of older stamps of the file can never be served again.
    std::erase_if(forms, [&](const std::shared_ptr<Entry>& old) {
      // Forms in other codings stay. One with the same stamp goes too, so two requests that both
      // missed and compressed the same file leave one entry, not two.
      if (old->coding != coding) return false;
      held_ -= old->bytes->size();
      return true;
    });
    held_ += entry->bytes->size();
    // `forms` must not be used after this: the eviction below may erase the map node it refers to.
    forms.push_back(std::move(entry));
    while (held_ > budget_) evict_one();
  }

 private:
  struct Entry {
    Entry(Coding coding, FileStamp stamp, std::shared_ptr<const std::string> bytes)
        : coding(coding), stamp(stamp), bytes(std::move(bytes)) {}
    Coding coding;
    FileStamp stamp;
    std::shared_ptr<const std::string> bytes;
    std::atomic<std::uint64_t> used{0};
  };

  // Needs the exclusive lock held by the caller. It scans every entry, so its cost grows with the
  // number of forms kept.
  void evict_one() {
    auto oldest_path = entries_.end();
    std::size_t oldest_index = 0;
    std::uint64_t oldest = UINT64_MAX;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      for (std::size_t i = 0; i < it->second.size(); ++i) {
        const auto used = it->second[i]->used.load(std::memory_order_relaxed);
        if (used < oldest) {
          oldest = used;
          oldest_path = it;
          oldest_index = i;
        }
      }
    }
    if (oldest_path == entries_.end()) return;
    auto& forms = oldest_path->second;
    held_ -= forms[oldest_index]->bytes->size();
    forms.erase(forms.begin() + static_cast<std::ptrdiff_t>(oldest_index));
    // Paths left without forms are removed, or the map would keep a key for each file ever cached.
    if (forms.empty()) entries_.erase(oldest_path);
  }

  const std::size_t budget_;
  const std::size_t entry_limit_;
  std::shared_mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Entry>>, std::less<>> entries_;
  // The sum of the sizes of the kept forms, changed under the exclusive lock with each entry added
  // or removed. Keys and bookkeeping are not counted.
  std::size_t held_ = 0;
  std::atomic<std::uint64_t> clock_{1};
};

// Passes a compressed file body through and keeps a copy of it for the cache, when the file was
// settled before it was read and unchanged after (bytes held in memory are their stamp's).
class CachingBody final : public BodyStream {
 public:
  CachingBody(std::shared_ptr<BodyStream> compressed, std::shared_ptr<FileBody> file, Coding coding,
              std::shared_ptr<CompressedFiles> cache)
      : compressed_(std::move(compressed)),
        file_(std::move(file)),
        coding_(coding),
        cache_(std::move(cache)),
        keeping_(stamp_settled(file_->stamp(), realtime_nanoseconds())) {}

  bool immediate() const override { return compressed_->immediate(); }

  asio::awaitable<std::optional<std::string>> next() override {
    auto piece = co_await compressed_->next();
    if (!keeping_) co_return piece;
    if (piece) {
      // Past the entry limit the copy is given up for good, while the body itself goes on to the
      // client unchanged.
      if (kept_.size() + piece->size() > cache_->entry_limit()) {
        keeping_ = false;
        kept_ = std::string();
      } else {
        kept_ += *piece;
      }
      co_return piece;
    }
    // Cleared before the copy is moved away, so a further call after the end cannot insert an
    // emptied string.
    keeping_ = false;
    // Reached only when the body was read to its end, so an aborted answer caches nothing. The
    // open file is stamped again because a change during reading could store mixed contents under
    // the old stamp.
    if (file_->held() || stamp_of(file_->fd()) == file_->stamp()) cache_->insert(*file_, coding_, std::move(kept_));
    co_return piece;
  }

 private:
  std::shared_ptr<BodyStream> compressed_;
  std::shared_ptr<FileBody> file_;
  Coding coding_;
  std::shared_ptr<CompressedFiles> cache_;
  // Initialized from file_, so it has to stay declared after it.
  bool keeping_;
  std::string kept_;
};

// Compresses a file body: from the cache when it holds the file's form, else from the file.
void compress_file(Response& response, FileBody& file, Coding coding, const CompressionOptions& options,
                   const std::shared_ptr<CompressedFiles>& cache) {
  // `file` lives inside this stream, so `source` keeps it alive here. Moving it out also leaves
  // the response without a stream when a cached form is used as the body.
  auto source = std::move(response.stream);
  const bool cacheable = cache && !file.path().empty();
  if (cacheable) {
    if (auto bytes = cache->find(file, coding)) {
      response.body = *bytes;
      return;
    }
  }
  response.stream = std::make_shared<CompressedBody>(std::string(), source, coding, options);
  // A larger file would have to shrink below a quarter of its size to be kept, so no copy is
  // begun. With an entry limit of 250, files up to 1000 bytes are tried.
  if (cacheable && file.size() <= 4 * cache->entry_limit()) {
    // The cast is unchecked and relies on the stream being the very FileBody the caller found in
    // it.
    auto held = std::static_pointer_cast<FileBody>(std::move(source));
    response.stream = std::make_shared<CachingBody>(std::move(response.stream), std::move(held), coding, cache);
  }
}

}  // namespace

void mark_compressible(Response& response) { response.headers.set(std::string(kCompressibleMarker), "1"); }

void unmark_compressible(Response& response) { response.headers.remove(kCompressibleMarker); }

bool is_marked_compressible(const Response& response) { return response.headers.get(kCompressibleMarker).has_value(); }

bool is_compressible_asset(const Response& response) {
  if (response.status != 200 || !is_marked_compressible(response)) return false;
  auto type = content_type_for_test(response);
  if (type.size() > 4 && type.starts_with("text/")) return true;
  // Parameters are cut off before comparing: "application/json; charset=utf-8" becomes
  // "application/json".
  auto essence = type.substr(0, type.find(';'));
  return essence == "image/svg+xml" || essence == "application/json" || essence == "application/wasm" ||
         essence == "application/javascript" || essence == "application/manifest+json";
}

namespace {

// The answer, compressed when it qualifies. The request is already with the handler, so the frame
// holds none; the options and the cache stay with the layer, which outlives its calls.
asio::awaitable<Response> compress_answer(const CompressionOptions& options,
                                          const std::shared_ptr<CompressedFiles>& cache, std::optional<Coding> coding,
                                          asio::awaitable<Response> answer) {
  Response response = co_await std::move(answer);
  // An encoded answer is not encoded twice, and a partial one is left alone because its range
  // counts bytes of the uncompressed form. The predicate comes last, so it is asked only about
  // answers that pass the other tests.
  const bool passes = !response.headers.get("Content-Encoding") && !response.headers.get("Content-Range") &&
                      size_allows(response, options.min_size) && type_allows(response) &&
                      (!options.predicate || options.predicate(response));
  unmark_compressible(response);
  if (!passes) co_return response;
  // Added even when this client gets no coding, since a shared cache must not hand the plain
  // answer to all clients as the only form.
  if (!varies_on_encoding(response)) response.headers.add("Vary", "accept-encoding");
  if (!coding) co_return response;
  if (FileBody* file = whole_file_body(response)) {
    compress_file(response, *file, *coding, options, cache);
  } else {
    std::string body = response.stream ? std::string() : std::move(response.body);
    response.stream = std::make_shared<CompressedBody>(std::move(body), std::move(response.stream), *coding, options);
    // A moved-from string has unspecified contents, so it is emptied explicitly.
    response.body.clear();
  }
  response.headers.set("Content-Encoding", std::string(coding_name(*coding)));
  // The length and the offer of ranges described the uncompressed bytes and would be wrong for the
  // new body.
  response.headers.remove("Content-Length");
  response.headers.remove("Accept-Ranges");
  co_return response;
}

}  // namespace

Layer compression_layer(CompressionOptions options) {
  // With a budget of 0 there is no cache and file bodies are compressed anew for each answer.
  auto cache = options.cache_bytes > 0 ? std::make_shared<CompressedFiles>(options.cache_bytes) : nullptr;
  return [options = std::move(options), cache](Request request, const Handler& next) {
    // Must come before the request is moved into the handler; the result holds nothing that points
    // into it.
    auto coding = choose_coding(request, options.codings);
    return compress_answer(options, cache, coding, next(std::move(request)));
  };
}

}  // namespace zov::http
