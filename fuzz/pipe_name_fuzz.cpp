// Pipe name -> socket path. Session ids from the network end up in pipe
// names, so the mapping must keep every name inside the root, within the
// socket path limit, and apart from every other name.
#include <cctype>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/local_socket.h"

using platform::pipe::kMaxSocketPath;
using platform::pipe::socket_path_in;
using quillory::fuzz::check;

namespace {

std::string_view strip_prefix(std::string_view name) {
  constexpr std::string_view p = "\\\\.\\pipe\\";
  if (name.size() >= p.size()) {
    bool same = true;
    for (std::size_t i = 0; i < p.size(); ++i)
      same = same && std::tolower(static_cast<unsigned char>(name[i])) == p[i];
    if (same) name.remove_prefix(p.size());
  }
  return name;
}

void check_one(std::string_view root, std::string_view name) {
  const auto path = socket_path_in(root, name);
  check(path.size() <= kMaxSocketPath, "path within the socket limit");
  check(path.starts_with(std::string(root) + "/"), "path inside the root");
  const std::string_view file = std::string_view(path).substr(root.size() + 1);
  check(!file.empty() && file.front() != '.', "file name neither empty nor dot-led");
  for (char c : file) check(c != '/' && c != '\0', "no separator or NUL in the file name");
  check(path == socket_path_in(root, name), "same name, same path");
}

}  // namespace

// Input: two pipe names separated by the first NUL byte.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const auto text = quillory::fuzz::as_text(data, size);
  const auto nul = text.find('\0');
  const auto a = text.substr(0, nul);
  const auto b = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  // A usual root, and one long enough that most names are cut and hashed.
  for (std::string_view root : {std::string_view("/run/user/1000/quillory-pipes"),
                                std::string_view("/tmp/a-rather-long-pipe-root-folder-for-testing-the-cut-and-hash-rule")}) {
    check_one(root, a);
    check_one(root, b);
    if (strip_prefix(a) != strip_prefix(b))
      check(socket_path_in(root, a) != socket_path_in(root, b), "different names, different paths");
  }
  return 0;
}
