// The ZTool calls: platform file calls that turn into block-cipher transfers
// on registered (encrypted) files.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "foldkeep/ztool.h"
#include "internal.h"

using namespace foldkeep;

namespace {

// Every public call holds the copy's gate shared; see CopyState::gate.
class Gate {
 public:
  Gate() { AcquireSRWLockShared(&Copy().gate); }
  ~Gate() { ReleaseSRWLockShared(&Copy().gate); }
};

// Not every SDK header names it.
constexpr DWORD kPolicyDenies = 6022;  // ERROR_ENCRYPTION_POLICY_DENIES_OPERATION

bool Active() {
  CopyState& c = Copy();
  return c.running && !c.disabled;
}

// ---- prefix ------------------------------------------------------------------

constexpr char kPrefix[] = "KxEF\\";

bool PrefixChar(unsigned ch, int i) {
  if (i == 4) return ch == '\\' || ch == '/';
  unsigned want = static_cast<unsigned char>(kPrefix[i]);
  unsigned lower = want | 0x20;
  return ch == want || ch == lower || ch == (want & ~0x20u);
}

const char* StripA(const char* name, bool* prefixed) {
  *prefixed = false;
  if (!name) return name;
  for (int i = 0; i < 5; ++i)
    if (!PrefixChar(static_cast<unsigned char>(name[i]), i)) return name;
  *prefixed = true;
  return name + 5;
}

// Wide names: a leading "\\?\"-style marker may stand before the prefix.
// Answers nullptr when the long form does not fit (see storage).
const wchar_t* StripW(const wchar_t* name, bool* prefixed, std::wstring* storage) {
  *prefixed = false;
  if (!name) return name;
  int from = 0;
  if (name[0] == L'\\' && name[1] && name[2] && name[3] && (name[4] == L'K' || name[4] == L'k'))
    from = 4;
  for (int i = 0; i < 5; ++i) {
    unsigned ch = name[from + i];
    if ((ch & 0xFF00u) || !PrefixChar(ch & 0xFF, i)) return name;
  }
  *prefixed = true;
  if (!from) return name + 5;
  storage->assign(L"\\\\?\\");
  storage->append(name + from + 5);
  return storage->c_str();
}

// A path argument of either width.
struct Path {
  const char* a = nullptr;
  const wchar_t* w = nullptr;

  DWORD Attributes() const { return a ? GetFileAttributesA(a) : GetFileAttributesW(w); }
  bool Normalise(Normalised* n) const { return a ? NormaliseA(a, n) : NormaliseW(w, n); }
  int Lookup() const {
    if (!Active()) return -1;
    Normalised n;
    return Normalise(&n) ? LookupSlot(n) : -1;
  }
  BOOL Delete() const { return a ? DeleteFileA(a) : DeleteFileW(w); }
  HANDLE Create(DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sec, DWORD disp, DWORD flags,
                HANDLE tmpl) const {
    return a ? CreateFileA(a, access, share, sec, disp, flags, tmpl)
             : CreateFileW(w, access, share, sec, disp, flags, tmpl);
  }
};

uint8_t AccessBits(DWORD access) { return uint8_t(access >> 28); }

int BlockShift(uint32_t bs) {
  switch (bs) {
    case 256: return 8;
    case 512: return 9;
    case 1024: return 10;
    case 4096: return 12;
    default: return -1;
  }
}

void DecryptBlocks(const DataMap* dm, uint8_t* buf, uint32_t length, uint32_t firstBlock) {
  AESInverseCipherKxEFBlockBufferToBuffer(dm->decSchedule, buf, length, buf, length,
                                          firstBlock * (dm->blockSize / 16u));
}

void EncryptBlocks(const DataMap* dm, uint8_t* buf, uint32_t length, uint32_t firstBlock) {
  AESCipherKxEFBlockBufferToBuffer(dm->encSchedule, buf, length, buf, length,
                                   firstBlock * (dm->blockSize / 16u));
}

// Positioned platform transfers; they work for handles opened with and
// without FILE_FLAG_OVERLAPPED. End of file reads as 0 bytes.
bool ReadAt(HANDLE h, uint64_t offset, void* buf, DWORD bytes, DWORD* got) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  *got = 0;
  if (ReadFile(h, buf, bytes, got, &ov)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_IO_PENDING) {
    if (GetOverlappedResult(h, &ov, got, TRUE)) return true;
    err = GetLastError();
  }
  if (err == ERROR_HANDLE_EOF) {
    *got = 0;
    return true;
  }
  SetLastError(err);
  return false;
}

