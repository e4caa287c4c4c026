/*
 * Gives one error value three renderings: a stable dotted code, a sentence for the user, and a
 * debug form with the kind's name and its quoted details. Which fields matter depends on the kind:
 * some use `text`, the overwrite error uses `paths`, and the rest are fully described by the kind.
 * The pipe conversion combines the code and the sentence with the retry flag. A new kind needs a
 * case in each of the switches that map it.
 */
#include "framework_services/git_provider/git_error.hpp"

#include <cstdio>

namespace zov::server::git {
namespace {

std::string join_paths(const std::vector<std::string>& paths, std::string_view separator) {
  std::string out;
  for (const auto& path : paths) {
    if (!out.empty()) out += separator;
    out += path;
  }
  return out;
}

// A quoted text with the escapes a debugger prints: quotes, backslashes and control characters.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where `char` is signed: a UTF-8 byte such as 0xc3 would be negative
        // there, compare as less than 0x20 and be escaped by mistake.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// The bare enumerator name, used as the start of the debug text. It is separate from code(), whose
// strings have their own spelling, such as "git.error" for Git and "git.io" for Io.
constexpr std::string_view kind_name(GitErrorKind kind) {
  switch (kind) {
    case GitErrorKind::MissingRoot: return "MissingRoot";
    case GitErrorKind::MissingPath: return "MissingPath";
    case GitErrorKind::MissingPaths: return "MissingPaths";
    case GitErrorKind::MissingMessage: return "MissingMessage";
    case GitErrorKind::MissingName: return "MissingName";
    case GitErrorKind::MissingUrl: return "MissingUrl";
    case GitErrorKind::MissingDestination: return "MissingDestination";
    case GitErrorKind::InvalidPath: return "InvalidPath";
    case GitErrorKind::NotRepository: return "NotRepository";
    case GitErrorKind::NoHead: return "NoHead";
    case GitErrorKind::LocalChangesWouldBeOverwritten: return "LocalChangesWouldBeOverwritten";
    case GitErrorKind::Unsupported: return "Unsupported";
    case GitErrorKind::Git: return "Git";
    case GitErrorKind::Io: return "Io";
  }
  // Reached only for a value outside the enumerators. As the switch has no default, compilers can
  // warn when a new kind lacks its case.
  return "Git";
}

}  // namespace

// The returned view points to a string literal, so it stays valid after the error object is gone.
std::string_view GitServiceError::code() const {
  switch (kind) {
    case GitErrorKind::MissingRoot: return "git.missingRoot";
    case GitErrorKind::MissingPath: return "git.missingPath";
    case GitErrorKind::MissingPaths: return "git.missingPaths";
    case GitErrorKind::MissingMessage: return "git.missingMessage";
    case GitErrorKind::MissingName: return "git.missingName";
    case GitErrorKind::MissingUrl: return "git.missingUrl";
    case GitErrorKind::MissingDestination: return "git.missingDestination";
    case GitErrorKind::InvalidPath: return "git.invalidPath";
    case GitErrorKind::NotRepository: return "git.notRepository";
    case GitErrorKind::NoHead: return "git.noHead";
    case GitErrorKind::LocalChangesWouldBeOverwritten: return "git.localChangesWouldBeOverwritten";
    case GitErrorKind::Unsupported: return "git.unsupported";
    case GitErrorKind::Git: return "git.error";
    case GitErrorKind::Io: return "git.io";
  }
  return "git.error";
}

std::string GitServiceError::message() const {
  switch (kind) {
    case GitErrorKind::MissingRoot: return "git request requires root or workspaceRoot";
    case GitErrorKind::MissingPath: return "git request requires path or relativePath";
    case GitErrorKind::MissingPaths: return "git mutation requires at least one path";
    case GitErrorKind::MissingMessage: return "git.commit requires message";
    case GitErrorKind::MissingName: return "git request requires name or branch";
    case GitErrorKind::MissingUrl: return "git request requires url or fetchUrl";
    case GitErrorKind::MissingDestination: return "git.clone requires destination, path, or root";
    // `text` holds the offending path for this kind, whereas for Unsupported, Git and Io it is the
    // whole message.
    case GitErrorKind::InvalidPath: return "git path is outside the repository root: " + text;
    case GitErrorKind::NotRepository: return "path is not inside a git repository";
    case GitErrorKind::NoHead: return "repository has no HEAD for this operation";
    case GitErrorKind::LocalChangesWouldBeOverwritten:
      // The paths are joined without quoting, so `a.txt` and `b.txt` end the sentence as "a.txt,
      // b.txt". The debug text below quotes each one, which keeps a name that contains a comma
      // distinct.
      return "git pull would overwrite local changes: " + join_paths(paths, ", ");
    case GitErrorKind::Unsupported:
    case GitErrorKind::Git:
    case GitErrorKind::Io: return text;
  }
  return text;
}

// Copies the code into an owned string, so the record does not depend on the error's lifetime. The
// kind's name and the raw path list are not carried over; paths survive only inside the message.
records::PipeError git_error_to_pipe_error(const GitServiceError& error) {
  records::PipeError out;
  out.code = std::string(error.code());
  out.message = error.message();
  out.retryable = error.retryable();
  return out;
}

// The shape follows the kind: NoHead gives `NoHead`, an InvalidPath with text `../x` gives
// `InvalidPath("../x")`, and two blocked files give `LocalChangesWouldBeOverwritten(["a.txt",
// "b.txt"])`. An empty path list prints as `([])`.
std::string git_error_debug_text(const GitServiceError& error) {
  std::string out(kind_name(error.kind));
  switch (error.kind) {
    case GitErrorKind::InvalidPath:
    case GitErrorKind::Unsupported:
    case GitErrorKind::Git:
    case GitErrorKind::Io: out += "(" + debug_quoted(error.text) + ")"; break;
    case GitErrorKind::LocalChangesWouldBeOverwritten: {
      out += "([";
      for (std::size_t i = 0; i < error.paths.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(error.paths[i]);
      }
      out += "])";
      break;
    }
    // The remaining kinds carry no details, so the name alone is the full text.
    default: break;
  }
  return out;
}

}  // namespace zov::server::git
