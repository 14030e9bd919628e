/*
 * Loads set files and builds sets whose members point straight into the loaded image instead of
 * copying it. LoadSetFile finds the file's entry under the load lock, or fills, validates and
 * caches a new one; BuildSetOnImage then makes the member blocks and registers the set. Such a set
 * holds one use of its entry, given back through ReleaseSetImage, and the last use takes the image
 * with it. Sets remember the entry by index, so entries must keep their place in the cache array.
 * Shared member bytes must go through UnshareMemberData before they are changed.
 */
#include <windows.h>

#include <cstring>

#include "chartables/char_tables.h"
#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/path_names.h"
#include "sets/sha256.h"
#include "sets/ztool_calls.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace codeset_file;

namespace {

// One cached image. A nonzero file field marks the mapped form and decides how FreeEntry disposes
// of the image; handles are kept as 32-bit values. The key runs on past the struct, and key[1]
// already pays for its closing zero.
struct SetFileCacheEntry {
  uint32_t mapping;  // 0 when the image was read into memory
  Byte* image;
  uint32_t file;     // mapped images
  uint32_t memberCount;
  uint32_t imageSize;
  uint16_t useCount;  // at most kMaxImageUses
  uint16_t keyLength;
  char key[1];
};

// Sets built on one image: a further build is refused, so that the count
// can never wrap and free the image under the sets still using it.
constexpr uint16_t kMaxImageUses = 0xFFFF;

// Statuses ORed into the failure flags.
enum : uint32_t {
  kStatusRead = 1,
  kStatusContent = 2,
  kStatusOpen = 4,
  kStatusSize = 5,
  kStatusMapping = 6,
  kStatusView = 7,
  kStatusMemory = 8,
  kStatusDigest = 10,
};

ReserveBuffer g_cache = {nullptr, 0, 0};  // entry pointers; used = 4 * count

Lock g_loadLock;
bool g_loadLockReady = false;
// Thread id of the holder, 0 while nobody holds the lock; LeaveLoadLockIfOwner relies on it.
volatile DWORD g_loadLockOwner = 0;

SetFileCacheEntry** Entries() { return static_cast<SetFileCacheEntry**>(g_cache.block); }
uint32_t Count() { return g_cache.used / sizeof(void*); }

// Also takes half-filled entries from a failed load, hence the test of each field. A mapped empty
// file has a file handle but neither mapping nor view.
void FreeEntry(SetFileCacheEntry* e) {
  if (e->file) {
    if (e->image) UnmapViewOfFile(e->image);
    if (e->mapping) CloseHandle(reinterpret_cast<HANDLE>(e->mapping));
    ZToolCloseHandle(reinterpret_cast<HANDLE>(e->file));
  } else if (e->image) {
    RuntimeHeapFree(e->image);
  }
  RuntimeHeapFree(e);
}

// Splits {path} or {path|name}; false for any other value.
bool SplitPathValue(const Byte* v, uint32_t n, const Byte** path, uint32_t* pathLen, const Byte** name,
                    uint32_t* nameLen) {
  // At least one byte must lie between the two braces.
  if (n < 3 || v[0] != 0x01 || v[n - 1] != 0x02) return false;
  // 0 can stand for "no separator", since index 0 holds the opening brace. For {a|b}, n is 5 and
  // sep is 2, which gives pathLen 1 and nameLen 5 - 2 - 2 = 1. {a|} yields a non-null name of
  // length 0, which still counts as named.
  uint32_t sep = 0;
  for (uint32_t i = 1; i < n - 1; ++i) {
    if (v[i] == 0x01 || v[i] == 0x02) return false;
    if (v[i] == 0x03) {
      if (sep) return false;
      sep = i;
    }
  }
  *path = v + 1;
  if (!sep) {
    *pathLen = n - 2;
    *name = nullptr;
    *nameLen = 0;
  } else {
    *pathLen = sep - 1;
    *name = v + sep + 1;
    *nameLen = n - 2 - sep;
  }
  return *pathLen > 0;
}

// Walks the records: the walk must end at the image size and a digest record
// may only close the image. Answers the status (0 when valid).
uint32_t ValidateSetImage(const Byte* image, uint32_t size, uint32_t* members) {
  uint32_t pos = 0, count = 0;
  bool digestSeen = false;
  uint32_t digestAt = 0;
  while (size - pos >= kRecordHeaderSize) {
    if (digestSeen) return kStatusContent;
    uint32_t len = ReadLength(image + pos);
    // Compared by subtraction because pos + header + len could wrap for a huge len. The check also
    // keeps pos from passing size, so size - pos never underflows.
    if (len > size - pos - kRecordHeaderSize) return kStatusContent;
    if (image[pos + 4] == kDigestKind) {
      digestSeen = true;
      digestAt = pos;
    } else {
      // The digest record is not counted, so the count equals the number of slots BuildSetOnImage
      // makes.
      ++count;
    }
    pos += kRecordHeaderSize + len;
  }
  // Leftover bytes too few for a header end the loop early and are refused here. An empty image
  // passes with 0 members and is never dereferenced.
  if (pos != size) return kStatusContent;
  *members = count;
  if (digestSeen && !(CodesetDigestOptions & kDigestNoVerify)) {
    if (ReadLength(image + digestAt) != kDigestSize) return kStatusDigest;
    uint8_t computed[kDigestSize];
    Sha256State hash;
    Sha256Begin(&hash);
    // The digest covers the bytes before its own record, header excluded.
    Sha256Update(&hash, image, digestAt);
    Sha256Finish(&hash, computed);
    if (std::memcmp(computed, image + digestAt + kRecordHeaderSize, kDigestSize) != 0) return kStatusDigest;
  }
  return 0;
}

HANDLE OpenForReading(const Byte* path, uint32_t length) {
  char normal[kSetPathBytes + 1];
  wchar_t wide[kLongPathChars];
  if (!NormalizeSetPath(path, length, normal) || !MakeLongWidePath(normal, wide, kLongPathChars)) {
    // Set by hand because FillEntry reports GetLastError for whatever fails in here.
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  return ZToolCreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Fills the entry's image; answers the status (0 on success) and the OS error.
uint32_t FillEntry(SetFileCacheEntry* e, const Byte* path, uint32_t pathLen, bool mapped, uint32_t* osError) {
  HANDLE h = OpenForReading(path, pathLen);
  if (h == INVALID_HANDLE_VALUE) {
    *osError = GetLastError();
    return mapped ? kStatusRead : kStatusOpen;
  }
  LARGE_INTEGER size;
  if (!ZToolGetFileSizeEx(h, &size) || size.QuadPart < 0 || size.QuadPart >= 0x100000000ll) {
    *osError = GetLastError();
    ZToolCloseHandle(h);
    return kStatusSize;
  }
  // The size was checked to be below 4 GB, so the low half holds all of it.
  e->imageSize = size.LowPart;
  // A view of an encrypted file would show its cipher text: its plain content
  // is read through the library into memory instead.
  if (mapped && ZToolIsKxEFHandle(h)) mapped = false;
  if (mapped) {
    // From here the entry owns the handle: later failures just return, and CreateEntry's FreeEntry
    // closes it. The in-memory path below leaves file at 0 and must close the handle itself on
    // each way out.
    e->file = reinterpret_cast<uint32_t>(h);
    if (e->imageSize == 0) return 0;  // nothing to map: an empty set
    HANDLE m = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (!m) {
      *osError = GetLastError();
      return kStatusMapping;
    }
    e->mapping = reinterpret_cast<uint32_t>(m);
    e->image = static_cast<Byte*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0));
    if (!e->image) {
      *osError = GetLastError();
      return kStatusView;
    }
    return 0;
  }
  if (e->imageSize) {
    e->image = static_cast<Byte*>(RuntimeHeapAlloc(e->imageSize, nullptr));
    if (!e->image) {
      ZToolCloseHandle(h);
      *osError = ERROR_NOT_ENOUGH_MEMORY;
      return kStatusMemory;
    }
  }
  uint32_t done = 0;
  // A read may deliver less than asked, so it repeats until the size is reached; a read of 0 bytes
  // means the file ended too soon and fails the load.
  while (done < e->imageSize) {
    DWORD got = 0;
    if (!ZToolReadFile(h, e->image + done, e->imageSize - done, &got, nullptr) || got == 0) {
      *osError = GetLastError();
      ZToolCloseHandle(h);
      return kStatusRead;
    }
    done += got;
  }
  ZToolCloseHandle(h);
  return 0;
}

// Answers the cache index of a new entry, or -1 with the status.
int32_t CreateEntry(const char* key, uint32_t keyLen, const Byte* path, uint32_t pathLen, bool mapped,
                    uint32_t* status, uint32_t* osError) {
  // Runs with the load lock held by LoadSetFile. The zeroed block lets FreeEntry work at any
  // stage, and the entry enters the array only once filled and validated.
  auto* e = static_cast<SetFileCacheEntry*>(RuntimeHeapAllocZero(sizeof(SetFileCacheEntry) + keyLen, nullptr));
  if (!e) {
    *status = kStatusMemory;
    return -1;
  }
  e->keyLength = static_cast<uint16_t>(keyLen);
  std::memcpy(e->key, key, keyLen);
  e->key[keyLen] = 0;
  *status = FillEntry(e, path, pathLen, mapped, osError);
  if (!*status) *status = ValidateSetImage(e->image, e->imageSize, &e->memberCount);
  uint32_t index = 0;
  if (!*status) {
    uint32_t count = Count();
    while (index < count && Entries()[index]) ++index;
    // Slots emptied by ReleaseSetImage are reused first; with none free the array grows by one
    // pointer, and used is raised only after the space is there.
    if (index == count) {
      uint32_t need = (count + 1) * sizeof(void*);
      if (ReserveBufferSpace(&g_cache, need, 1) < need) {
        *status = kStatusMemory;
      } else {
        g_cache.used = need;
      }
    }
  }
  if (*status) {
    FreeEntry(e);
    return -1;
  }
  Entries()[index] = e;
  return static_cast<int32_t>(index);
}

// Builds a set whose members point into the image; answers its number or -1
// with the failure flags.
int32_t BuildSetOnImage(uint32_t index, uint32_t* flags) {
  EnterLoadLock();
  // Looked up again because LoadSetFile let go of the lock after finding the index, and the entry
  // may have been released since.
  SetFileCacheEntry* e = index < Count() ? Entries()[index] : nullptr;
  if (!e) {
    LeaveLoadLock();
    *flags = kStatusMemory;
    return -1;
  }
  if (e->useCount == kMaxImageUses) {
    LeaveLoadLock();
    *flags = kStatusContent;
    return -1;
  }
  // Counted before anything is allocated, so the failure path can undo it with one
  // ReleaseSetImage, which also drops the entry if this was its only use.
  e->useCount = static_cast<uint16_t>(e->useCount + 1);
  uint32_t slots = e->memberCount;
  // An empty set still gets room for one slot, while usedBytes below counts just the real ones.
  uint32_t size = kSetFixedSize + 4 * (slots ? slots : 1);
  uint32_t real = 0;
  auto* s = static_cast<Set*>(RuntimeHeapAllocZero(size, &real));
  bool failed = !s;
  uint32_t pos = 0;
  for (uint32_t i = 0; !failed && i < slots; ++i) {
    // No bounds checks are needed: ValidateSetImage has walked the same records, and a digest can
    // only follow the last member.
    uint32_t len = ReadLength(e->image + pos);
    uint8_t k = e->image[pos + 4];
    Byte* data = e->image + pos + kRecordHeaderSize;
    pos += kRecordHeaderSize + len;
    // The slot stays null but keeps its place, so later members keep their numbers: with an empty
    // second record, the third still lands in slots[2].
    if (k == kEmptySlot) continue;
    if (!IsRecordKind(k)) {
      failed = true;
      break;
    }
    if (k == kAtomicKind) {
      auto* a = static_cast<AtomicMember*>(RuntimeHeapAllocZero(kAtomicMemberSize, nullptr));
      if (!a) {
        failed = true;
        break;
      }
      a->kind = 'a';
      // Shared means the data belongs to the image and must not be freed or written through this
      // member.
      a->flags = kMemberShared;
      a->length = a->capacity = len;
      a->data = data;
      s->slots[i] = reinterpret_cast<SetMember*>(a);
      continue;
    }
    uint8_t letter = (k == kRecordKind || k == kRecordKindAlt) ? 'L' : k;
    auto* m = static_cast<SetMember*>(
        RuntimeHeapAllocZero(letter == 'X' ? kProxyMemberSize : kFullMemberSize, nullptr));
    if (!m) {
      failed = true;
      break;
    }
    m->kind = letter;
    m->flags = static_cast<uint8_t>(kMemberShared | (IsAtomicValue(data, len) ? kMemberAtomic : 0));
    m->length = m->capacity = len;
    m->data = m->position = data;
    s->slots[i] = m;
  }
  if (failed) {
    if (s) {
      // Only the member blocks are freed, as their data lies in the image.
      for (uint32_t i = 0; i < slots; ++i)
        if (s->slots[i]) RuntimeHeapFree(s->slots[i]);
      RuntimeHeapFree(s);
    }
    LeaveLoadLock();
    // Called after leaving because ReleaseSetImage takes the load lock itself.
    ReleaseSetImage(index);
    *flags = kStatusContent;
    return -1;
  }
  s->kind = 'C';
  s->flags = kSetImageBacked;
  // This index is how the set's use is later given back.
  s->imageIndex = index;
  s->slotCount = slots;
  s->allocatedBytes = real;
  s->usedBytes = kSetFixedSize + 4 * slots;
  LeaveLoadLock();
  return static_cast<int32_t>(RegisterSet(s));
}

}  // namespace