bool WriteAt(HANDLE h, uint64_t offset, const void* buf, DWORD bytes, DWORD* put) {
  OVERLAPPED ov{};
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  *put = 0;
  if (WriteFile(h, buf, bytes, put, &ov)) return true;
  if (GetLastError() == ERROR_IO_PENDING) return GetOverlappedResult(h, &ov, put, TRUE) != FALSE;
  return false;
}

// A transfer buffer: the staging buffer under its mutex when it is big
// enough, else an allocation of its own.
class Staging {
 public:
  Staging(uint8_t* staging, HANDLE mutex, uint32_t bytes) {
    if (staging && mutex && bytes < kStagingSize && Wait(mutex)) {
      buf_ = staging;
      mutex_ = mutex;
    } else {
      buf_ = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1));
      own_ = true;
    }
  }
  ~Staging() {
    if (own_ && buf_) HeapFree(GetProcessHeap(), 0, buf_);
    if (mutex_) ReleaseMutex(mutex_);
  }
  uint8_t* get() const { return buf_; }
 private:
  uint8_t* buf_ = nullptr;
  HANDLE mutex_ = nullptr;
  bool own_ = false;
};

// ---- block transfers ----------------------------------------------------------

// Reads count plain bytes at pos (already clipped to the logical size).
bool ReadPlain(HANDLE h, DataMap* dm, uint32_t pos, uint32_t count, uint8_t* out) {
  int sh = BlockShift(dm->blockSize);
  if (sh < 0) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return false;
  }
  uint32_t bs = dm->blockSize;
  uint32_t b = pos >> sh, r = pos & (bs - 1);
  uint64_t e = uint64_t(pos) + count;
  uint32_t be = uint32_t(e >> sh), re = uint32_t(e & (bs - 1));
  uint32_t blocks = be == b ? 1 : re == 0 ? be - b : be - b + 1;
  uint32_t bytes = blocks * bs;
  CopyState& c = Copy();
  Staging st(c.readBuffer, c.readMutex, bytes);
  uint8_t* buf = st.get();
  if (!buf) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  DWORD got = 0;
  if (!ReadAt(h, uint64_t(b) << sh, buf, bytes, &got)) return false;
  DWORD err = GetLastError();
  DecryptBlocks(dm, buf, bytes, b);
  // Past the physical end the file holds nothing; the plain content is zero.
  if (got < bytes) std::memset(buf + got, 0, bytes - got);
  std::memcpy(out, buf + r, count);
  SecureZeroMemory(buf, bytes);
  SetLastError(err);
  return true;
}

uint64_t SizeHeld(const DataMap* dm) { return (uint64_t(dm->sizeHigh) << 32) | dm->sizeLow; }

