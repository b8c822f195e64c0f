/*
 * Creates private files and folders with POSIX calls so that a name planted by another user is
 * replaced or refused, not followed. Output starts in a randomly named file beside the target and
 * gets its final name by rename: OutputFile renames while the file is still empty, replace_file
 * only once the content is synced. PinnedCopy checks, copies and hashes its source through one
 * open descriptor, then records the copy's identity for verify to compare later. System call
 * failures come back as Result errors.
 */
#include "platform/private_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

namespace platform::files {
namespace {

// The number follows the text, as in "No such file or directory (os error 2)".
std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

// Writes every byte, retrying partial and interrupted writes.
Result<void> write_fd_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // If 4 of 10 bytes were accepted, the next round writes the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::filesystem::path default_private_temp_dir() {
  // A variable that is set but empty counts as unset.
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::filesystem::path(x) / "quillory-tmp";
  if (auto run = root_runtime_dir(); !run.empty()) return run / "quillory-tmp";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  // The uid keeps users apart in a shared folder: uid 1000 gets quillory-tmp-1000.
  return tmp / ("quillory-tmp-" + std::to_string(::geteuid()));
}

std::filesystem::path root_runtime_dir() {
  struct stat run{};
  // lstat does not follow a link, so a linked /run fails S_ISDIR. The mask 022 is write permission
  // for group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (::geteuid() == 0 && ::lstat("/run", &run) == 0 && S_ISDIR(run.st_mode) && run.st_uid == 0 &&
      (run.st_mode & 022) == 0)
    return "/run";
  return {};
}

Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& base) {
  const auto dir = base.empty() ? default_private_temp_dir() : base;
  // An existing name is no error yet; the checks below decide whether it can be used. Only the
  // last path component is created, so a missing parent fails here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  // Someone else's folder (made before ours under the shared temp dir) or a
  // link to elsewhere is never used.
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  // Comes after the owner check. A folder with 0755 leaves 055 under the mask and is tightened to
  // 0700; one already at 0700 is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return dir;
}

namespace {

// A new file under a fresh name beside `path` (0600, O_EXCL): a file nobody
// else holds or links to. Its descriptor and name.
Result<std::pair<int, std::string>> fresh_file_beside(const std::filesystem::path& path) {
  // Staying in the target's folder keeps the later rename within one directory. mkostemp
  // overwrites the Xs in place, so the string then holds the real name.
  std::string tmpl = (path.parent_path() / ".partial-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  return std::pair{fd, std::move(tmpl)};
}

}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  // Renaming the fresh file over the name drops whatever was planted there
  // without touching it.
  auto fresh = fresh_file_beside(path);
  if (!fresh) return std::unexpected(fresh.error());
  const auto& [fd, name] = *fresh;
  if (::rename(name.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink and close may overwrite errno.
    const int e = errno;
    ::unlink(name.c_str());
    ::close(fd);
    return fail(os_error(e));
  }
  // The descriptor refers to the file, not its name, so it stays valid across the rename.
  return OutputFile(fd);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view content) {
  auto fresh = fresh_file_beside(path);
  if (!fresh) return std::unexpected(fresh.error());
  const auto& [fd, name] = *fresh;
  auto written = write_fd_all(fd, content);
  // Syncing before the rename keeps the name from switching to content that has not reached the
  // disk. Each step runs only if the earlier ones succeeded, so the first error is the one
  // returned.
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  ::close(fd);
  if (written && ::rename(name.c_str(), path.c_str()) != 0) written = fail(os_error(errno));
  if (!written) ::unlink(name.c_str());
  return written;
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<void> OutputFile::write_all(std::string_view data) {
  // A closed or moved-from object reports EBADF, even for empty data.
  if (fd_ < 0) return fail(os_error(EBADF));
  return write_fd_all(fd_, data);
}

void OutputFile::close() {
  // fd_ becomes -1 as it is closed, so a second close, or the destructor after it, does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DigestCtx {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  DigestCtx() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    // Raw bytes, 32 for SHA-256, not hex text.
    return std::string(reinterpret_cast<const char*>(md), len);
  }
};

// Reads `in` to its end, hashing every byte and writing it to `out` (-1: only hashes).
Result<std::string> copy_hashed(int in, int out) {
  DigestCtx digest;
  // Reads take up to 65536 bytes; a short read is hashed and written at its real length n, not the
  // buffer's size.
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<std::size_t>(n));
    if (out >= 0) {
      if (auto w = write_fd_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))); !w)
        return std::unexpected(w.error());
    }
  }
  return digest.final();
}