// ---- LoadLock ----

void EnterLoadLock() {
  if (!g_loadLockReady) {
    InitializeLock(&g_loadLock);
    g_loadLockReady = true;
  }
  EnterLock(&g_loadLock);
  g_loadLockOwner = GetCurrentThreadId();
}

void LeaveLoadLock() {
  // Cleared before the lock is let go; afterwards the next holder may already have stored its id,
  // which this would wipe out.
  g_loadLockOwner = 0;
  LeaveLock(&g_loadLock);
}

// Replaces the lock without asking whether it is held, so no thread may be inside it at that
// moment.
void RecreateLoadLock() {
  if (g_loadLockReady) DeleteLock(&g_loadLock);
  InitializeLock(&g_loadLock);
  g_loadLockOwner = 0;
  g_loadLockReady = true;
}

// Does nothing unless the calling thread holds the lock, so it can be called without knowing
// whether a load was cut short.
void LeaveLoadLockIfOwner() {
  if (g_loadLockReady && g_loadLockOwner == GetCurrentThreadId()) LeaveLoadLock();
}

// ---- Image cache ----

int32_t LoadSetFile(const Byte* value, uint32_t length) {
  const Byte *path, *name;
  uint32_t pathLen, nameLen;
  if (!SplitPathValue(value, length, &path, &pathLen, &name, &nameLen) || pathLen > kSetPathBytes ||
      nameLen > kSetPathBytes) {
    AddIoFailure(kStatusOpen, 0);
    return -1;
  }
  EnsureRuntimeHeap();
  // {path} maps the file, {path|name} reads it into memory. The name goes only into the key, so
  // one file under two names gets two images.
  bool mapped = name == nullptr;
  char key[2 * kSetPathBytes + 2];
  uint32_t keyLen = 0;
  if (mapped) {
    // A mapped key is the path byte for byte; another spelling of the same path makes another
    // entry.
    std::memcpy(key, path, pathLen);
    keyLen = pathLen;
  } else {
    const uint8_t* lower = CharTables.lowerCase;
    // Named keys ignore case where a lower-case table is present, and treat both slashes alike:
    // C:\A with name N becomes c:/a_n.
    auto put = [&](Byte c) { key[keyLen++] = static_cast<char>(c == '\\' ? '/' : (lower ? lower[c] : c)); };
    for (uint32_t i = 0; i < pathLen; ++i) put(path[i]);
    key[keyLen++] = '_';
    for (uint32_t i = 0; i < nameLen; ++i) put(name[i]);
  }
  EnterLoadLock();
  int32_t index = -1;
  for (uint32_t i = 0; i < Count(); ++i) {
    SetFileCacheEntry* e = Entries()[i];
    if (e && e->keyLength == keyLen && std::memcmp(e->key, key, keyLen) == 0) {
      index = static_cast<int32_t>(i);
      break;
    }
  }
  if (index < 0) {
    uint32_t status = 0, osError = 0;
    index = CreateEntry(key, keyLen, path, pathLen, mapped, &status, &osError);
    if (index < 0) {
      LeaveLoadLock();
      AddIoFailure(status, osError);
      return -1;
    }
  }
  LeaveLoadLock();
  uint32_t flags = 0;
  int32_t set = BuildSetOnImage(static_cast<uint32_t>(index), &flags);
  if (set < 0) AddIoFailure(flags, 0);
  return set;
}

