#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform::files {
namespace {

std::string os_error(int e) { return std::system_category().message(e) + " (os error " + std::to_string(e) + ")"; }

std::filesystem::path default_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) return std::filesystem::path(x) / "quillory-tmp";
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("quillory-tmp-" + std::to_string(::geteuid()));
}

}  // namespace

Result<std::filesystem::path> private_temp_dir(const std::filesystem::path& base) {
  const auto dir = base.empty() ? default_dir() : base;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  // Someone else's folder (made before ours under the shared temp dir) or a
  // link to elsewhere is never used.
  if (!S_ISDIR(st.st_mode)) return fail(dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return dir;
}

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  // A file left from earlier keeps its mode through O_TRUNC; make it private.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error(e));
  }
  return OutputFile(fd);
}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<void> OutputFile::write_all(std::string_view data) {
  if (fd_ < 0) return fail(os_error(EBADF));
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void OutputFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view content) {
  std::string tmpl = (dir / "tmp-XXXXXX").string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600, O_EXCL
  if (fd < 0) return fail(os_error(errno));
  TempFile file{std::filesystem::path(tmpl)};
  OutputFile out(fd);
  if (auto w = out.write_all(content); !w) return std::unexpected(w.error());
  return file;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace platform::files
