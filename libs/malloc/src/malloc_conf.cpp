// jemalloc reads its settings from this symbol of the program (MALLOC_CONF in the environment still
// overrides them). The background thread purges unused pages while the program is idle (without it
// jemalloc purges only when called); pages unused for about a second go back to the system at once
// (MADV_DONTNEED, no lazily freed pages left counted in the resident size), while a busy program
// reuses them before that.
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
