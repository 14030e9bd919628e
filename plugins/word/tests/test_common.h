// Shared by the bridge's tests: paths of the built files and a block of our own.
#pragma once
#include <windows.h>

#include <string>

#include "vorka/talole.h"

namespace zauto_test {

// Helpers that turn a slash path into a Z: path with backslashes, name the temporary folder, and
// create and inspect the shared block under the name the bridge uses. A test creates its OwnBlock
// before the other side looks for it, and clears atoms before and after.
inline std::string WinPath(std::string unixPath) {
  for (char& c : unixPath)
    if (c == '/') c = '\\';
  return "Z:" + unixPath;
}

inline std::string TempFolder() {
  char t[MAX_PATH];
  GetTempPathA(sizeof t, t);
  return t;
}

// The runtime side's block, created by the test itself.
class OwnBlock {
 public:
  explicit OwnBlock(DWORD size) : size_(size) {
    // Backed by the page file, so a new block starts zeroed: topic and value are empty.
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, TALOLE_MAPPING_NAME);
    if (mapping_) view_ = static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  }
  ~OwnBlock() { Close(); }
  // May be called again, as the destructor does; afterwards topic() and value() must not be used.
  void Close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    view_ = nullptr;
    mapping_ = nullptr;
  }
  char* data() const { return view_; }
  DWORD size() const { return size_; }
  std::string topic() const { return std::string(view_, strnlen(view_, TALOLE_TOPIC_FIELD)); }
  std::string value() const {
    return std::string(view_ + TALOLE_VALUE_OFFSET, strnlen(view_ + TALOLE_VALUE_OFFSET, size_ - TALOLE_VALUE_OFFSET));
  }

 private:
  DWORD size_;
  HANDLE mapping_ = nullptr;
  char* view_ = nullptr;
};

inline void DeleteAtomsFully() {
  // Global atoms are counted, so each is deleted until it is no longer found, at most 64 times.
  for (const char* a : {TALOLE_ATOM_SESSION, TALOLE_ATOM_WORD_WAITS, TALOLE_ATOM_RUNTIME_WAITS})
    for (int i = 0; i < 64 && GlobalFindAtomA(a); ++i) GlobalDeleteAtom(GlobalFindAtomA(a));
}

}  // namespace zauto_test