// Writes count bytes at pos, zero-filling any gap past the logical end. The
// caller holds the slot's data-map lock.
bool WritePlainHeld(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, const uint8_t* data,
                    uint32_t count) {
  int sh = BlockShift(dm->blockSize);
  if (sh < 0) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return false;
  }
  if (pos + count > 0xFFFFFFFFull) {
    // The block arithmetic is 32-bit; going on would wrap onto the start.
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  uint32_t bs = dm->blockSize;
  uint64_t size = SizeHeld(dm);
  // A long gap is filled in steps so that no transfer needs a huge buffer.
  constexpr uint64_t kStep = 1u << 20;
  while (pos > size && pos - size > kStep) {
    if (!WritePlainHeld(h, dm, slot, size + kStep, nullptr, 0)) return false;
    size = SizeHeld(dm);
  }
  uint32_t gap = 0, start = uint32_t(pos);
  if (pos > size) {
    gap = uint32_t(pos - size);
    start = uint32_t(size);
  }
  uint32_t b = start >> sh, r = start & (bs - 1);
  uint32_t e = start + gap + count;
  uint32_t be = e >> sh, re = e & (bs - 1);
  uint32_t blocks = (count == 0 && gap == 0) ? 0 : be == b ? 1 : re == 0 ? be - b : be - b + 1;
  if (blocks == 0) return true;
  uint32_t bytes = blocks * bs;
  CopyState& c = Copy();
  Staging st(c.writeBuffer, c.writeMutex, bytes);
  uint8_t* buf = st.get();
  if (!buf) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  // Everything not read back from the file is zero: never bytes of an
  // earlier transfer through the staging buffer.
  std::memset(buf, 0, bytes);
  uint64_t base = uint64_t(b) << sh;
  if (size > base) {
    bool head = r > 0 || (be == b && size > e);
    bool tail = be != b && re != 0 && size > e;
    DWORD got = 0;
    if (head && ReadAt(h, base, buf, bs, &got)) {
      DecryptBlocks(dm, buf, bs, b);
      if (got < bs) std::memset(buf + got, 0, bs - got);
    }
    if (tail) {
      uint8_t* last = buf + (be - b) * bs;
      if (ReadAt(h, uint64_t(be) << sh, last, bs, &got)) {
        DecryptBlocks(dm, last, bs, be);
        if (got < bs) std::memset(last + got, 0, bs - got);
      } else {
        std::memset(last, 0, bs);
      }
    }
    uint64_t keep = size - base;
    if (keep < bytes) std::memset(buf + keep, 0, bytes - uint32_t(keep));
  }
  if (count) std::memcpy(buf + r + gap, data, count);
  EncryptBlocks(dm, buf, bytes, b);
  DWORD put = 0;
  bool ok = WriteAt(h, base, buf, bytes, &put);
  DWORD err = GetLastError();
  if (ok && SizeHeld(dm) < e) {
    dm->sizeLow = e;
    dm->sizeHigh = 0;
  }
  SetLastError(err);
  return ok;
}

// The size, the blocks read back and the blocks written belong together: a
// writer in another process that changed the same block, or moved the
// logical end, between this write's read and its write would lose its bytes
// (a gap zero-filled here may be its record).
bool WritePlain(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, const uint8_t* data,
                uint32_t count) {
  DataMapLock lock(slot);
  return WritePlainHeld(h, dm, slot, pos, data, count);
}

void CompleteOverlapped(LPOVERLAPPED ov, DWORD count) {
  if (!ov) return;
  ov->Internal = 0;
  ov->InternalHigh = count;
  if (ov->hEvent) SetEvent(ov->hEvent);
}

// ---- create, delete -------------------------------------------------------------

// The record goes first, so that the index entry can tell a slot that is no
// longer registered; a handle of this process that still reads the file
// keeps the entry until it closes.
void RemoveRegistration(uint32_t slot) {
  FKPRemoveFileTableEntry(slot);
  ReleaseIndexEntryUnlessOpen(slot);
  FKPAddLocalFileEvent(slot, FILEREMDELETEMSG);
}

BOOL DeleteCore(const Path& p) {
  int slot = p.Lookup();
  BOOL ok = p.Delete();
  if (ok && slot >= 0) {
    DWORD err = GetLastError();
    RemoveRegistration(uint32_t(slot));
    SetLastError(err);
  }
  return ok;
}

