// Loading the start codeset.
//
// TEMPORARY STAND-IN: the set registry's codeset-file loader is not part of
// the build yet. Until it is, the records of the start file are read here and
// stored through the evaluator's minimal set store. Replace with the sets
// area's load-by-path function.
#include <windows.h>

#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/set_store.h"
#include "vorka/codeset_file.h"

namespace vorka {

namespace {
// The file image; the members keep copies of their bytes.
uint8_t* g_image = nullptr;
}  // namespace

// Error 17 "Codeset could not be loaded" for an unreadable or malformed file.
uint32_t LoadStartCodeset(const char* path) {
  namespace cf = codeset_file;
  if (g_image) {
    HeapFree(GetProcessHeap(), 0, g_image);
    g_image = nullptr;
  }
  HANDLE f = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) RaiseError(17);
  DWORD size = GetFileSize(f, nullptr);
  DWORD got = 0;
  if (size != INVALID_FILE_SIZE && size > 0) g_image = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, size));
  bool ok = g_image && ReadFile(f, g_image, size, &got, nullptr) && got == size;
  CloseHandle(f);
  if (!ok) RaiseError(17);
  // Check the whole file before a set exists, so that a bad file leaves none.
  uint32_t pos = 0;
  while (pos < size) {
    if (size - pos < cf::kRecordHeaderSize) RaiseError(17);
    uint32_t len = cf::ReadLength(g_image + pos);
    uint8_t kind = g_image[pos + 4];
    if (len > size - pos - cf::kRecordHeaderSize) RaiseError(17);
    if (kind == cf::kDigestKind) break;
    if (!cf::IsRecordKind(kind)) RaiseError(17);
    pos += cf::kRecordHeaderSize + len;
  }
  uint32_t set = CreateSet('C');
  pos = 0;
  for (uint32_t member = 0; pos < size; ++member) {
    uint32_t len = cf::ReadLength(g_image + pos);
    uint8_t kind = g_image[pos + 4];
    if (kind == cf::kDigestKind) break;
    if (kind != cf::kEmptySlot) StoreSetMember(set, member, kind, g_image + pos + cf::kRecordHeaderSize, len);
    pos += cf::kRecordHeaderSize + len;
  }
  HeapFree(GetProcessHeap(), 0, g_image);
  g_image = nullptr;
  CurrentCodeset = set;
  return set;
}

}  // namespace vorka
