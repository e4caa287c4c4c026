/*
 * Starts native shells on a pseudo-terminal, on pipes, or on output pipes with /dev/null as stdin.
 * All three share one path: open the logs and descriptors, prepare the exec arguments, vfork, give
 * the parent's ends to their readers, write the record, enter the shell in the table, publish the
 * event and finally ask the reactor to watch for the exit. That order carries the error handling:
 * before the child runs, a failure just returns and the owned descriptors close, while a later one
 * must also kill and reap the child. The shell table, the stop flag and the reactor are reached
 * through the manager and shared with the rest of the runtime.
 */
#include "velmor/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

#include "velmor/redaction.hpp"
#include "zov/core/os_error.hpp"
#include "zov/core/paths.hpp"
#include "zov/core/private_files.hpp"

extern char** environ;

namespace zov::velmor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counts across all managers in the process, so two of them spawning in the same millisecond still
// produce different ids.
std::atomic<std::uint64_t> g_shell_sequence{0};

// The backend decides who drains the output. For pty and for a pipe shell's stdout that is whoever
// reads the live output; a pipe shell's stderr and both proc streams go to the reactor.
enum class Backend { pty, pipe, proc };

const char* backend_name(Backend backend) {
  switch (backend) {
    case Backend::pty: return "pty";
    case Backend::pipe: return "pipe";
    case Backend::proc: return "proc";
  }
  return "proc";
}

std::string backend_word(Backend backend) { return std::string("native ") + backend_name(backend); }

// A plain dup would clear close-on-exec on the copy, and a program started by another thread could
// then inherit it.
Result<Fd> dup_cloexec(int fd, const char* message) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(message, os_error(errno));
  return Fd(copy);
}

struct PipePair {
  Fd read;
  Fd write;
};

Result<PipePair> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return PipePair{Fd(fds[0]), Fd(fds[1])};
}

// Everything execve needs, built before fork so the child only makes system calls.
struct ExecPlan {
  // The path given to execve. The first argument stays as the command spelled it: "ls" may run
  // /usr/bin/ls and still see "ls" as its own name.
  std::string program;
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  // These point into the storage vectors above, and each list ends with a null. Changing a stored
  // string, or using a copy of the plan after the source is gone, would leave them dangling.
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::optional<std::string> cwd;
};

// Directories usually pass the X_OK test as well, hence the check for a regular file.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A program without a slash is looked up in the child's PATH, as a shell would.
std::string resolve_program(const std::string& program, const std::string& path_value) {
  // A relative path with a slash is left for execve, which resolves it after the child has changed
  // to its cwd.
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  for (;;) {
    const auto end = path_value.find(':', start);
    std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH part stands for the current directory: "/a::/b" is tried as /a, then ., then
    // /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return program;  // execve fails with ENOENT
}

// The command must not be empty, because its first element names the program; spawn_shell checks
// this first.
ExecPlan make_exec_plan(const std::vector<std::string>& command, const std::optional<std::string>& cwd,
                        const EnvMap& overlay, bool user_child) {
  ExecPlan plan;
  // The process environment as raw bytes (entries that are not UTF-8 included), less what children
  // must not see, with the overlay set over it.
  std::map<std::string, std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The search starts at 1 so that a leading '=' counts as part of the name. Entries with no
    // later '=' are dropped.
    const auto eq = text.find('=', 1);
    if (eq == std::string::npos) continue;
    std::string name = text.substr(0, eq);
    // try_emplace keeps the first of several entries with the same name, which is also the one
    // getenv finds.
    if (!withheld_from_child(name, user_child)) entries.try_emplace(std::move(name), text);
  }
  // The filter above applies to inherited variables only; an overlay value replaces an inherited
  // one of the same name.
  for (const auto& [name, value] : overlay) entries[name] = name + "=" + value;
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  // Skips the five characters of "PATH=". The overlay is already applied, so a PATH set for the
  // child decides where its program is found.
  if (auto it = entries.find("PATH"); it != entries.end()) path_value = it->second.substr(5);
  for (auto& [name, text] : entries) plan.env_storage.push_back(std::move(text));
  plan.program = resolve_program(command.front(), path_value);
  plan.argv_storage = command;
  // Pointers are taken once each storage vector is complete. A later push_back could reallocate
  // and move short strings, whose characters live inside the string object itself.
  for (auto& arg : plan.argv_storage) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (auto& text : plan.env_storage) plan.envp.push_back(text.data());
  plan.envp.push_back(nullptr);
  plan.cwd = cwd;
  return plan;
}