HANDLE CreateCore(const Path& p, bool prefixed, DWORD access, DWORD share,
                  LPSECURITY_ATTRIBUTES sec, DWORD disp, DWORD flags, HANDLE tmpl) {
  int slot = p.Lookup();
  DWORD callerAccess = access, callerShare = share;
  if (prefixed || slot >= 0) {
    access |= GENERIC_READ;
    if (share && disp != OPEN_EXISTING && disp != TRUNCATE_EXISTING) share |= FILE_SHARE_DELETE;
  }
  bool existed = (disp == OPEN_EXISTING || disp == OPEN_ALWAYS || disp == TRUNCATE_EXISTING) &&
                 p.Attributes() != INVALID_FILE_ATTRIBUTES;
  if (disp == CREATE_ALWAYS) {
    share = callerShare;
    bool deleted = false;
    DWORD deleteErr = 0;
    if (!prefixed && slot >= 0) {
      deleted = true;
      if (p.Delete() || GetLastError() == ERROR_FILE_NOT_FOUND ||
          GetLastError() == ERROR_PATH_NOT_FOUND) {
        deleteErr = GetLastError();
        RemoveRegistration(uint32_t(slot));
        slot = -1;
      } else {
        deleteErr = GetLastError();
      }
    } else if (prefixed && slot < 0 && p.Attributes() != INVALID_FILE_ATTRIBUTES) {
      deleted = true;
      if (!p.Delete()) deleteErr = GetLastError();
    }
    if (deleted && p.Attributes() != INVALID_FILE_ATTRIBUTES) {
      SetLastError(deleteErr ? deleteErr : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (prefixed && slot < 0 && existed) {
    SetLastError(kPolicyDenies);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = p.Create(access, share, sec, disp, flags, tmpl);
  if (h == INVALID_HANDLE_VALUE) return h;
  DWORD createErr = GetLastError();
  if (slot < 0 && disp == CREATE_NEW) slot = p.Lookup();

  if (slot >= 0) {
    FileRecord* rec = RecordAt(uint32_t(slot));
    uint16_t length = rec ? rec->pathLength : 0;
    uint8_t checksum = rec ? rec->checksum : 0;
    bool fresh = disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING;
    if (!IndexHasMapping(uint32_t(slot))) {
      HANDLE m = nullptr;
      DataMap* v = fresh ? FKPCreateFileDataMapping(uint32_t(slot), &m)
                         : FKPOpenFileDataMapping(uint32_t(slot), &m);
      if (!v) {
        // Without its data map the content cannot be read; the handle would
        // only fail later.
        CloseHandle(h);
        SetLastError(ERROR_DECRYPTION_FAILED);
        return INVALID_HANDLE_VALUE;
      }
      SetIndexEntry(uint32_t(slot), m, v, length, checksum, kKindFile);
    }
    if (disp == CREATE_NEW || fresh) {
      DataMapRef dm{uint32_t(slot)};
      if (dm.get()) FKPSetDataMapFileSize(dm.get(), uint32_t(slot), 0);
    }
    if (!InsertHandleEntry(h, uint32_t(slot), 0, length, checksum, AccessBits(callerAccess))) {
      CloseHandle(h);
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(createErr);
    return h;
  }
  if (prefixed) {
    auto fail = [&](bool viaLibrary) {
      CloseHandle(h);
      if (viaLibrary)
        DeleteCore(p);
      else
        p.Delete();
      SetLastError(ERROR_ENCRYPTION_FAILED);
      return INVALID_HANDLE_VALUE;
    };
    CopyState& c = Copy();
    Normalised n;
    if (!Active() || !p.Normalise(&n) || !Wait(c.tableMutex)) return fail(false);
    int newSlot = InsertRecord(n, kKindFile);
    ReleaseMutex(c.tableMutex);
    if (newSlot < 0) return fail(false);
    HANDLE m = nullptr;
    DataMap* v = FKPCreateFileDataMapping(uint32_t(newSlot), &m);
    if (!v) return fail(true);
    SetIndexEntry(uint32_t(newSlot), m, v, n.length, n.checksum, kKindFile);
    FKPAddLocalFileEvent(uint32_t(newSlot), FILEREMCREATEMSG);
    if (!InsertHandleEntry(h, uint32_t(newSlot), 0, n.length, n.checksum,
                           AccessBits(callerAccess)))
      return fail(true);
    SetLastError(createErr);
    return h;
  }
  return h;
}

HANDLE CreateA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sec, DWORD disp,
               DWORD flags, HANDLE tmpl) {
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  if (Copy().disabled || (!Active() && !prefixed))
    return p.Create(access, share, sec, disp, flags, tmpl);
  if (!Active()) {
    // A copy that is not running has no tables: it must not hand out a
    // plain file where an encrypted one was asked for.
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateCore(p, prefixed, access, share, sec, disp, flags, tmpl);
}

HANDLE CreateW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sec, DWORD disp,
               DWORD flags, HANDLE tmpl) {
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  if (Copy().disabled || (!Active() && !prefixed))
    return p.Create(access, share, sec, disp, flags, tmpl);
  if (!Active()) {
    // A copy that is not running has no tables: it must not hand out a
    // plain file where an encrypted one was asked for.
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateCore(p, prefixed, access, share, sec, disp, flags, tmpl);
}

// ---- read, write, size ------------------------------------------------------------

BOOL ReadCore(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, LPOVERLAPPED ov) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return ReadFile(file, buffer, count, bytesRead, ov);
  if (bytesRead) *bytesRead = 0;
  DataMapRef dm(hi.slot);
  if (!dm.get()) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return FALSE;
  }
  if (!(hi.access & (kAccessRead | kAccessAll))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  uint64_t pos = ov ? (uint64_t(ov->OffsetHigh) << 32) | ov->Offset : hi.position;
  uint64_t size = FKPGetDataMapFileSize(dm.get(), hi.slot);
  if (pos >= size) {
    CompleteOverlapped(ov, 0);
    return TRUE;
  }
  uint32_t n = uint32_t(std::min<uint64_t>(count, size - pos));
  if (!ReadPlain(file, dm.get(), uint32_t(pos), n, static_cast<uint8_t*>(buffer))) return FALSE;
  DWORD err = GetLastError();
  if (!ov) SetHandlePosition(file, pos + n);
  if (bytesRead) *bytesRead = n;
  CompleteOverlapped(ov, n);
  SetLastError(err);
  return TRUE;
}

BOOL WriteCore(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten, LPOVERLAPPED ov) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return WriteFile(file, buffer, count, bytesWritten, ov);
  if (bytesWritten) *bytesWritten = 0;
  DataMapRef dm(hi.slot);
  if (!dm.get()) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return FALSE;
  }
  if (!(hi.access & (kAccessWrite | kAccessAll))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  uint64_t pos = ov ? (uint64_t(ov->OffsetHigh) << 32) | ov->Offset : hi.position;
  if (!WritePlain(file, dm.get(), hi.slot, pos, static_cast<const uint8_t*>(buffer), count))
    return FALSE;
  DWORD err = GetLastError();
  if (!ov) SetHandlePosition(file, pos + count);
  if (bytesWritten) *bytesWritten = count;
  CompleteOverlapped(ov, count);
  SetLastError(err);
  return TRUE;
}

bool LogicalSize(HANDLE file, uint64_t* size) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return false;
  DataMapRef dm(hi.slot);
  if (!dm.get()) return false;
  *size = FKPGetDataMapFileSize(dm.get(), hi.slot);
  return true;
}

BOOL SetEndCore(HANDLE file) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return SetEndOfFile(file);
  DataMapRef dm(hi.slot);
  DataMap* map = dm.get();
  if (!map || BlockShift(map->blockSize) < 0) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return FALSE;
  }
  // Shrinking rewrites the last block: the same read-modify-write as a write.
  DataMapLock lock(hi.slot);
  uint64_t pos = hi.position;
  uint64_t size = FKPGetDataMapFileSize(map, hi.slot);
  LARGE_INTEGER li;
  if (pos == 0) {
    FKPSetDataMapFileSize(map, hi.slot, 0);
    li.QuadPart = 0;
    SetFilePointerEx(file, li, nullptr, FILE_BEGIN);
    return SetEndOfFile(file);
  }
  if (pos > 0xFFFFFFFFull) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return FALSE;
  }
  uint32_t bs = map->blockSize;
  if (pos < size) {
    uint32_t b = uint32_t(pos) / bs, r = uint32_t(pos) % bs;
    li.QuadPart = int64_t(b) * bs;
    if (r == 0) {
      SetFilePointerEx(file, li, nullptr, FILE_BEGIN);
      FKPSetDataMapFileSize(map, hi.slot, li.QuadPart);
      return SetEndOfFile(file);
    }
    auto* head = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, bs));
    if (!head) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    bool ok = ReadPlain(file, map, uint32_t(li.QuadPart), r, head);
    if (ok) {
      SetFilePointerEx(file, li, nullptr, FILE_BEGIN);
      ok = SetEndOfFile(file) != FALSE;
    }
    if (ok) {
      FKPSetDataMapFileSize(map, hi.slot, li.QuadPart);
      ok = WritePlain(file, map, hi.slot, li.QuadPart, head, r);
    }
    SecureZeroMemory(head, bs);
    HeapFree(GetProcessHeap(), 0, head);
    return ok;
  }
  if (pos > size) {
    // The new bytes read as zeros: write them through the cipher as a gap.
    return WritePlain(file, map, hi.slot, pos, nullptr, 0);
  }
  return TRUE;
}

