#pragma once
// The error of every file-system operation of the file service, and the pipe error a client sees.

#include <string>
#include <string_view>

#include "pipe/envelope.hpp"
#include "zov/core/json.hpp"

namespace zov::server::files {

// The standard classification of error numbers, in its declared order.
enum class IoKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  QuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  InProgress,
  Other,
  Uncategorized,
};

IoKind io_kind_of(int errnum);
std::string_view io_kind_name(IoKind kind);

struct FsError {
  enum class Kind { AccessDenied, AlreadyExists, InvalidInput, UnsupportedSudo, Io };
  Kind kind = Kind::Io;
  // AlreadyExists and InvalidInput: the payload; Io: the error's text.
  std::string message;
  IoKind io_kind = IoKind::Other;

  static FsError access_denied() { return {Kind::AccessDenied, {}, IoKind::Other}; }
  static FsError already_exists(std::string message) { return {Kind::AlreadyExists, std::move(message), IoKind::Other}; }
  static FsError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message), IoKind::Other}; }
  static FsError unsupported_sudo() { return {Kind::UnsupportedSudo, {}, IoKind::Other}; }
  // A failed system call: "No such file or directory (os error 2)".
  static FsError os(int errnum);
  // An error the provider makes itself, with the kind it is made with.
  static FsError io(IoKind kind, std::string message) { return {Kind::Io, std::move(message), kind}; }

  bool is_io(IoKind kind) const { return this->kind == Kind::Io && io_kind == kind; }
  friend bool operator==(const FsError&, const FsError&) = default;
};

// {"kind": <the kind's name>}
Json fs_error_details(IoKind kind);

pipe::PipeError map_fs_error(const FsError& error);

}  // namespace zov::server::files