// Sends the errno to the parent through the report pipe. It leaves with _exit because the child
// shares the parent's memory, and exit would run the parent's atexit handlers and flush its stdio
// buffers.
[[noreturn]] void child_fail(int report_fd, int err) {
  while (::write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Runs in the vforked child, on this process's memory: system calls only, nothing written that the
// parent reads. Signals arrive blocked; the handlers go before the mask is lifted, so none of this
// process's handlers can run in the child.
[[noreturn]] void exec_child(const ExecPlan& plan, int in, int out, int err, bool session_leader, int report_fd) {
  // SIGKILL and SIGSTOP cannot be changed. Resetting the rest also matters for ignored signals,
  // since execve would pass "ignored" on to the program.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  // The signal mask survives execve, so without this the program would start with its signals
  // blocked.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Lift sources off 0..2 first so the dup2 calls below cannot overwrite one another.
  int fds[3] = {in, out, err};
  // With in=5, out=0 and err=1, the first dup2 would replace out before it was used. Lifting also
  // avoids a dup2 onto the same number, which does nothing and would leave close-on-exec set.
  for (int& fd : fds)
    if (fd >= 0 && fd < 3) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) child_fail(report_fd, errno);
    }
  // The copies made by dup2 do not carry close-on-exec, so 0..2 stay open across execve.
  for (int target = 0; target < 3; ++target)
    if (::dup2(fds[target], target) < 0) child_fail(report_fd, errno);
  if (plan.cwd && ::chdir(plan.cwd->c_str()) != 0) child_fail(report_fd, errno);
  // TIOCSCTTY requires a session leader without a controlling terminal, so setsid comes first.
  // Descriptor 0 is already the PTY slave, because the dup2 calls have run.
  if (session_leader) {
    if (::setsid() < 0) child_fail(report_fd, errno);
    if (::ioctl(0, TIOCSCTTY, 0) < 0) child_fail(report_fd, errno);
  }
  // Descriptors opened without close-on-exec anywhere in this process (Asio's sockets, libraries)
  // must not reach the program; the report pipe still closes only when execve succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(report_fd, errno);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  // Reached only when execve failed, since on success it does not return.
  child_fail(report_fd, errno);
}

// Starts the program and waits for its execve; the start fails with the child's errno when exec (or
// its set-up) failed. vfork, not fork: a fork copies the page tables of this large multi-threaded
// process, and every page it then writes faults and flushes the TLB of each CPU running its threads.
Result<pid_t> start_process(const ExecPlan& plan, int in, int out, int err, bool session_leader) {
  // The pipe tells success from failure: execve closes the child's write end and the parent reads
  // end of file, while a failed step writes an errno first.
  auto report = make_pipe();
  if (!report) return fail(report.error());
  const int report_fd = report->write.get();
  sigset_t all, previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // The calling thread is suspended until the child execs or exits, so the plan stays valid
  // meanwhile. exec_child does not return, as vfork requires of code running in the child.
  const pid_t pid = ::vfork();
  if (pid == 0) exec_child(plan, in, out, err, session_leader, report_fd);
  // Saved before the next library call, which may change errno.
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error(vfork_errno));
  // This process must drop its own write end first, or the read below would wait forever after a
  // successful exec.
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // The child has reported an error and is exiting; it is reaped here so that no zombie remains.
  // Its exit status is not needed, since the errno says more.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(child_errno));
  }
  return pid;
}

// Starts the log empty and readable by the owner only, with each write going to the end. The path
// is appended directly to the message, so the message must end with a space.
Result<Fd> create_log(const fs::path& path, const std::string& message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(message + path_to_lossy_string(path), os_error(errno));
  return Fd(fd);
}