// ---- find ------------------------------------------------------------------------

void FixFindData(const std::wstring& pattern, WIN32_FIND_DATAW* data) {
  if (!data || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  std::wstring full;
  size_t star = pattern.find(L'*');
  if (star != std::wstring::npos) {
    size_t slash = pattern.rfind(L'\\', star);
    if (slash != std::wstring::npos) full = pattern.substr(0, slash + 1);
    full += data->cFileName;
  } else {
    full = pattern;
  }
  Normalised n;
  if (!NormaliseW(full.c_str(), &n)) return;
  int slot = LookupSlot(n);
  if (slot < 0) return;
  DataMapRef dm{uint32_t(slot)};
  if (!dm.get()) return;
  uint64_t size = FKPGetDataMapFileSize(dm.get(), uint32_t(slot));
  data->nFileSizeHigh = DWORD(size >> 32);
  data->nFileSizeLow = DWORD(size);
}

const std::wstring* FindPattern(HANDLE find) {
  for (const SearchNode& s : Copy().searches)
    if (s.find == find) return &s.pattern;
  return nullptr;
}

// ---- copy, move, destroy ------------------------------------------------------------

BOOL CopyCore(const Path& src, const Path& dst, bool dstPrefixed, BOOL failIfExists) {
  int srcSlot = src.Lookup();
  int dstSlot = dst.Lookup();
  if (srcSlot < 0 && !dstPrefixed && dstSlot < 0) return CopyFileW(src.w, dst.w, failIfExists);
  HANDLE in = CreateCore(src, false, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateCore(dst, dstPrefixed, GENERIC_WRITE, 0, nullptr,
                          failIfExists ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (CloseEncryptedHandle(in) < 0) CloseHandle(in);
    SetLastError(err);
    return FALSE;
  }
  CopyState& c = Copy();
  Staging st(c.copyBuffer, c.copyMutex, kStagingSize - 1);
  bool ok = st.get() != nullptr;
  while (ok) {
    DWORD got = 0, put = 0;
    ok = ReadCore(in, st.get(), kStagingSize - 1, &got, nullptr) != FALSE;
    if (!ok || got == 0) break;
    ok = WriteCore(out, st.get(), got, &put, nullptr) != FALSE;
  }
  DWORD err = GetLastError();
  if (CloseEncryptedHandle(in) < 0) CloseHandle(in);
  if (CloseEncryptedHandle(out) < 0) CloseHandle(out);
  if (!ok) {
    DeleteCore(dst);
    SetLastError(err);
    return FALSE;
  }
  return TRUE;
}

// Overwrites the whole of an open file with zeros, in 1 MiB writes from the
// shared zero view (a local buffer without it), then closes it.
void ZeroFillAndClose(HANDLE h) {
  const uint8_t* zeros = Copy().destroyView;
  std::vector<uint8_t> local;
  if (!zeros) {
    local.assign(1u << 20, 0);
    zeros = local.data();
  }
  LARGE_INTEGER size{};
  GetFileSizeEx(h, &size);
  for (uint64_t done = 0; done < uint64_t(size.QuadPart);) {
    DWORD n = DWORD(std::min<uint64_t>(1u << 20, uint64_t(size.QuadPart) - done)), put = 0;
    if (!WriteFile(h, zeros, n, &put, nullptr) || put == 0) break;
    done += put;
  }
  FlushFileBuffers(h);
  CloseHandle(h);
}

}  // namespace

extern "C" {

HANDLE ZToolCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile) {
  Gate g;
  return CreateA(name, access, share, security, disposition, flags, templateFile);
}

HANDLE ZToolCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                        DWORD disposition, DWORD flags, HANDLE templateFile) {
  Gate g;
  return CreateW(name, access, share, security, disposition, flags, templateFile);
}