std::int64_t mtime_ns(const struct stat& st) {
  // For example, 2 s and 5 ns become 2000000005.
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

Result<PinnedCopy> PinnedCopy::create(const std::filesystem::path& source, const std::filesystem::path& dir) {
  const std::string name = source.filename().string();
  // The name is appended to the new folder, so it must be a real file name: "a/" yields an empty
  // one and "a/.." yields "..".
  if (name.empty() || name == "." || name == "..") return fail(source.string() + " does not name a file");
  // O_NONBLOCK: a planted pipe must not hold the open up; it is refused below.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) {
    if (errno == ELOOP) return fail(source.string() + " is a symbolic link");
    return fail(source.string() + ": " + os_error(errno));
  }
  struct stat st{};
  // Examines the open descriptor, not the path, so the checks and the copy concern the same file
  // even if the name is switched meanwhile.
  if (::fstat(in.fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(source.string() + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail(source.string() + " belongs to another user");
  if ((st.st_mode & 022) != 0) return fail(source.string() + " can be changed by other users");
  const int flags = ::fcntl(in.fd, F_GETFL);
  if (flags >= 0) ::fcntl(in.fd, F_SETFL, flags & ~O_NONBLOCK);

  PinnedCopy copy;
  std::string folder = (dir / "pinned-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return fail(os_error(errno));  // 0700, a fresh name
  // Set as soon as the folder exists, so that any later early return removes it through the
  // destructor of `copy`.
  copy.folder_ = folder;
  copy.path_ = copy.folder_ / name;
  Fd out(::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return fail(os_error(errno));
  auto digest = copy_hashed(in.fd, out.fd);
  if (!digest) return std::unexpected(digest.error());
  copy.digest_ = std::move(*digest);
  // Read-only from here on: a later change is a change of mode as well.
  if (::fchmod(out.fd, 0400) != 0 || ::fsync(out.fd) != 0) return fail(os_error(errno));
  // Taken after the last write, so the recorded size and time are final.
  struct stat written{};
  if (::fstat(out.fd, &written) != 0) return fail(os_error(errno));
  copy.dev_ = written.st_dev;
  copy.ino_ = written.st_ino;
  copy.size_ = static_cast<std::uint64_t>(written.st_size);
  copy.mtime_ns_ = mtime_ns(written);
  return copy;
}

// Emptying the source's folder_ makes its destructor a no-op; only the new object removes the
// copy.
PinnedCopy::PinnedCopy(PinnedCopy&& o) noexcept
    : folder_(std::exchange(o.folder_, {})),
      path_(std::exchange(o.path_, {})),
      dev_(o.dev_),
      ino_(o.ino_),
      size_(o.size_),
      mtime_ns_(o.mtime_ns_),
      digest_(std::move(o.digest_)),
      keep_(o.keep_) {}

PinnedCopy::~PinnedCopy() { discard(); }

void PinnedCopy::discard() {
  if (keep_ || folder_.empty()) return;
  if (!path_.empty()) ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

bool PinnedCopy::remove() {
  if (folder_.empty()) return true;
  // ENOENT counts as removed, so a retry after a failed rmdir gets past the file that is already
  // gone.
  if (!path_.empty() && ::unlink(path_.c_str()) != 0 && errno != ENOENT) return false;
  if (::rmdir(folder_.c_str()) != 0 && errno != ENOENT) return false;
  folder_.clear();
  return true;
}

Result<void> PinnedCopy::verify() const {
  const std::string changed = path_.string() + " changed after it was copied";
  struct stat folder{};
  if (::lstat(folder_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
      (folder.st_mode & 077) != 0)
    return fail(changed);
  Fd in(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.fd < 0) return fail(changed);
  struct stat st{};
  if (::fstat(in.fd, &st) != 0) return fail(os_error(errno));
  // The inode pair detects a replaced file, and the link count a second hard link to it. These
  // cheap comparisons come before the full read.
  if (!S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_ || st.st_uid != ::geteuid() ||
      (st.st_mode & 07777) != 0400 || static_cast<std::uint64_t>(st.st_size) != size_ || mtime_ns(st) != mtime_ns_ ||
      st.st_nlink != 1)
    return fail(changed);
  // Hashing catches changed bytes even when size and time match.
  auto digest = copy_hashed(in.fd, -1);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != digest_) return fail(changed);
  return {};
}

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view content) {
  std::string tmpl = (dir / "tmp-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return fail(os_error(errno));
  // Owns the name before writing starts, so a failed write also deletes the file.
  TempFile file{std::filesystem::path(tmpl)};
  OutputFile out(fd);
  if (auto w = out.write_all(content); !w) return std::unexpected(w.error());
  return file;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace platform::files