// The slave descriptors become the child's stderr, stdin and stdout. The master is held three
// times so that reading output, writing input and resizing can each own a descriptor and close it
// independently.
struct PtyFds {
  Fd master;
  Fd slave;
  Fd slave_stdin;
  Fd slave_stdout;
  Fd master_input;
  Fd master_resize;
};

// The terminal is fully set up before any program is attached, so the program's first look at its
// mode and size already finds the requested values.
Result<PtyFds> prepare_pty(bool interactive, std::optional<PtyWindow> window) {
  PtyFds pty;
  pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.master.valid()) return fail("failed to open PTY", os_error(errno));
  // ptsname_r fills this local buffer; ptsname would use a static one shared by all threads.
  char name[128];
  if (::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0 ||
      ::ptsname_r(pty.master.get(), name, sizeof name) != 0)
    return fail("failed to open PTY", os_error(errno));
  pty.slave = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pty.slave.valid()) return fail("failed to open PTY", os_error(errno));
  if (auto raw = set_pty_raw_mode(pty.slave.get(), interactive); !raw) return fail(raw.error());
  if (window) {
    const winsize size{window->rows, window->cols, 0, 0};
    if (::ioctl(pty.master.get(), TIOCSWINSZ, &size) != 0) return fail("failed to size PTY", os_error(errno));
  }
  auto in = dup_cloexec(pty.slave.get(), "failed to duplicate PTY slave stdin");
  if (!in) return fail(in.error());
  auto out = dup_cloexec(pty.slave.get(), "failed to duplicate PTY slave stdout");
  if (!out) return fail(out.error());
  auto input = dup_cloexec(pty.master.get(), "failed to duplicate PTY master input");
  if (!input) return fail(input.error());
  auto resize = dup_cloexec(pty.master.get(), "failed to duplicate PTY master resize fd");
  if (!resize) return fail(resize.error());
  // O_NONBLOCK belongs to the open file description, which the duplicates share. It therefore
  // applies to the input and resize descriptors too, but not to the slave, which was opened
  // separately.
  if (auto nb = set_nonblocking(pty.master.get()); !nb) return fail(nb.error());
  pty.slave_stdin = std::move(*in);
  pty.slave_stdout = std::move(*out);
  pty.master_input = std::move(*input);
  pty.master_resize = std::move(*resize);
  return pty;
}

// A terminal merges both output streams, so pty offers no stderr log or subscription. For proc the
// reactor consumes stdout, so output_read stays off.
VelmorNativeShellCapabilities capabilities_for(Backend backend, bool stdin_open) {
  VelmorNativeShellCapabilities c;
  c.stdout_log = true;
  c.stdout_subscribe = true;
  c.terminate = true;
  switch (backend) {
    case Backend::pty:
      c.stdin_write = c.stdin_eof = c.output_read = c.resize = true;
      break;
    case Backend::pipe:
      c.stdin_write = c.stdin_eof = stdin_open;
      c.stderr_log = c.stderr_subscribe = c.output_read = true;
      break;
    case Backend::proc:
      c.stderr_log = c.stderr_subscribe = true;
      break;
  }
  return c;
}

// The writer of a stream's log, bounded as the runtime keeps logs and cut where the stream's codec
// allows; a codec the readers refuse is cut as text.
LogWriter log_writer(const NativeManager& manager, Fd log, const Json& log_codecs, OutputStream stream) {
  auto codec = resolve_stream_codec(stream_name(stream), log_codecs);
  return LogWriter(std::move(log), manager.config.retention.log_bytes, codec ? *codec : LogCodec::text);
}

// Hands both descriptors over to the reactor. Callers make the reader non-blocking first, so that
// one quiet stream cannot hold up the others.
Result<void> register_reactor_stream(const NativeManager& manager, const std::string& id, Fd reader, Fd log,
                                     const Json& log_codecs, OutputStream stream) {
  return manager.reactor->send(OutputSource{id, log_writer(manager, std::move(log), log_codecs, stream),
                                            std::move(reader), manager.subscriber_count, stream});
}

