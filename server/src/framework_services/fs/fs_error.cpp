/*
 * Turns system error numbers into named error kinds, and file errors into the coded errors of the
 * pipe protocol. FsError::os picks the kind with io_kind_of and takes the text from the system;
 * map_fs_error later chooses code and message from the error, and for I/O errors adds the kind's
 * name as details.
 */
#include "framework_services/fs/fs_error.hpp"

#include <array>
#include <cerrno>

#include "zov/core/os_error.hpp"

namespace zov::server::files {
namespace {

// Indexed by the numeric value of IoKind, so the names must stand in the order of its enumerators.
constexpr std::array<std::string_view, 42> kIoKindNames = {
    "NotFound",           "PermissionDenied",
    "ConnectionRefused",  "ConnectionReset",
    "HostUnreachable",    "NetworkUnreachable",
    "ConnectionAborted",  "NotConnected",
    "AddrInUse",          "AddrNotAvailable",
    "NetworkDown",        "BrokenPipe",
    "AlreadyExists",      "WouldBlock",
    "NotADirectory",      "IsADirectory",
    "DirectoryNotEmpty",  "ReadOnlyFilesystem",
    "FilesystemLoop",     "StaleNetworkFileHandle",
    "InvalidInput",       "InvalidData",
    "TimedOut",           "WriteZero",
    "StorageFull",        "NotSeekable",
    "QuotaExceeded",      "FileTooLarge",
    "ResourceBusy",       "ExecutableFileBusy",
    "Deadlock",           "CrossesDevices",
    "TooManyLinks",       "InvalidFilename",
    "ArgumentListTooLong", "Interrupted",
    "Unsupported",        "UnexpectedEof",
    "OutOfMemory",        "InProgress",
    "Other",              "Uncategorized",
};
// Catches a kind added or removed on one side only, as long as Uncategorized stays last. Two
// swapped names would pass unnoticed.
static_assert(kIoKindNames.size() == static_cast<std::size_t>(IoKind::Uncategorized) + 1);

}  // namespace

IoKind io_kind_of(int errnum) {
  switch (errnum) {
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ENOENT: return IoKind::NotFound;
    case EINTR: return IoKind::Interrupted;
    case E2BIG: return IoKind::ArgumentListTooLong;
    // On Linux EWOULDBLOCK has the same value, so a case of its own would not compile; the same
    // holds for EOPNOTSUPP and ENOTSUP below.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOMEM: return IoKind::OutOfMemory;
    case EBUSY: return IoKind::ResourceBusy;
    case EEXIST: return IoKind::AlreadyExists;
    case EXDEV: return IoKind::CrossesDevices;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case EINVAL: return IoKind::InvalidInput;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EFBIG: return IoKind::FileTooLarge;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case EMLINK: return IoKind::TooManyLinks;
    case EPIPE: return IoKind::BrokenPipe;
    case EDEADLK: return IoKind::Deadlock;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case ENOSYS:
    case ENOTSUP: return IoKind::Unsupported;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case ELOOP: return IoKind::FilesystemLoop;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ECONNRESET: return IoKind::ConnectionReset;
    case ENOTCONN: return IoKind::NotConnected;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case EINPROGRESS: return IoKind::InProgress;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EDQUOT: return IoKind::QuotaExceeded;
    // Numbers without a case, such as EIO, end here; map_fs_error then reports them as "fs.io"
    // with the system's text.
    default: return IoKind::Uncategorized;
  }
}

// The index is not checked, so kind must be a declared enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view io_kind_name(IoKind kind) { return kIoKindNames[static_cast<std::size_t>(kind)]; }

// ENOENT, for example, gives NotFound together with the system's own message.
FsError FsError::os(int errnum) { return io(io_kind_of(errnum), os_error(errnum).message()); }

Json fs_error_details(IoKind kind) { return Json{{"kind", io_kind_name(kind)}}; }

pipe::PipeError map_fs_error(const FsError& error) {
  pipe::PipeError out;
  // There is no default: a new Kind needs its own case, or the result leaves as it was
  // constructed.
  switch (error.kind) {
    case FsError::Kind::AccessDenied:
      // The text is fixed and error.message is not passed on, unlike for the next two kinds.
      out.code = "fs.outsideRoot";
      out.message = "Path is outside the requested root";
      break;
    case FsError::Kind::AlreadyExists:
      out.code = "fs.alreadyExists";
      out.message = error.message;
      break;
    case FsError::Kind::InvalidInput:
      out.code = "fs.invalidInput";
      out.message = error.message;
      break;
    case FsError::Kind::UnsupportedSudo:
      out.code = "fs.unsupportedSudo";
      out.message = "sudo browse is not implemented in the ZOV filesystem provider";
      break;
    case FsError::Kind::Io:
      // These two kinds get codes of their own so that a client can tell them apart without
      // reading details. A missing path also gets fixed text, while a refused one keeps the
      // system's.
      if (error.io_kind == IoKind::NotFound) {
        out.code = "fs.notFound";
        out.message = "Path does not exist";
      } else if (error.io_kind == IoKind::PermissionDenied) {
        out.code = "fs.permissionDenied";
        out.message = error.message;
      } else {
        out.code = "fs.io";
        out.message = error.message;
        // Set only for the remaining I/O kinds: EBUSY becomes ResourceBusy and is marked
        // retryable, while a missing path or refused permission is not.
        out.retryable = true;
      }
      // Added for all I/O errors, since "fs.io" alone would not distinguish StorageFull from
      // ResourceBusy.
      out.details = fs_error_details(error.io_kind);
      break;
  }
  return out;
}

}  // namespace zov::server::files