// A plain handle (a pipe, a console, a socket) may block for as long as its
// peer likes: it is read and written outside the gate, so that suspending a
// thread never waits for such a transfer.
BOOL ZToolReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead,
                   LPOVERLAPPED overlapped) {
  {
    Gate g;
    if (FindHandle(file, nullptr)) return ReadCore(file, buffer, count, bytesRead, overlapped);
  }
  return ReadFile(file, buffer, count, bytesRead, overlapped);
}

BOOL ZToolWriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten,
                    LPOVERLAPPED overlapped) {
  {
    Gate g;
    if (FindHandle(file, nullptr)) return WriteCore(file, buffer, count, bytesWritten, overlapped);
  }
  return WriteFile(file, buffer, count, bytesWritten, overlapped);
}

DWORD ZToolSetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  Gate g;
  HandleInfo hi;
  if (!FindHandle(file, &hi) || method > FILE_END)
    return SetFilePointer(file, distance, distanceHigh, method);
  LARGE_INTEGER base;
  if (method == FILE_CURRENT || method == FILE_END) {
    uint64_t size = 0;
    if (method == FILE_END && !LogicalSize(file, &size)) {
      SetLastError(ERROR_ENCRYPTION_FAILED);
      return INVALID_SET_FILE_POINTER;
    }
    base.QuadPart = int64_t(method == FILE_END ? size : hi.position);
    SetFilePointerEx(file, base, nullptr, FILE_BEGIN);
    method = FILE_CURRENT;
  }
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file, distance, distanceHigh, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return low;
  uint64_t pos = low;
  if (distanceHigh) pos |= uint64_t(uint32_t(*distanceHigh)) << 32;
  SetHandlePosition(file, pos);
  return low;
}

