#ifndef PLATFORM_MEMORYFOLDER_H
#define PLATFORM_MEMORYFOLDER_H

#include <string>
#include <string_view>
#include <vector>

// A new folder of this user's alone (mode 0700) on a file system held in memory, so that
// nothing written into it ever reaches a disk; removed with all it holds when the object
// goes. The file systems tried, in this order: $XDG_RUNTIME_DIR, /dev/shm, /run/user/UID,
// each only when it is memory-backed and writable.
class TMemoryFolder {
 public:
  // Makes "<base>/<APrefix>XXXXXX". Raises EOSError when no memory-backed file system
  // takes a folder (nothing is then made on a disk instead).
  explicit TMemoryFolder(std::string_view APrefix);
  ~TMemoryFolder();
  TMemoryFolder(const TMemoryFolder&) = delete;
  TMemoryFolder& operator=(const TMemoryFolder&) = delete;

  const std::string& Path() const { return FPath; }
  // Writes AText to the file ARelativePath inside the folder (its folders made as needed,
  // mode 0700; the file 0600). Raises EOSError.
  void WriteFile(const std::string& ARelativePath, std::string_view AText) const;
  // Removes the folder and everything in it, without following links; the object then holds
  // no folder. Safe to call again.
  void Remove();

 private:
  std::string FPath;
};

// Whether APath lies on a file system held in memory (tmpfs or ramfs).
bool IsMemoryBacked(const std::string& APath);

#endif  // PLATFORM_MEMORYFOLDER_H
