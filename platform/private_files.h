#pragma once
// The user's private temporary folder and files created in it: the stand-in
// for the Windows temporary folder (GetTempPath2W), which belongs to the user.
//
// The folder is $XDG_RUNTIME_DIR/quillory-tmp, else, for root, /run/quillory-tmp
// (when /run is root's alone), else <system temp>/quillory-tmp-<uid>.
// It must be a real directory (not a link) owned by this user; group and
// other permissions are removed. Files are opened without following a link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform::files {

// The folder the environment decides (see above), without looking at it.
std::filesystem::path default_private_temp_dir();

// For root, /run when it is a real folder that only root can write: any
// local user can make a name under the system temp folder first, nobody but
// root under this one. Empty for other users, or when there is no such place.
std::filesystem::path root_runtime_dir();

// The folder for `base` (see above; `base` empty: the environment decides),
// created when missing and checked. The error is the operating system's text
// or why the folder cannot be trusted.
Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& base = {});

// A file open for writing; closed by the destructor. Move-only.
class OutputFile {
 public:
  // Creates a new file (mode 0600) under a fresh name in `path`'s folder and
  // renames it to `path`, replacing whatever had that name: a planted link
  // (hard or symbolic) or another user's file is never opened, let alone
  // written through. The error is the operating system's text.
  static Result<OutputFile> create(const std::filesystem::path& path);

  OutputFile() = default;  // closed
  OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OutputFile& operator=(OutputFile&& o) noexcept;
  ~OutputFile() { close(); }

  // Writes every byte, retrying partial and interrupted writes.
  Result<void> write_all(std::string_view data);
  void close();

 private:
  friend class TempFile;
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes `content` to a new file (mode 0600) under a fresh name in `path`'s
// folder, then renames it to `path`: readers see the old file or the whole
// new one, and a planted link (hard or symbolic) is replaced, never written
// through. The error is the operating system's text.
Result<void> replace_file(const std::filesystem::path& path, std::string_view content);

// A private copy of a file that is checked and then handed to another
// process, so that whoever can still change the original cannot change what
// runs after the check. Move-only; the destructor removes the copy unless it
// was kept.
class PinnedCopy {
 public:
  // Opens `source` once without following a link (a link is refused) and
  // requires a regular file owned by this user that group and others cannot
  // write. Copies its bytes into a new folder of its own under `dir` (0700,
  // fresh name), as a read-only file of the same name. The error says why the
  // file was refused or the operating system's text.
  static Result<PinnedCopy> create(const std::filesystem::path& source, const std::filesystem::path& dir);

  PinnedCopy() = default;  // no copy
  PinnedCopy(PinnedCopy&& o) noexcept;
  PinnedCopy& operator=(PinnedCopy&&) = delete;
  ~PinnedCopy();

  const std::filesystem::path& path() const { return path_; }
  // Success when path() still names the file that was written, unchanged
  // since (same file, mode, size and time, and the same bytes).
  Result<void> verify() const;
  // The copy was handed on: the destructor leaves it in place.
  void keep() { keep_ = true; }
  // Removes the copy and its folder now, unless it was kept (the destructor
  // does the same).
  void discard();
  // Removes the copy and its folder now, kept or not. True when both are
  // gone; false leaves the copy in place (for example a folder that holds
  // something else), to be tried again.
  bool remove();

 private:
  std::filesystem::path folder_, path_;
  std::uint64_t dev_ = 0, ino_ = 0, size_ = 0;
  std::int64_t mtime_ns_ = 0;
  std::string digest_;  // SHA-256 of the bytes written
  bool keep_ = false;
};

// A new file with a unique name in `dir` (mode 0600) holding `content`,
// removed by the destructor. For short-lived files handed to a tool.
class TempFile {
 public:
  static Result<TempFile> create(const std::filesystem::path& dir, std::string_view content);
  TempFile(TempFile&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace platform::files
