#include "platform/MemoryFolder.h"

#include <fcntl.h>
#include <ftw.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Exception.h"

namespace {

std::vector<std::string> Candidates() {
  std::vector<std::string> bases;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    bases.emplace_back(runtime);
  }
  bases.emplace_back("/dev/shm");
  bases.push_back("/run/user/" + std::to_string(::getuid()));
  return bases;
}

int RemoveEntry(const char* APath, const struct stat* /*AInfo*/, int AType, struct FTW* /*AWalk*/) {
  if (AType == FTW_DP) {
    ::rmdir(APath);
  } else {
    ::unlink(APath);
  }
  return 0;
}

void MakeFolders(const std::string& APath) {
  std::size_t slash = 1;
  while ((slash = APath.find('/', slash)) != std::string::npos) {
    const std::string folder = APath.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw EOSError("Cannot make " + folder + ": " + std::strerror(errno), errno);
    }
    ++slash;
  }
}

}  // namespace

bool IsMemoryBacked(const std::string& APath) {
  struct statfs info {};
  if (::statfs(APath.c_str(), &info) != 0) {
    return false;
  }
  return info.f_type == TMPFS_MAGIC || info.f_type == RAMFS_MAGIC;
}

TMemoryFolder::TMemoryFolder(std::string_view APrefix) {
  for (const std::string& base : Candidates()) {
    if (!IsMemoryBacked(base) || ::access(base.c_str(), W_OK | X_OK) != 0) {
      continue;
    }
    std::string pattern = base + "/" + std::string(APrefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {  // mkdtemp makes it 0700
      FPath = pattern;
      return;
    }
  }
  throw EOSError(
      "No file system held in memory takes a private folder (tried $XDG_RUNTIME_DIR, "
      "/dev/shm and /run/user/" +
          std::to_string(::getuid()) + ")",
      ENOENT);
}

TMemoryFolder::~TMemoryFolder() {
  Remove();
}

void TMemoryFolder::WriteFile(const std::string& ARelativePath, std::string_view AText) const {
  if (FPath.empty() || ARelativePath.empty() || ARelativePath.front() == '/' ||
      ARelativePath.find("..") != std::string::npos) {
    throw EOSError("Not a file inside the folder: " + ARelativePath, EINVAL);
  }
  const std::string path = FPath + "/" + ARelativePath;
  MakeFolders(path);
  const int file =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    throw EOSError("Cannot write " + path + ": " + std::strerror(errno), errno);
  }
  std::size_t written = 0;
  while (written < AText.size()) {
    const ssize_t n = ::write(file, AText.data() + written, AText.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      const int error = errno;
      ::close(file);
      throw EOSError("Cannot write " + path + ": " + std::strerror(error), error);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(file);
}

void TMemoryFolder::Remove() {
  if (FPath.empty()) {
    return;
  }
  // Depth first, links removed as links.
  ::nftw(FPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  FPath.clear();
}