BOOL ZToolSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                           DWORD method) {
  Gate g;
  HandleInfo hi;
  if (!FindHandle(file, &hi) || method > FILE_END)
    return SetFilePointerEx(file, distance, newPosition, method);
  if (method == FILE_CURRENT || method == FILE_END) {
    uint64_t size = 0;
    if (method == FILE_END && !LogicalSize(file, &size)) {
      SetLastError(ERROR_ENCRYPTION_FAILED);
      return FALSE;
    }
    LARGE_INTEGER base;
    base.QuadPart = int64_t(method == FILE_END ? size : hi.position);
    SetFilePointerEx(file, base, nullptr, FILE_BEGIN);
    method = FILE_CURRENT;
  }
  LARGE_INTEGER result;
  if (!SetFilePointerEx(file, distance, &result, method)) return FALSE;
  SetHandlePosition(file, uint64_t(result.QuadPart));
  if (newPosition) *newPosition = result;
  return TRUE;
}

DWORD ZToolGetFileSize(HANDLE file, LPDWORD sizeHigh) {
  Gate g;
  DWORD low = GetFileSize(file, sizeHigh);
  if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return low;
  uint64_t size;
  if (!LogicalSize(file, &size)) return low;
  if (sizeHigh) *sizeHigh = DWORD(size >> 32);
  SetLastError(NO_ERROR);
  return DWORD(size);
}

BOOL ZToolGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  Gate g;
  if (!GetFileSizeEx(file, size)) return FALSE;
  uint64_t logical;
  if (LogicalSize(file, &logical)) size->QuadPart = int64_t(logical);
  return TRUE;
}

BOOL ZToolSetEndOfFile(HANDLE file) {
  Gate g;
  return SetEndCore(file);
}

BOOL ZToolCloseHandle(HANDLE object) {
  Gate g;
  int r = CloseEncryptedHandle(object);
  if (r < 0) return CloseHandle(object);
  return r;
}

BOOL ZToolDeleteFileA(LPCSTR name) {
  Gate g;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  return Active() ? DeleteCore(p) : DeleteFileA(p.a);
}

BOOL ZToolDeleteFileW(LPCWSTR name) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  return Active() ? DeleteCore(p) : DeleteFileW(p.w);
}

BOOL ZToolCopyFileW(LPCWSTR existing, LPCWSTR newName, BOOL failIfExists) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  std::wstring s1, s2;
  Path src, dst;
  src.w = StripW(existing, &srcPrefixed, &s1);
  dst.w = StripW(newName, &dstPrefixed, &s2);
  if (!Active()) return CopyFileW(src.w, dst.w, failIfExists);
  return CopyCore(src, dst, dstPrefixed, failIfExists);
}