Result<void> register_reactor_child(const NativeManager& manager, const std::string& id, SharedChild child) {
  return manager.reactor->send(ExitWatch{id, std::move(child)});
}

// Asked twice per spawn: early, to avoid useless work, and again under the table lock, where the
// answer is final.
Result<void> refuse_when_stopped(const NativeManager& manager) {
  if (manager.spawning_stopped->load()) return fail("velmor runtime is stopping: no new shell may start");
  return {};
}

// Enters the shell in the table; refused once the stop began, so a shutdown that listed the table
// has seen every shell that can exist.
Result<void> register_live_shell(const NativeManager& manager, const std::string& id, LiveShellEntry entry) {
  // The lock comes before the flag test. In the other order, a stop could begin and list the table
  // between the test and the insert.
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  if (auto refused = refuse_when_stopped(manager); !refused) return refused;
  (*table)->shells.insert_or_assign(id, std::move(entry));
  return {};
}

// The parts a backend hands to the shell table and the reactor once the child runs.
struct Started {
  // Set for every backend. For proc the pointers below stay null; for pipe only resize_handle and
  // prompt_marks do.
  SharedChild child;
  std::shared_ptr<Guarded<StdinWriter>> stdin_writer;
  std::shared_ptr<Guarded<LiveOutput>> live_output;
  std::shared_ptr<Fd> resize_handle;
  std::shared_ptr<PromptMarks> prompt_marks;
  bool stdin_open = false;
};