// Gives the member its own copy of the bytes so they can be changed. An unshared member returns at
// once, and the set keeps its use of the image either way.
void UnshareMemberData(SetMember* m) {
  if (!(m->flags & kMemberShared)) return;
  // Atomic members have a layout of their own, so the kind is tested before any SetMember field
  // such as position is touched.
  if (m->kind == 'a') {
    auto* a = reinterpret_cast<AtomicMember*>(m);
    uint32_t real = 0;
    auto* copy = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(a->length ? a->length : 1, &real));
    std::memcpy(copy, a->data, a->length);
    a->data = copy;
    a->capacity = real;
    a->flags &= static_cast<uint8_t>(~kMemberShared);
    return;
  }
  uint32_t real = 0;
  auto* copy = static_cast<Byte*>(RuntimeHeapAllocOrReclaim(m->length ? m->length : 1, &real));
  std::memcpy(copy, m->data, m->length);
  // The position moves along with the data: 12 bytes into the image becomes 12 bytes into the
  // copy, and null becomes the start.
  uint32_t offset = m->position ? static_cast<uint32_t>(m->position - m->data) : 0;
  m->data = copy;
  m->position = copy + offset;
  m->capacity = real;
  m->currentElementExtent = 0;
  m->flags &= static_cast<uint8_t>(~kMemberShared);
}

