#pragma once
// The user's private temporary folder and files created in it: the stand-in
// for the Windows temporary folder (GetTempPath2W), which belongs to the user.
//
// The folder is $XDG_RUNTIME_DIR/quillory-tmp, else <system temp>/quillory-tmp-<uid>.
// It must be a real directory (not a link) owned by this user; group and
// other permissions are removed. Files are opened without following a link.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace platform::files {

// The folder for `base` (see above; `base` empty: the environment decides),
// created when missing and checked. The error is the operating system's text
// or why the folder cannot be trusted.
Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& base = {});

// A file open for writing; closed by the destructor. Move-only.
class OutputFile {
 public:
  // Creates `path` (mode 0600) or truncates it, never through a symbolic
  // link. The error is the operating system's text.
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