Result<NativeShellRecord> spawn_shell(const NativeManager& manager, Backend backend, NativeSpawnRequest request,
                                      SpawnExtras extras) {
  const std::string word = backend_word(backend);
  if (request.command.empty()) return fail(word + " command cannot be empty");
  if (auto refused = refuse_when_stopped(manager); !refused) return fail(refused.error());

  // A directory given in the request is expanded and made absolute, so the paths stored in the
  // record do not depend on the working directory.
  fs::path log_dir = manager.config.logs_dir;
  if (request.log_dir) {
    auto expanded = expand_home_path(*request.log_dir);
    if (!expanded) return fail(expanded.error());
    auto absolute = absolutize_path(*expanded);
    if (!absolute) return fail(absolute.error());
    log_dir = std::move(*absolute);
  }
  if (const int error = create_private_directories(log_dir); error != 0)
    return fail("failed to create " + word + " log directory " + path_to_lossy_string(log_dir), os_error(error));

  auto id = new_shell_id(manager);
  if (!id) return fail(id.error());
  const fs::path stdout_path = log_dir / (*id + ".stdout.log");
  const fs::path stderr_path = log_dir / (*id + ".stderr.log");
  const fs::path io_metadata_path = log_dir / (*id + ".io_metadata.jsonl");
  // Stays under the metadata directory even when the request moves the logs elsewhere.
  const fs::path record_path = manager.config.metadata_dir / *id / "meta.json";

  auto stdout_log = create_log(stdout_path, backend == Backend::proc ? "failed to create stdout log " : "failed to create log ");
  if (!stdout_log) return fail(stdout_log.error());
  auto stderr_log = create_log(stderr_path, "failed to create stderr log ");
  if (!stderr_log) return fail(stderr_log.error());
  // A terminal has no separate stderr, so nothing will write here. The file is still created,
  // which keeps the record's stderr path pointing at an existing, empty file.
  if (backend == Backend::pty) stderr_log->reset();

  std::optional<PtyFds> pty;
  if (backend == Backend::pty) {
    auto prepared = prepare_pty(request.interactive, request.window);
    if (!prepared) return fail(prepared.error());
    pty = std::move(*prepared);
  }

  EnvMap child_env = child_environment(manager, request.env);
  // Taken before secrets are stripped, so the record can name variables whose values it withholds.
  // Variables inherited from this process are not listed.
  std::vector<std::string> env_keys;
  for (const auto& [name, value] : child_env) env_keys.push_back(name);
  const ExecPlan plan = make_exec_plan(request.command, request.cwd, child_env, manager.options.user_children);

  // The child's ends; closed in this process once the child runs.
  Fd child_in, child_out, child_err;
  Fd parent_in, parent_out, parent_err;
  if (backend == Backend::pty) {
    // All slave descriptors leave the PTY struct here, so the resets after the start close every
    // copy in this process. A copy left open would keep the master from seeing the hang-up when
    // the program ends.
    child_in = std::move(pty->slave_stdin);
    child_out = std::move(pty->slave_stdout);
    child_err = std::move(pty->slave);
  } else {
    if (backend == Backend::pipe) {
      auto in = make_pipe();
      if (!in) return fail("failed to spawn " + word + " shell " + *id, in.error());
      child_in = std::move(in->read);
      parent_in = std::move(in->write);
    } else {
      // A proc shell has no input: a read from stdin gives end of file at once.
      child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!child_in.valid()) return fail("failed to spawn " + word + " shell " + *id, os_error(errno));
    }
    auto out = make_pipe();
    if (!out) return fail("failed to spawn " + word + " shell " + *id, out.error());
    auto err = make_pipe();
    if (!err) return fail("failed to spawn " + word + " shell " + *id, err.error());
    child_out = std::move(out->write);
    parent_out = std::move(out->read);
    child_err = std::move(err->write);
    parent_err = std::move(err->read);
  }

  const bool session_leader = backend == Backend::pty && manager.options.pty_session_leader;
  auto pid = start_process(plan, child_in.get(), child_out.get(), child_err.get(), session_leader);
  // Needed on success and failure alike. If this process kept a write end of an output pipe, its
  // reader would never see end of file.
  child_in.reset();
  child_out.reset();
  child_err.reset();
  if (!pid) return fail("failed to spawn " + word + " shell " + *id, pid.error());

  Started started;
  // Shared between the table entry and the exit watch, with a lock around each use.
  started.child = std::make_shared<Guarded<ChildProcess>>(std::in_place, *pid);
  // From here on a failure must not leave the child running untracked.
  auto abandon = [&](const Error& error) -> Result<NativeShellRecord> {
    if (auto child = started.child->lock(kChildLockPoisoned)) (*child)->kill_and_reap();
    return fail(error);
  };

  // Each stream's log moves to whoever reads that stream, so every output chunk has a single
  // writer.
  switch (backend) {
    case Backend::pty: {
      started.stdin_writer = std::make_shared<Guarded<StdinWriter>>(StdinWriter{std::move(pty->master_input)});
      started.resize_handle = std::make_shared<Fd>(std::move(pty->master_resize));
      LogWriter log = log_writer(manager, std::move(*stdout_log), extras.log_codecs, OutputStream::stdout_stream);
      // The same object goes into the live output and the table entry, so both see the same marks.
      started.prompt_marks = std::make_shared<PromptMarks>();
      started.live_output = std::make_shared<Guarded<LiveOutput>>(
          LiveOutput{*id, std::move(log), Clock::now(), std::move(pty->master), manager.subscriptions,
                     manager.subscriber_count, 0, OutputStream::stdout_stream, manager.options.pty_flush_before_delivery, {},
                     {}, false, started.prompt_marks});
      started.stdin_open = true;
      break;
    }
    case Backend::pipe: {
      // The reactor drains stderr from the start; otherwise a program that fills the pipe while
      // nobody reads would block on its next write.
      if (auto nb = set_nonblocking(parent_err.get()); !nb) return abandon(nb.error());
      if (auto sent = register_reactor_stream(manager, *id, std::move(parent_err), std::move(*stderr_log),
                                              extras.log_codecs, OutputStream::stderr_stream);
          !sent)
        return abandon(sent.error());
      if (auto nb = set_nonblocking(parent_out.get()); !nb) return abandon(nb.error());
      // Read before the move on the next line, which leaves parent_in invalid.
      started.stdin_open = parent_in.valid();
      started.stdin_writer = std::make_shared<Guarded<StdinWriter>>(StdinWriter{std::move(parent_in)});
      LogWriter log = log_writer(manager, std::move(*stdout_log), extras.log_codecs, OutputStream::stdout_stream);
      started.live_output = std::make_shared<Guarded<LiveOutput>>(
          LiveOutput{*id, std::move(log), Clock::now(), std::move(parent_out), manager.subscriptions,
                     manager.subscriber_count, 0, OutputStream::stdout_stream, false, {}});
      break;
    }
    case Backend::proc: {
      if (auto nb = set_nonblocking(parent_out.get()); !nb) return abandon(nb.error());
      if (auto sent = register_reactor_stream(manager, *id, std::move(parent_out), std::move(*stdout_log),
                                              extras.log_codecs, OutputStream::stdout_stream);
          !sent)
        return abandon(sent.error());
      if (auto nb = set_nonblocking(parent_err.get()); !nb) return abandon(nb.error());
      if (auto sent = register_reactor_stream(manager, *id, std::move(parent_err), std::move(*stderr_log),
                                              extras.log_codecs, OutputStream::stderr_stream);
          !sent)
        return abandon(sent.error());
      break;
    }
  }

  NativeShellRecord record;
  record.id = *id;
  record.spec_id = request.spec_id;
  record.label = request.label;
  record.subgroups = request.subgroups;
  record.command = request.command;
  record.cwd = request.cwd;
  record.backend = backend_name(backend);
  record.pid = static_cast<std::uint32_t>(*pid);
  // A pid can be reused, so the start time is stored with it to tell this process from a later
  // one. If the stat cannot be read, the field keeps its default.
  if (auto stat = read_proc_stat(*pid)) record.pid_start_time = stat->start_time;
  record.status = VelmorNativeShellStatus::running;
  record.record_path = record_path;
  record.stdout_log = stdout_path;
  record.stderr_log = stderr_path;
  record.io_metadata_log = io_metadata_path;
  if (backend == Backend::pty) record.pty_mode = request.interactive ? PtyMode::interactive : PtyMode::raw;
  record.autostart = true;
  record.ui = std::move(extras.ui);
  record.debug = std::move(extras.debug);
  record.log_codecs = std::move(extras.log_codecs);
  record.env_overrides = std::move(extras.env_overrides);
  record.parent_shell_id = std::move(extras.parent_shell_id);
  // Secrets stay with the child: records travel to meta.json, events, listings and payloads.
  record.env = without_secret_variables(std::move(child_env));
  record.env_overrides = without_secret_variables(std::move(record.env_overrides));
  record.env_keys = std::move(env_keys);
  record.created_at_ms = record.updated_at_ms = unix_millis();
  record.runtime_id = manager.config.runtime_id;
  record.app_id = shell_app_id(request.label, request.subgroups);
  record.is_app_worker = is_app_worker_shell(request.label, request.subgroups);
  record.capabilities = capabilities_for(backend, started.stdin_open);

  // Written before the shell is registered, so a shell visible in the table already has its
  // meta.json.
  if (auto written = write_shell_record(record, record_path); !written) return abandon(written.error());
  // The entry takes its own copy of the record; the local one is still needed for the event and
  // the return value.
  LiveShellEntry entry{record, record_path, started.child, started.stdin_writer, started.live_output,
                       started.resize_handle, started.prompt_marks};
  if (auto registered = register_live_shell(manager, *id, std::move(entry)); !registered) {
    auto killed = abandon(registered.error());
    // The file written above says "running", so it is rewritten to match the killed child. No
    // event is published, because the shell was never announced.
    record.status = VelmorNativeShellStatus::exited;
    record.exit_code = -9;
    record.updated_at_ms = unix_millis();
    (void)write_shell_record(record, record_path);
    return killed;
  }
  // Announced before its exit watch starts, so "spawned" always comes before "exited".
  publish_shell_event(manager, NativeShellEventKind::Spawned, record);
  if (auto watched = register_reactor_child(manager, *id, started.child); !watched) {
    // Without an exit watch nobody would reap the child: end it and record that.
    auto killed = abandon(watched.error());
    // Copied out so that the event is published after the table lock is released.
    std::optional<NativeShellRecord> ended;
    if (auto table = manager.shells->lock(kManagerLockPoisoned)) {
      auto& live = (*table)->shells.at(*id).record;
      live.status = VelmorNativeShellStatus::exited;
      live.exit_code = -9;
      live.updated_at_ms = unix_millis();
      (void)write_shell_record(live, record_path);
      ended = live;
    }
    if (ended) publish_shell_event(manager, NativeShellEventKind::Exited, *ended);
    return killed;
  }
  return record;
}