void ReleaseSetImage(uint32_t index) {
  EnterLoadLock();
  SetFileCacheEntry* e = index < Count() ? Entries()[index] : nullptr;
  if (e) {
    if (e->useCount > 0) e->useCount = static_cast<uint16_t>(e->useCount - 1);
    if (e->useCount == 0) {
      // The emptied slot stays in the array, so the indexes held by other sets remain valid.
      Entries()[index] = nullptr;
      FreeEntry(e);
    }
  }
  LeaveLoadLock();
}

void ReleaseAllSetImages() {
  uint32_t count = SetRegistryCount();
  for (uint32_t n = 2; n < count; ++n) {
    Set* s = FindSet(n);
    // FindSet can answer the non-null marker kSetOutOfRange, which must not be dereferenced.
    if (s && s != kSetOutOfRange && (s->flags & kSetImageBacked)) {
      ReleaseSetImage(s->imageIndex);
      // Without the flag, a second pass cannot give the same use back twice.
      s->flags &= static_cast<uint8_t>(~kSetImageBacked);
    }
  }
}

// Frees entries whatever their use count, so members still pointing into an image must not be read
// afterwards. Count() is 0 from then on.
void ReleaseCachedImages() {
  EnterLoadLock();
  for (uint32_t i = 0; i < Count(); ++i) {
    if (Entries()[i]) FreeEntry(Entries()[i]);
    Entries()[i] = nullptr;
  }
  ReserveBufferSpace(&g_cache, 0, 1);
  g_cache = {nullptr, 0, 0};
  LeaveLoadLock();
}

// Also false for an entry made from an empty file, which has no image.
bool SetImageRange(uint32_t index, const Byte** start, uint32_t* size) {
  SetFileCacheEntry* e = index < Count() ? Entries()[index] : nullptr;
  if (!e || !e->image) return false;
  *start = e->image;
  *size = e->imageSize;
  return true;
}

uint32_t SetImageUseCount(uint32_t index) {
  SetFileCacheEntry* e = index < Count() ? Entries()[index] : nullptr;
  return e ? e->useCount : 0;
}

// Counts live entries, not slots: three slots with one released answer 2.
uint32_t SetFileCacheEntries() {
  uint32_t n = 0;
  for (uint32_t i = 0; i < Count(); ++i)
    if (Entries()[i]) ++n;
  return n;
}

}  // namespace vorka