BOOL ZToolMoveFileW(LPCWSTR existing, LPCWSTR newName) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  std::wstring s1, s2;
  Path src, dst;
  src.w = StripW(existing, &srcPrefixed, &s1);
  dst.w = StripW(newName, &dstPrefixed, &s2);
  if (!Active()) return MoveFileW(src.w, dst.w);
  int srcSlot = src.Lookup();
  if (srcSlot < 0 && !dstPrefixed) return MoveFileW(src.w, dst.w);
  if (srcSlot >= 0 && dstPrefixed) {
    // Encrypted to encrypted: the cipher text moves, the record follows.
    if (!MoveFileW(src.w, dst.w)) return FALSE;
    Normalised n;
    if (NormaliseW(dst.w, &n)) RenameRecord(uint32_t(srcSlot), n);
    return TRUE;
  }
  if (dst.Attributes() != INVALID_FILE_ATTRIBUTES) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  if (!CopyCore(src, dst, dstPrefixed, TRUE)) return FALSE;
  return DeleteCore(src);
}

int ZToolDestroyFileA(LPCSTR name) {
  Gate g;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  HANDLE h = CreateFileA(p.a, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  ZeroFillAndClose(h);
  return Active() ? DeleteCore(p) : DeleteFileA(p.a);
}

int ZToolDestroyFileW(LPCWSTR name) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  HANDLE h = CreateFileW(p.w, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  ZeroFillAndClose(h);
  return Active() ? DeleteCore(p) : DeleteFileW(p.w);
}

HANDLE ZToolFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  const wchar_t* pat = StripW(pattern, &prefixed, &storage);
  HANDLE find = FindFirstFileW(pat, data);
  if (find == INVALID_HANDLE_VALUE || !Active()) return find;
  DWORD err = GetLastError();
  CopyState& c = Copy();
  if (Wait(c.searchListMutex)) {
    c.searches.push_back(SearchNode{find, pat});
    ReleaseMutex(c.searchListMutex);
  }
  FixFindData(pat, data);
  SetLastError(err);
  return find;
}

BOOL ZToolFindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  Gate g;
  if (!FindNextFileW(find, data)) return FALSE;
  if (!Active()) return TRUE;
  DWORD err = GetLastError();
  CopyState& c = Copy();
  std::wstring pattern;
  if (Wait(c.searchListMutex)) {
    if (const std::wstring* p = FindPattern(find)) pattern = *p;
    ReleaseMutex(c.searchListMutex);
  }
  if (!pattern.empty()) FixFindData(pattern, data);
  SetLastError(err);
  return TRUE;
}

BOOL ZToolFindClose(HANDLE find) {
  Gate g;
  if (!FindClose(find)) return FALSE;
  CopyState& c = Copy();
  if (Active() && Wait(c.searchListMutex)) {
    auto& s = c.searches;
    s.erase(std::remove_if(s.begin(), s.end(), [find](const SearchNode& n) { return n.find == find; }),
            s.end());
    ReleaseMutex(c.searchListMutex);
  }
  return TRUE;
}

DWORD ZToolGetFileAttributesW(LPCWSTR name) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  return GetFileAttributesW(StripW(name, &prefixed, &storage));
}

BOOL ZToolSetFileAttributesW(LPCWSTR name, DWORD attributes) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  return SetFileAttributesW(StripW(name, &prefixed, &storage), attributes);
}

int ZToolIsKxEFFileW(LPCWSTR name) {
  Gate g;
  if (!name || Copy().disabled) return 0;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  if (prefixed) return 1;
  return p.Lookup() >= 0 ? 1 : 0;
}

int ZToolIsKxEFHandle(HANDLE file) {
  Gate g;
  return FindHandle(file, nullptr) ? 1 : 0;
}

int ZToolGetKxEFPrefix(char* buffer, int size) {
  if (!buffer || size < 6) return 0;
  std::memcpy(buffer, kPrefix, 6);
  return 6;
}

}  // extern "C"