// For a shell created directly, everything in the request's environment counts as an override. The
// other extras keep their defaults.
SpawnExtras extras_for_create(const NativeSpawnRequest& request) {
  SpawnExtras extras;
  extras.env_overrides = request.env;
  return extras;
}

}  // namespace

// Builds ids from the time in milliseconds, the pid, the process-wide count and the table's own
// count. For example, vlm_1700000000000_4242_7_3 is the seventh id in process 4242 and the third
// from this table. A spawn that fails later leaves a gap in both counts.
Result<std::string> new_shell_id(const NativeManager& manager) {
  auto table = manager.shells->lock(kManagerLockPoisoned);
  if (!table) return fail(table.error());
  const std::uint64_t local = ++(*table)->spawn_sequence;
  const std::uint64_t global = ++g_shell_sequence;
  return "vlm_" + std::to_string(unix_millis()) + "_" + std::to_string(::getpid()) + "_" + std::to_string(global) +
         "_" + std::to_string(local);
}

// Later steps win: the base comes from the settings, or is empty for user children, and the
// caller's variables replace entries of the same name.
EnvMap child_environment(const NativeManager& manager, const EnvMap& env) {
  EnvMap out = manager.options.user_children ? EnvMap{} : build_child_zez_env(manager.settings);
  for (const auto& [name, value] : env) out[name] = value;
  // Erased last, so that neither the settings nor the caller can pass this variable on.
  out.erase(std::string(kRunSecretVariable));
  return out;
}

// F_SETFL replaces the whole set of status flags, so the current ones are read first and kept.
Result<void> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(os_error(errno));
  return {};
}

// Interactive mode keeps the terminal's default settings, with echo and line editing. In raw mode
// bytes pass through unchanged, so a typed Ctrl-C reaches the program as a byte instead of raising
// SIGINT.
Result<void> set_pty_raw_mode(int slave, bool interactive) {
  if (interactive) return {};
  termios settings{};
  if (::tcgetattr(slave, &settings) != 0) return fail("failed to read PTY termios", os_error(errno));
  ::cfmakeraw(&settings);
  if (::tcsetattr(slave, TCSANOW, &settings) != 0) return fail("failed to set PTY raw mode", os_error(errno));
  return {};
}

Result<NativeShellRecord> spawn_pty_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras) {
  return spawn_shell(manager, Backend::pty, std::move(request), std::move(extras));
}
Result<NativeShellRecord> spawn_pipe_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras) {
  return spawn_shell(manager, Backend::pipe, std::move(request), std::move(extras));
}
Result<NativeShellRecord> spawn_proc_shell(const NativeManager& manager, NativeSpawnRequest request, SpawnExtras extras) {
  return spawn_shell(manager, Backend::proc, std::move(request), std::move(extras));
}

Result<NativeShellRecord> create_pty_shell(const NativeManager& manager, NativeSpawnRequest request) {
  // Built in its own statement because the call below moves the request away; the two siblings do
  // the same.
  auto extras = extras_for_create(request);
  return spawn_pty_shell(manager, std::move(request), std::move(extras));
}
Result<NativeShellRecord> create_pipe_shell(const NativeManager& manager, NativeSpawnRequest request) {
  auto extras = extras_for_create(request);
  return spawn_pipe_shell(manager, std::move(request), std::move(extras));
}
Result<NativeShellRecord> create_proc_shell(const NativeManager& manager, NativeSpawnRequest request) {
  auto extras = extras_for_create(request);
  return spawn_proc_shell(manager, std::move(request), std::move(extras));
}

}  // namespace zov::velmor
