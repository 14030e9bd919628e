// The ZTool calls: platform file calls that turn into block-cipher transfers
// on registered (encrypted) files.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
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
  // SRW locks are not recursive, so a routine that holds a Gate must not call another that takes
  // one. ZToolDuplicateHandle and ZToolGetOverlappedResult hold none themselves, since the
  // routines they call do.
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

// Letters match in either case, and position 4 takes either slash. For i = 1 the template holds
// 'x' (0x78): 0x78 itself matches, and so does 0x58 ('X') through the cleared 0x20 bit.
bool PrefixChar(unsigned ch, int i) {
  if (i == 4) return ch == '\\' || ch == '/';
  unsigned want = static_cast<unsigned char>(kPrefix[i]);
  unsigned lower = want | 0x20;
  return ch == want || ch == lower || ch == (want & ~0x20u);
}

const char* StripA(const char* name, bool* prefixed) {
  *prefixed = false;
  if (!name) return name;
  // The prefix match proves that four characters are present, so name[4] can be read, if only as
  // the terminator. KxEF\C:\a.txt answers a pointer to C:\a.txt within the caller's own string;
  // nothing is copied.
  if (!FKPHasPrefixNoCase(name, "KxEF") || (name[4] != '\\' && name[4] != '/')) return name;
  *prefixed = true;
  return name + 5;
}

// Wide names: a leading "\\?\"-style marker may stand before the prefix.
// Answers nullptr when the long form does not fit (see storage).
const wchar_t* StripW(const wchar_t* name, bool* prefixed, std::wstring* storage) {
  *prefixed = false;
  if (!name) return name;
  int from = 0;
  // The tests run left to right and stop at the terminator, so a short name is not read past its
  // end. Only the leading backslash is checked exactly; the next three characters must merely
  // exist before a K or k.
  if (name[0] == L'\\' && name[1] && name[2] && name[3] && (name[4] == L'K' || name[4] == L'k'))
    from = 4;
  for (int i = 0; i < 5; ++i) {
    unsigned ch = name[from + i];
    // The high byte must be zero, or a character such as U+014B would pass as K by its low byte
    // 0x4B. The terminator fails the match as well, which ends the loop inside the string.
    if ((ch & 0xFF00u) || !PrefixChar(ch & 0xFF, i)) return name;
  }
  *prefixed = true;
  if (!from) return name + 5;
  // The marker is kept and the prefix dropped: \\?\KxEF\C:\a becomes \\?\C:\a. The answer then
  // points into storage, so the caller must keep that string alive and unchanged for as long as it
  // uses the path.
  storage->assign(L"\\\\?\\");
  storage->append(name + from + 5);
  return storage->c_str();
}

// A path argument of either width.
struct Path {
  // One of the two is set, and a decides the width. Both are borrowed pointers into the caller's
  // name or its storage string. CopyTo and MoveTo pick the destination's member by this path's
  // width, so both paths must have the same width.
  const char* a = nullptr;
  const wchar_t* w = nullptr;

  DWORD Attributes() const { return a ? GetFileAttributesA(a) : GetFileAttributesW(w); }
  bool Normalise(Normalised* n) const { return a ? NormaliseA(a, n) : NormaliseW(w, n); }
  int Lookup() const {
    if (!Active()) return -1;
    Normalised n;
    return Normalise(&n) ? LookupSlot(n) : -1;
  }
  BOOL Delete() const { return a ? Platform().deleteFileA(a) : Platform().deleteFileW(w); }
  bool Exists() const { return Attributes() != INVALID_FILE_ATTRIBUTES; }
  BOOL SetAttributes(DWORD v) const { return a ? SetFileAttributesA(a, v) : SetFileAttributesW(w, v); }
  BOOL CopyTo(const Path& d, BOOL failIfExists) const {
    return a ? CopyFileA(a, d.a, failIfExists) : CopyFileW(w, d.w, failIfExists);
  }
  BOOL MoveTo(const Path& d) const { return a ? MoveFileA(a, d.a) : MoveFileW(w, d.w); }
  HANDLE Create(DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sec, DWORD disp, DWORD flags,
                HANDLE tmpl) const {
    return a ? CreateFileA(a, access, share, sec, disp, flags, tmpl)
             : CreateFileW(w, access, share, sec, disp, flags, tmpl);
  }
};

// Keeps the four generic rights from the top of the access mask: GENERIC_READ (0x80000000) gives
// 8, GENERIC_WRITE (0x40000000) gives 4, and both together 12. The handle table stores this value,
// and ReadCore and WriteCore test it.
uint8_t AccessBits(DWORD access) { return uint8_t(access >> 28); }

// The block size as a power of two, or -1 for a size the block arithmetic does not accept, such as
// 2048. Callers use it for shifts and combine it with masks of blockSize - 1, so a size added here
// must be a power of two, and a multiple of the 16-byte cipher unit.
int BlockShift(uint32_t bs) {
  switch (bs) {
    case 256: return 8;
    case 512: return 9;
    case 1024: return 10;
    case 4096: return 12;
    default: return -1;
  }
}

// Works in place. The last argument is the number of the first 16-byte cipher unit within the
// file: for block 3 of 512 bytes it is 3 * 32 = 96. It must be the same number that EncryptBlocks
// used for this block.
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
// An event is needed on handles opened for overlapped transfers, where other
// requests may complete on the same handle meanwhile.
bool ReadAt(HANDLE h, uint64_t offset, void* buf, DWORD bytes, DWORD* got, HANDLE ev = nullptr) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  // The position travels in two halves: 0x100000200 becomes Offset 0x200 and OffsetHigh 1. Because
  // it is given explicitly, the transfer does not depend on where the platform's file pointer
  // stands.
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  *got = 0;
  if (Platform().readFile(h, buf, bytes, got, &ov)) return true;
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

bool WriteAt(HANDLE h, uint64_t offset, const void* buf, DWORD bytes, DWORD* put,
             HANDLE ev = nullptr) {
  OVERLAPPED ov{};
  ov.hEvent = ev;
  ov.Offset = DWORD(offset);
  ov.OffsetHigh = DWORD(offset >> 32);
  *put = 0;
  if (Platform().writeFile(h, buf, bytes, put, &ov)) return true;
  // Pending on an overlapped handle: the wait happens here, since the caller reuses or frees the
  // buffer soon after this returns.
  if (GetLastError() == ERROR_IO_PENDING) return GetOverlappedResult(h, &ov, put, TRUE) != FALSE;
  return false;
}

// A transfer buffer: the staging buffer under its mutex when it is big
// enough, else an allocation of its own.
class Staging {
 public:
  // The mutex is taken only if the buffer can hold the request; a failed wait also leads to the
  // heap. Zero bytes still allocate one. get() can answer null when the heap fails, so callers
  // test it before use.
  Staging(uint8_t* staging, HANDLE mutex, uint32_t bytes) {
    if (staging && mutex && bytes <= kStagingSize && Wait(mutex)) {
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
  // Turns a byte range into whole blocks. With 512-byte blocks, pos 700 and count 600: b = 1, r =
  // 188, e = 1300, be = 2, re = 276, so blocks 1 and 2 are read, 1024 bytes. If e falls on a block
  // edge (re = 0), block be is not touched and is left out.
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
  // The staging buffer outlives this call, so the plain text is wiped before the destructor of st
  // releases the mutex.
  SecureZeroMemory(buf, bytes);
  SetLastError(err);
  return true;
}

// Reads the two halves directly, without locking. The callers hold the slot's data-map lock, which
// keeps another writer from changing one half between the two reads.
uint64_t SizeHeld(const DataMap* dm) { return (uint64_t(dm->sizeHigh) << 32) | dm->sizeLow; }

// The blocks one write covers: a gap from the logical end to pos is part of
// it, zero-filled.
struct WriteBlocks {
  // first and lastBlock are block numbers, offset and lastRest are byte positions inside those
  // blocks, and end is the logical position after the last byte. When lastRest is 0 the write
  // stops on a block edge, and lastBlock names the block after it, which is not counted in bytes.
  uint32_t first = 0, offset = 0, gap = 0, end = 0, lastBlock = 0, lastRest = 0, count = 0;
  uint32_t bytes = 0;
  uint64_t base = 0;
};

// Steps a long gap forward (so that no transfer needs a huge buffer), then
// plans the write. The caller holds the slot's data-map lock.
bool PlanWrite(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, uint32_t count, WriteBlocks* w,
               HANDLE ev);

// Builds the cipher blocks of a planned write in buf (w->bytes long):
// existing content read back and kept, the gap zero, the data in place.
void FillWriteBlocks(HANDLE h, const DataMap* dm, const WriteBlocks& w, const uint8_t* data,
                     uint8_t* buf, HANDLE ev) {
  uint32_t bs = dm->blockSize;
  uint64_t size = SizeHeld(dm);
  // Everything not read back from the file is zero: never bytes of an
  // earlier transfer through the staging buffer.
  std::memset(buf, 0, w.bytes);
  // If the logical size does not reach past the first block's start, there is no content to keep
  // and nothing is read.
  if (size > w.base) {
    uint32_t b = w.first, be = w.lastBlock, e = w.end;
    // Only the edge blocks can hold bytes that must survive; the blocks between are overwritten
    // whole. The first block is read when the write starts inside it, or ends inside it with
    // content behind. With 512-byte blocks and size 2000, 100 bytes at 1024 end at 1124, so block
    // 2 is read for its bytes from 1124 on.
    bool head = w.offset > 0 || (be == b && size > e);
    // The same for the last block: 600 bytes at 1024 with size 2000 end at 1624, inside block 3,
    // whose bytes from 1624 on must be read back.
    bool tail = be != b && w.lastRest != 0 && size > e;
    DWORD got = 0;
    if (head && ReadAt(h, w.base, buf, bs, &got, ev)) {
      DecryptBlocks(dm, buf, bs, b);
      if (got < bs) std::memset(buf + got, 0, bs - got);
    }
    if (tail) {
      uint8_t* last = buf + (be - b) * bs;
      if (ReadAt(h, uint64_t(be) * bs, last, bs, &got, ev)) {
        DecryptBlocks(dm, last, bs, be);
        if (got < bs) std::memset(last + got, 0, bs - got);
      } else {
        std::memset(last, 0, bs);
      }
    }
    // Whatever the blocks held behind the logical end is cleared, so old bytes there do not become
    // content when the file grows. With size 700, base 512 and 1024 bytes to write, keep is 188
    // and the other 836 are zeroed.
    uint64_t keep = size - w.base;
    if (keep < w.bytes) std::memset(buf + keep, 0, w.bytes - uint32_t(keep));
  }
  // The data goes behind the gap, whose bytes are already zero. This must come after the
  // read-back, which would otherwise overwrite it, and before the encryption, which works in place
  // on the whole buffer.
  if (w.count) std::memcpy(buf + w.offset + w.gap, data, w.count);
  EncryptBlocks(dm, buf, w.bytes, w.first);
}

// Writes count bytes at pos, zero-filling any gap past the logical end. The
// caller holds the slot's data-map lock.
bool WritePlainHeld(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, const uint8_t* data,
                    uint32_t count, HANDLE ev = nullptr) {
  WriteBlocks w;
  if (!PlanWrite(h, dm, slot, pos, count, &w, ev)) return false;
  if (w.bytes == 0) return true;
  CopyState& c = Copy();
  Staging st(c.writeBuffer, c.writeMutex, w.bytes);
  uint8_t* buf = st.get();
  if (!buf) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  FillWriteBlocks(h, dm, w, data, buf, ev);
  DWORD put = 0;
  bool ok = WriteAt(h, w.base, buf, w.bytes, &put, ev);
  DWORD err = GetLastError();
  // The size only grows here, and only after the write succeeded. The high half can be set to 0
  // because PlanWrite refuses an end beyond 32 bits.
  if (ok && SizeHeld(dm) < w.end) {
    dm->sizeLow = w.end;
    dm->sizeHigh = 0;
  }
  SetLastError(err);
  return ok;
}

bool PlanWrite(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, uint32_t count, WriteBlocks* w,
               HANDLE ev) {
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
  constexpr uint64_t kStep = 1u << 20;
  // Each pass writes a gap of exactly 1 MiB through WritePlainHeld, which calls back here; there
  // the distance is no longer above kStep, so the nesting stops after one level. From size 0 to
  // pos 3.5 MiB it makes three steps and leaves 0.5 MiB for the write itself. If a later step
  // fails, the earlier growth stays.
  while (pos > size && pos - size > kStep) {
    if (!WritePlainHeld(h, dm, slot, size + kStep, nullptr, 0, ev)) return false;
    size = SizeHeld(dm);
  }
  uint32_t gap = 0, start = uint32_t(pos);
  if (pos > size) {
    gap = uint32_t(pos - size);
    start = uint32_t(size);
  }
  // With a gap the write starts at the old end. Size 700, pos 900, count 50 and 512-byte blocks:
  // gap = 200, start = 700, b = 1, r = 188, e = 950, be = 1, so one block is written and the data
  // lands at byte 388 within it.
  uint32_t b = start >> sh, r = start & (bs - 1);
  uint32_t e = start + gap + count;
  uint32_t be = e >> sh, re = e & (bs - 1);
  uint32_t blocks = (count == 0 && gap == 0) ? 0 : be == b ? 1 : re == 0 ? be - b : be - b + 1;
  w->first = b;
  w->offset = r;
  w->gap = gap;
  w->end = e;
  w->lastBlock = be;
  w->lastRest = re;
  w->count = count;
  w->bytes = blocks * bs;
  w->base = uint64_t(b) << sh;
  return true;
}

// The size, the blocks read back and the blocks written belong together: a
// writer in another process that changed the same block, or moved the
// logical end, between this write's read and its write would lose its bytes
// (a gap zero-filled here may be its record).
bool WritePlain(HANDLE h, DataMap* dm, uint32_t slot, uint64_t pos, const uint8_t* data,
                uint32_t count) {
  // Covers the whole read, change and write. SetEndCore calls in here while it already holds the
  // same slot's lock, so the lock must allow a second taking by its owner.
  DataMapLock lock(slot);
  return WritePlainHeld(h, dm, slot, pos, data, count);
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
  // The slot is looked up before the delete, while the file is still there, but given up only if
  // the delete succeeds; a file that stays needs its record to be readable.
  int slot = p.Lookup();
  BOOL ok = p.Delete();
  if (ok && slot >= 0) {
    DWORD err = GetLastError();
    RemoveRegistration(uint32_t(slot));
    SetLastError(err);
  }
  return ok;
}

// A registered name (slot >= 0) is opened as encrypted with or without the prefix, except that
// CREATE_ALWAYS without it makes a plain file. A prefixed name without a record creates a new file
// and registers it. With neither, the platform's handle is returned as it is and does not enter
// the handle table, so later calls treat it as plain.
HANDLE CreateCore(const Path& p, bool prefixed, DWORD access, DWORD share,
                  LPSECURITY_ATTRIBUTES sec, DWORD disp, DWORD flags, HANDLE tmpl) {
  int slot = p.Lookup();
  DWORD callerAccess = access, callerShare = share;
  if (prefixed || slot >= 0) {
    // Reading is added because a write has to read back the blocks it covers in part. The caller's
    // own access is what goes into the handle table, so ReadCore still refuses reads that were not
    // asked for.
    access |= GENERIC_READ;
    if (share && disp != OPEN_EXISTING && disp != TRUNCATE_EXISTING) share |= FILE_SHARE_DELETE;
  }
  bool existed = (disp == OPEN_EXISTING || disp == OPEN_ALWAYS || disp == TRUNCATE_EXISTING) &&
                 p.Attributes() != INVALID_FILE_ATTRIBUTES;
  if (disp == CREATE_ALWAYS) {
    // CREATE_ALWAYS replaces what is there, across the plain/encrypted line. Without the prefix, a
    // registered file is deleted with its record so the new one is plain; with the prefix, an
    // unregistered file is deleted first. A registered file opened with the prefix keeps its slot.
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
    // A delete that succeeded can still leave the name in place while another handle keeps the
    // file open. The open is refused then, with the delete's own error if there was one.
    if (deleted && p.Attributes() != INVALID_FILE_ATTRIBUTES) {
      SetLastError(deleteErr ? deleteErr : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  // An existing plain file cannot be opened under the prefix, as its bytes would be taken for
  // cipher text. CREATE_NEW is not caught here: the platform itself refuses an existing file.
  if (prefixed && slot < 0 && existed) {
    SetLastError(kPolicyDenies);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = p.Create(access, share, sec, disp, flags, tmpl);
  if (h == INVALID_HANDLE_VALUE) return h;
  DWORD createErr = GetLastError();
  // The first look-up ran before the file existed. It is repeated with the file on disk, so that a
  // record found only now is reused instead of being doubled.
  if (slot < 0 && disp == CREATE_NEW) slot = p.Lookup();

  if (slot >= 0) {
    FileRecord* rec = RecordAt(uint32_t(slot));
    uint16_t length = rec ? rec->pathLength : 0;
    uint8_t checksum = rec ? rec->checksum : 0;
    bool fresh = disp == CREATE_ALWAYS || disp == TRUNCATE_EXISTING;
    // The index shares one mapping per slot within the process. A file that starts empty gets a
    // new data map; otherwise the existing one is opened, because its key schedule is needed to
    // decrypt the blocks on disk.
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
    // A handle missing from the table would count as plain and show cipher text, so the open fails
    // if it cannot be entered.
    if (!InsertHandleEntry(h, uint32_t(slot), 0, length, checksum, AccessBits(callerAccess))) {
      CloseHandle(h);
      SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return INVALID_HANDLE_VALUE;
    }
    SetLastError(createErr);
    return h;
  }
  if (prefixed) {
    // Undoes a half-made encrypted file. Existing unregistered files were refused or deleted
    // above, so what is removed here was created by this call. Once the record exists, viaLibrary
    // sends the delete through DeleteCore, which removes the registration with it.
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
    // The table mutex covers only the insertion. The order after it matters: record, data map,
    // index entry, then the handle, since ReadCore and WriteCore go from handle to slot to data
    // map.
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

// Decides between platform and library. Disabled: the platform gets the name without its prefix.
// Not running: plain names go to the platform and prefixed ones fail. Running: CreateCore decides.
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

// ---- overlapped requests ---------------------------------------------------------

constexpr DWORD kStatusPending = 0x103;     // STATUS_PENDING
constexpr DWORD kStatusEndOfFile = 0xC0000011;
constexpr DWORD kStatusCancelled = 0xC0000120;

// Finishes a read: whole blocks are decrypted in the node's buffer and the part asked for goes to
// the caller. The caller's buffer must therefore stay valid until the result has been collected.
void DecryptTransfer(const DataMap* dm, AsyncNode* n, DWORD got) {
  if (got < n->transferSize) std::memset(n->transfer + got, 0, n->transferSize - got);
  DecryptBlocks(dm, n->transfer, n->transferSize, n->firstBlock);
  std::memcpy(n->callerBuffer, n->transfer + n->blockOffset, n->callerCount);
}

// The caller's event is reset here and set by the manager thread once the
// platform has completed the transfer of the node's OVERLAPPED.
BOOL ReadOverlapped(HANDLE file, uint32_t slot, DataMap* dm, LPVOID buffer, DWORD count,
                    LPDWORD bytesRead, LPOVERLAPPED ov) {
  int sh = BlockShift(dm->blockSize);
  if (sh < 0) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return FALSE;
  }
  uint64_t pos = (uint64_t(ov->OffsetHigh) << 32) | ov->Offset;
  uint64_t size = FKPGetDataMapFileSize(dm, slot);
  // The platform cannot make this test, as the file on disk is padded to whole blocks and would
  // deliver bytes behind the logical end.
  if (pos >= size) {
    ov->Internal = kStatusEndOfFile;
    ov->InternalHigh = 0;
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  uint32_t n = uint32_t(std::min<uint64_t>(count, size - pos));
  uint32_t bs = dm->blockSize, p32 = uint32_t(pos);
  // Size 1300, offset 1000, count 1000 with 512-byte blocks: n = 300, b = 1, r = 488, be = 2, re =
  // 276, so 1024 bytes are read from position 512 and 300 of them reach the caller.
  uint32_t b = p32 >> sh, r = p32 & (bs - 1);
  uint64_t e = uint64_t(p32) + n;
  uint32_t be = uint32_t(e >> sh), re = uint32_t(e & (bs - 1));
  uint32_t blocks = be == b ? 1 : re == 0 ? be - b : be - b + 1;
  uint32_t bytes = blocks * bs;
  if (!ReserveAsyncSlot()) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  auto* transfer = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes));
  if (!transfer) {
    UnreserveAsyncSlot();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  // Reset before the transfer starts; afterwards it could wipe out the signal of a request that
  // completed quickly.
  if (ov->hEvent) ResetEvent(ov->hEvent);
  AsyncNode* node =
      MakeAsyncNode(file, 1, ov, buffer, n, transfer, bytes, uint64_t(b) << sh, r, 0, b);
  if (!node) {
    HeapFree(GetProcessHeap(), 0, transfer);
    return FALSE;
  }
  DWORD got = 0;
  if (Platform().readFile(file, transfer, bytes, &got, &node->ov)) {
    DecryptTransfer(dm, node, got);
    ov->Internal = 0;
    ov->InternalHigh = n;
    if (bytesRead) *bytesRead = n;
    RemoveAsyncNode(node, true);
    return TRUE;
  }
  DWORD err = GetLastError();
  if (err != ERROR_IO_PENDING) {
    RemoveAsyncNode(node, false);
    SetLastError(err);
    return FALSE;
  }
  // The caller's OVERLAPPED is not the one the platform works on, so the pending state is written
  // into it by hand; HasOverlappedIoCompleted looks at Internal. The node stays in the list for
  // OverlappedResult to finish.
  ov->Internal = kStatusPending;
  ov->InternalHigh = 0;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// The plain write's blocks (gap, existing content kept, encryption) go out
// in one transfer of the node's OVERLAPPED; the existing blocks are read
// back through an OVERLAPPED of their own, as the handle may be opened for
// overlapped transfers.
BOOL WriteOverlapped(HANDLE file, uint32_t slot, DataMap* dm, LPCVOID buffer, DWORD count,
                     LPDWORD bytesWritten, LPOVERLAPPED ov) {
  uint64_t pos = (uint64_t(ov->OffsetHigh) << 32) | ov->Offset;
  if (!ReserveAsyncSlot()) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  // Used for the read-back and gap transfers, so that waiting for them is not confused with other
  // requests on the same handle.
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (!ev) {
    UnreserveAsyncSlot();
    return FALSE;
  }
  // Held until this function returns, so from the plan to the start of the transfer. A write that
  // stays pending raises the logical size later, in OverlappedResult.
  DataMapLock lock(slot);
  WriteBlocks w;
  uint8_t* transfer = nullptr;
  uint64_t newSize = 0;
  bool planned = PlanWrite(file, dm, slot, pos, count, &w, ev);
  if (planned) {
    transfer = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, w.bytes ? w.bytes : 1));
    if (transfer) {
      FillWriteBlocks(file, dm, w, static_cast<const uint8_t*>(buffer), transfer, ev);
      // The size the file will have once this write is through. It travels in the node, because
      // the size is raised only after the transfer has succeeded.
      newSize = std::max<uint64_t>(SizeHeld(dm), w.end);
    } else {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  DWORD err = GetLastError();
  CloseHandle(ev);
  if (!transfer) {
    UnreserveAsyncSlot();
    SetLastError(err);
    return FALSE;
  }
  if (ov->hEvent) ResetEvent(ov->hEvent);
  AsyncNode* node = MakeAsyncNode(file, 3, ov, const_cast<void*>(buffer), count, transfer, w.bytes,
                                  w.base, 0, newSize, w.first);
  if (!node) {
    HeapFree(GetProcessHeap(), 0, transfer);
    return FALSE;
  }
  DWORD put = 0;
  if (Platform().writeFile(file, transfer, w.bytes, &put, &node->ov)) {
    if (SizeHeld(dm) < w.end) FKPSetDataMapFileSize(dm, slot, w.end);
    ov->Internal = 0;
    ov->InternalHigh = count;
    if (bytesWritten) *bytesWritten = count;
    RemoveAsyncNode(node, true);
    return TRUE;
  }
  err = GetLastError();
  if (err != ERROR_IO_PENDING) {
    RemoveAsyncNode(node, false);
    SetLastError(err);
    return FALSE;
  }
  ov->Internal = kStatusPending;
  ov->InternalHigh = 0;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}

// ---- read, write, size ------------------------------------------------------------

BOOL ReadCore(HANDLE file, LPVOID buffer, DWORD count, LPDWORD bytesRead, LPOVERLAPPED ov) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return Platform().readFile(file, buffer, count, bytesRead, ov);
  if (bytesRead) *bytesRead = 0;
  DataMapRef dm(hi.slot);
  if (!dm.get()) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return FALSE;
  }
  // The platform would not refuse, because CreateCore added GENERIC_READ to the real handle; the
  // right the caller asked for is checked here.
  if (!(hi.access & (kAccessRead | kAccessAll))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (ov) return ReadOverlapped(file, hi.slot, dm.get(), buffer, count, bytesRead, ov);
  // The position comes from the handle table, not from the platform's file pointer, which
  // whole-block transfers can leave somewhere else.
  uint64_t pos = hi.position;
  uint64_t size = FKPGetDataMapFileSize(dm.get(), hi.slot);
  if (pos >= size) return TRUE;
  // Clipped to the logical size: at position 1200 of 1300, a request for 512 bytes reads 100, and
  // the position then moves on by 100.
  uint32_t n = uint32_t(std::min<uint64_t>(count, size - pos));
  if (!ReadPlain(file, dm.get(), uint32_t(pos), n, static_cast<uint8_t*>(buffer))) return FALSE;
  DWORD err = GetLastError();
  SetHandlePosition(file, pos + n);
  if (bytesRead) *bytesRead = n;
  SetLastError(err);
  return TRUE;
}

// A synchronous write starts at the table's position, and a position behind the logical end makes
// a zero-filled gap. The position moves on only after the whole write succeeded, by the caller's
// count.
BOOL WriteCore(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD bytesWritten, LPOVERLAPPED ov) {
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return Platform().writeFile(file, buffer, count, bytesWritten, ov);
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
  if (ov) return WriteOverlapped(file, hi.slot, dm.get(), buffer, count, bytesWritten, ov);
  uint64_t pos = hi.position;
  if (!WritePlain(file, dm.get(), hi.slot, pos, static_cast<const uint8_t*>(buffer), count))
    return FALSE;
  DWORD err = GetLastError();
  SetHandlePosition(file, pos + count);
  if (bytesWritten) *bytesWritten = count;
  SetLastError(err);
  return TRUE;
}

// Completes a request that was still pending when its read or write call
// returned. The wait happens outside the gate, so that a safe suspension of
// another thread never waits for a transfer.
BOOL OverlappedResult(HANDLE file, LPOVERLAPPED ov, LPDWORD bytes, BOOL wait) {
  AsyncNode* node = nullptr;
  {
    Gate g;
    if (!Active() || !ov || !(node = FindAsyncNode(file, ov)))
      return GetOverlappedResult(file, ov, bytes, wait);
  }
  DWORD got = 0;
  // Asks about the node's OVERLAPPED, since that is the one the platform was given. The gate is
  // not held here and is taken again below before the tables are touched.
  BOOL ok = GetOverlappedResult(file, &node->ov, &got, wait);
  DWORD err = GetLastError();
  Gate g;
  if (!ok) {
    // A request that is merely unfinished keeps its node, so the caller can ask again. Any other
    // failure ends it: the status goes to the caller's OVERLAPPED and the node is removed.
    if (err != ERROR_IO_INCOMPLETE) {
      ov->Internal = node->ov.Internal;
      ov->InternalHigh = 0;
      RemoveAsyncNode(node, false);
    }
    SetLastError(err);
    return FALSE;
  }
  HandleInfo hi;
  bool known = FindHandle(file, &hi);
  DataMapRef dm(known ? hi.slot : 0);
  if (!known || !dm.get()) {
    DWORD failure = node->operation == 1 ? ERROR_DECRYPTION_FAILED : ERROR_ENCRYPTION_FAILED;
    RemoveAsyncNode(node, true);
    SetLastError(failure);
    return FALSE;
  }
  if (node->operation == 1) {
    DecryptTransfer(dm.get(), node, got);
  } else {
    DataMapLock lock(hi.slot);
    uint64_t newSize = (uint64_t(node->newSizeHigh) << 32) | node->newSizeLow;
    // Raised only if larger: when several writes are pending and finish out of order, one that
    // ends earlier in the file must not shrink the size again.
    if (newSize > SizeHeld(dm.get())) FKPSetDataMapFileSize(dm.get(), hi.slot, newSize);
  }
  DWORD count = node->callerCount;
  ov->Internal = 0;
  ov->InternalHigh = count;
  if (bytes) *bytes = count;
  RemoveAsyncNode(node, true);
  SetLastError(NO_ERROR);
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
    // Position and size live in the library's tables, while SetEndOfFile cuts at the platform's
    // pointer, so that pointer is moved before each cut.
    SetFilePointerEx(file, li, nullptr, FILE_BEGIN);
    return SetEndOfFile(file);
  }
  if (pos > 0xFFFFFFFFull) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return FALSE;
  }
  uint32_t bs = map->blockSize;
  if (pos < size) {
    // Position 1300 with 512-byte blocks: b = 2, r = 276, and li is 1024. On a block edge the file
    // can be cut right there; otherwise the last block must be written anew.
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
    // In that example the 276 bytes that stay are read as plain text, the file is cut at 1024 and
    // the size set to 1024, then WritePlain adds them again. With the size lowered first, nothing
    // is read back and the rest of the block is zero, so no removed content stays in it.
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
  // Directory entries are left alone. For a file the platform reports the padded size on disk;
  // this puts the logical size there if a record and data map are found, and otherwise leaves the
  // entry as it was.
  if (!data || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  std::wstring full;
  size_t star = pattern.find(L'*');
  // With a star the pattern names a set, so its folder part is joined with the found name:
  // C:\d\*.txt and a.txt give C:\d\a.txt. Without a backslash before the star the found name is
  // used alone. Without a star the pattern is taken as the file's own path.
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

void FixFindDataA(const std::string& pattern, WIN32_FIND_DATAA* data) {
  if (!data || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return;
  std::string full;
  size_t star = pattern.find('*');
  if (star != std::string::npos) {
    size_t slash = pattern.find_last_of("\\/", star);
    if (slash != std::string::npos) full = pattern.substr(0, slash + 1);
    full += data->cFileName;
  } else {
    full = pattern;
  }
  Normalised n;
  if (!NormaliseA(full.c_str(), &n)) return;
  int slot = LookupSlot(n);
  if (slot < 0) return;
  DataMapRef dm{uint32_t(slot)};
  if (!dm.get()) return;
  uint64_t size = FKPGetDataMapFileSize(dm.get(), uint32_t(slot));
  data->nFileSizeHigh = DWORD(size >> 32);
  data->nFileSizeLow = DWORD(size);
}

// The pointer leads into the shared list, so the caller must hold searchListMutex and copy the
// string before releasing it. The ansi flag keeps a wide search from being answered with the empty
// wide pattern of an ANSI one.
const std::wstring* FindPattern(HANDLE find) {
  for (const SearchNode& s : Copy().searches)
    if (s.find == find && !s.ansi) return &s.pattern;
  return nullptr;
}

const std::string* FindPatternA(HANDLE find) {
  for (const SearchNode& s : Copy().searches)
    if (s.find == find && s.ansi) return &s.patternA;
  return nullptr;
}

// ---- copy, move, destroy ------------------------------------------------------------

constexpr DWORD kCopyFlags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
constexpr size_t kAnsiPathBuffer = 1032;

void CloseAny(HANDLE h) {
  if (CloseEncryptedHandle(h) < 0) CloseHandle(h);
}

// A plain file has taken a registered file's name: this process's view goes,
// the record goes, and the other processes are told to let theirs go.
void ForgetSlot(int slot) {
  if (slot < 0) return;
  DWORD err = GetLastError();
  RemoveRegistration(uint32_t(slot));
  SetLastError(err);
}

// The source's logical size in chunks through the copy buffer, whose mutex
// is held for the whole loop (before the staging-buffer mutexes that the
// reads and writes take). A failure leaves what was copied so far.
// One side of a copy loop: an encrypted handle's slot and data map are
// looked up once for the whole loop, not once per chunk.
struct CopySide {
  HandleInfo info{};
  bool encrypted = false;
  std::unique_ptr<DataMapRef> map;
  CopySide(HANDLE handle, bool mayBeEncrypted) {
    encrypted = mayBeEncrypted && FindHandle(handle, &info);
    if (encrypted) map.reset(new DataMapRef(info.slot));
  }
};

bool CopyLoop(HANDLE in, HANDLE out, bool plainOut) {
  CopySide src(in, true), dst(out, !plainOut);
  if ((src.encrypted && !src.map->get()) || (dst.encrypted && !dst.map->get())) {
    SetLastError(ERROR_DECRYPTION_FAILED);
    return false;
  }
  if (src.encrypted && !(src.info.access & (kAccessRead | kAccessAll))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  uint64_t remaining = 0;
  if (src.encrypted) {
    remaining = FKPGetDataMapFileSize(src.map->get(), src.info.slot);
  } else {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(in, &li)) return false;
    remaining = uint64_t(li.QuadPart);
  }
  if (remaining > 0xFFFFFFFFull) {
    SetLastError(ERROR_FILE_TOO_LARGE);
    return false;
  }
  CopyState& c = Copy();
  if (!c.copyBuffer || !c.copyMutex || !Wait(c.copyMutex)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  bool ok = true;
  DWORD err = NO_ERROR;
  // These positions count only for encrypted sides; a plain side runs on the platform's own file
  // pointer. They are kept locally and written to the handle table once, after the loop.
  uint64_t readAt = src.info.position, writeAt = dst.info.position;
  while (remaining) {
    DWORD chunk = DWORD(std::min<uint64_t>(kStagingSize, remaining)), got = 0, put = 0;
    bool r;
    if (src.encrypted) {
      // The size is read again for each chunk, so a source that shrinks meanwhile gives fewer
      // bytes; if nothing is left to read, the loop ends as a failure.
      uint64_t size = FKPGetDataMapFileSize(src.map->get(), src.info.slot);
      got = readAt < size ? DWORD(std::min<uint64_t>(chunk, size - readAt)) : 0;
      r = got && ReadPlain(in, src.map->get(), uint32_t(readAt), got, c.copyBuffer);
    } else {
      r = Platform().readFile(in, c.copyBuffer, chunk, &got, nullptr) != FALSE;
    }
    if (!r || got == 0) {
      err = GetLastError() ? GetLastError() : ERROR_HANDLE_EOF;
      ok = false;
      break;
    }
    readAt += got;
    bool w;
    if (dst.encrypted) {
      w = WritePlain(out, dst.map->get(), dst.info.slot, writeAt, c.copyBuffer, got);
      put = w ? got : 0;
    } else {
      w = Platform().writeFile(out, c.copyBuffer, got, &put, nullptr) != FALSE;
    }
    if (!w || put != got) {
      err = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
      ok = false;
      break;
    }
    writeAt += got;
    remaining -= got;
  }
  // The copy buffer is shared and stays allocated, so the plain content is wiped before the mutex
  // lets the next copy in.
  SecureZeroMemory(c.copyBuffer, kStagingSize);
  ReleaseMutex(c.copyMutex);
  if (src.encrypted) SetHandlePosition(in, readAt);
  if (dst.encrypted) SetHandlePosition(out, writeAt);
  SetLastError(err);
  return ok;
}

void CopyLastWriteTime(HANDLE from, HANDLE to) {
  FILETIME t;
  if (GetFileTime(from, nullptr, nullptr, &t)) SetFileTime(to, nullptr, nullptr, &t);
}

HANDLE OpenCopySource(const Path& src) {
  return CreateCore(src, false, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, kCopyFlags,
                    nullptr);
}

// An encrypting copy: the destination's name carries the prefix.
BOOL CopyToKxEF(const Path& src, const Path& dst, bool keepTime) {
  // The source is opened before the destination, because CREATE_ALWAYS would otherwise empty an
  // existing destination for a source that cannot be opened.
  HANDLE in = OpenCopySource(src);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateCore(dst, true, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_ALWAYS, kCopyFlags, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseAny(in);
    SetLastError(err);
    return FALSE;
  }
  bool ok = CopyLoop(in, out, false);
  DWORD err = GetLastError();
  // Set after the last write, which would change the time again, and while both handles are still
  // open.
  if (keepTime) CopyLastWriteTime(in, out);
  CloseAny(in);
  CloseAny(out);
  SetLastError(ok ? NO_ERROR : err);
  return ok;
}

// Into a plain name: a plain source goes through the platform, an encrypted
// one is decrypted on the way. A move removes its source once the copy is
// whole.
BOOL CopyToPlain(const Path& src, const Path& dst, bool keepTime, bool move) {
  int srcSlot = src.Lookup();
  int dstSlot = dst.Lookup();
  if (srcSlot < 0) {
    BOOL ok = move ? src.MoveTo(dst) : src.CopyTo(dst, FALSE);
    // The name now belongs to a plain file; with the old record its content would be decrypted by
    // mistake.
    if (ok) ForgetSlot(dstSlot);
    return ok;
  }
  HANDLE in = OpenCopySource(src);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  // Opened directly, without CreateCore, so the file stays plain even under a registered name. The
  // old record is dropped once the open has emptied the file, and CopyLoop is told not to look the
  // output up.
  HANDLE out = dst.Create(GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                          kCopyFlags, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseAny(in);
    SetLastError(err);
    return FALSE;
  }
  ForgetSlot(dstSlot);
  bool ok = CopyLoop(in, out, true);
  DWORD err = GetLastError();
  if (keepTime) CopyLastWriteTime(in, out);
  CloseAny(in);
  CloseHandle(out);
  if (!ok) {
    SetLastError(err);
    return FALSE;
  }
  // The cipher text of the source needs no wiping.
  return move ? DeleteCore(src) : TRUE;
}

bool FlushedZeros(HANDLE h, const Path& p);

// Wipes a file as it lies on disk (an encrypted file's cipher text) and
// deletes it. -1 when it cannot be opened for writing; 0 when the delete
// failed, or the zeros could not all be written (the file is deleted all the
// same, but a caller that wipes on purpose must know).
int DestroyCore(const Path& p) {
  // FILE_ATTRIBUTE_NORMAL alone: a read-only file must become writable, and
  // a flag bit in the value would make a strict file system refuse the call.
  p.SetAttributes(FILE_ATTRIBUTE_NORMAL);
  // Opened through the platform, so the zeros land on disk as they are; through CreateCore a
  // registered file would enter the handle table.
  HANDLE h = p.Create(GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, kCopyFlags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  bool wiped = FlushedZeros(h, p);
  CloseHandle(h);
  BOOL deleted = Active() ? DeleteCore(p) : p.Delete();
  if (!deleted) return 0;
  if (!wiped) {
    SetLastError(ERROR_WRITE_FAULT);
    return 0;
  }
  return 1;
}

// Zeros over the first 4 GiB (the low word of the physical size): from the
// session's DESTROY view in 1 MiB writes, else in one write, flushed so
// that they reach the disk before the file goes.
bool FlushedZeros(HANDLE h, const Path&) {
  static const uint8_t kZeros[2048] = {};
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  DWORD size = info.nFileSizeLow;
  auto write = [h](const void* buf, DWORD n) {
    DWORD put = 0;
    return Platform().writeFile(h, buf, n, &put, nullptr) && put == n;
  };
  bool ok = true;
  if (const uint8_t* view = Copy().destroyView) {
    // The view is 1 MiB long, so no write may take more from it: 2.5 MiB go out as 1, 1 and 0.5
    // MiB.
    for (DWORD done = 0; done < size && ok;) {
      DWORD n = std::min<DWORD>(1u << 20, size - done);
      ok = write(view, n);
      done += n;
    }
  } else if (size < sizeof(kZeros)) {
    ok = size == 0 || write(kZeros, size);
  } else if (void* zeros = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size)) {
    ok = write(zeros, size);
    HeapFree(GetProcessHeap(), 0, zeros);
  } else {
    // Last resort when the heap cannot give a buffer of the file's size: 5000 bytes go out as
    // 2048, 2048 and 904.
    for (DWORD done = 0; done < size && ok;) {
      DWORD n = std::min<DWORD>(sizeof(kZeros), size - done);
      ok = write(kZeros, n);
      done += n;
    }
  }
  // The flush comes first in the test, so it runs even after a failed write.
  return FlushFileBuffers(h) && ok;
}

BOOL MoveToKxEF(const Path& src, const Path& dst) {
  // A failed copy leaves the source untouched. After a good copy only 1 from DestroyCore counts as
  // success, so a source that was deleted without full wiping still reports FALSE, although the
  // destination is complete.
  if (!CopyToKxEF(src, dst, false)) return FALSE;
  // No plain copy of the content may stay on disk.
  return DestroyCore(src) == 1;
}

// A path in the ANSI code page, in a buffer of kAnsiPathBuffer bytes.
bool AnsiPath(const Path& p, char* out) {
  if (p.a) {
    size_t n = std::strlen(p.a);
    if (n >= kAnsiPathBuffer) return false;
    std::memcpy(out, p.a, n + 1);
    return true;
  }
  BOOL lossy = FALSE;
  // Length -1 includes the terminator, and the result is 0 when the path does not fit. A character
  // without an exact match in the code page sets lossy and fails too; the path would otherwise
  // name a different file.
  return WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, p.w, -1, out, int(kAnsiPathBuffer),
                             nullptr, &lossy) > 0 &&
         !lossy;
}

// Remembers a file by slot and by its path below the folder, since the old full path no longer
// exists after the move.
struct KeptFile {
  uint32_t slot;
  std::string relative;
};

// The registered files below buf (which ends with '\' at len), in the order
// found. False when a path does not fit the buffer.
bool CollectRegistered(char* buf, size_t len, size_t baseLen, std::vector<KeptFile>* kept) {
  if (len + 2 > kAnsiPathBuffer) return false;
  // One buffer serves the whole recursion. Each level appends to it at len and puts the terminator
  // back at len before going on, so the level above finds its own path again.
  buf[len] = '*';
  buf[len + 1] = 0;
  WIN32_FIND_DATAA fd;
  HANDLE f = FindFirstFileA(buf, &fd);
  buf[len] = 0;
  if (f == INVALID_HANDLE_VALUE) {
    // A folder that cannot be listed may hold encrypted files that would
    // become unreadable under the new name.
    DWORD err = GetLastError();
    return err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES;
  }
  bool ok = true;
  do {
    if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
    size_t n = std::strlen(fd.cFileName);
    if (len + n + 2 > kAnsiPathBuffer) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      ok = false;
      break;
    }
    std::memcpy(buf + len, fd.cFileName, n + 1);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      buf[len + n] = '\\';
      buf[len + n + 1] = 0;
      ok = CollectRegistered(buf, len + n + 1, baseLen, kept);
    } else {
      int slot = FKPFileExistsInFileTableAscii(buf);
      if (slot >= 0) kept->push_back(KeptFile{uint32_t(slot), std::string(buf + baseLen)});
    }
    buf[len] = 0;
  } while (ok && FindNextFileA(f, &fd));
  FindClose(f);
  return ok;
}

// Every encrypted file of the folder keeps its slot, key and data map and
// is registered under its new path, also in sub-folders.
BOOL FolderMove(const Path& src, const Path& dst) {
  char base[kAnsiPathBuffer], target[kAnsiPathBuffer];
  if (!AnsiPath(src, base) || !AnsiPath(dst, target)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  size_t len = std::strlen(base);
  while (len > 0 && (base[len - 1] == '\\' || base[len - 1] == '/')) --len;
  if (len + 2 > kAnsiPathBuffer) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  base[len++] = '\\';
  base[len] = 0;
  std::vector<KeptFile> kept;
  // Set in advance: CollectRegistered can answer false for a path that is too long without setting
  // an error itself.
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  // The list must be complete before the move. If it cannot be made, nothing is moved, since a
  // file missed here would keep a record under its old path.
  if (!CollectRegistered(base, len, len, &kept)) return FALSE;
  BOOL ok = src.MoveTo(dst);
  DWORD err = GetLastError();
  if (ok) {
    size_t tlen = std::strlen(target);
    while (tlen > 0 && (target[tlen - 1] == '\\' || target[tlen - 1] == '/')) --tlen;
    // The records change only after the platform has moved the folder. With target E:\n the kept
    // s\a.bin becomes E:\n\s\a.bin.
    for (const KeptFile& k : kept) {
      if (tlen + 1 + k.relative.size() >= kAnsiPathBuffer) continue;
      std::string now(target, tlen);
      now += '\\';
      now += k.relative;
      Normalised n;
      if (NormaliseA(now.c_str(), &n)) RenameRecord(k.slot, n);
    }
  }
  SetLastError(err);
  return ok;
}

// The four routines of the plain/encrypted line, wide and ANSI (paths with
// the prefix already removed).
Path Wide(LPCWSTR w) {
  Path p;
  p.w = w;
  return p;
}
Path Ansi(LPCSTR a) {
  Path p;
  p.a = a;
  return p;
}
// The flags after the two paths: copies take over the source's last write time, moves through the
// copy loop do not; for CopyToPlain the second flag asks for the source to be removed.
BOOL FKPCopyFileToKxEFW(LPCWSTR s, LPCWSTR d) { return CopyToKxEF(Wide(s), Wide(d), true); }
BOOL FKPCopyFileToKxEFA(LPCSTR s, LPCSTR d) { return CopyToKxEF(Ansi(s), Ansi(d), true); }
BOOL FKPCopyFileToPlainW(LPCWSTR s, LPCWSTR d) { return CopyToPlain(Wide(s), Wide(d), true, false); }
BOOL FKPCopyFileToPlainA(LPCSTR s, LPCSTR d) { return CopyToPlain(Ansi(s), Ansi(d), true, false); }
BOOL FKPMoveFileToKxEFW(LPCWSTR s, LPCWSTR d) { return MoveToKxEF(Wide(s), Wide(d)); }
BOOL FKPMoveFileToKxEFA(LPCSTR s, LPCSTR d) { return MoveToKxEF(Ansi(s), Ansi(d)); }
BOOL FKPMoveFileToPlainW(LPCWSTR s, LPCWSTR d) { return CopyToPlain(Wide(s), Wide(d), false, true); }
BOOL FKPMoveFileToPlainA(LPCSTR s, LPCSTR d) { return CopyToPlain(Ansi(s), Ansi(d), false, true); }

// "CopyFileSourceUnencDestEncW" and the like, for the trace.
void TraceCase(const char* verb, const Path& src, bool dstPrefixed) {
  if (!Copy().trace) return;
  char name[64];
  std::snprintf(name, sizeof(name), "%sFileSource%sDest%s%s", verb, src.Lookup() >= 0 ? "Enc" : "Unenc",
                dstPrefixed ? "Enc" : "Unenc", src.a ? "A" : "W");
  TraceString(0, name);
  if (src.a)
    TraceString(0, src.a);
  else
    TraceWide(0, src.w);
}

// The order of the tests matters. While disabled, both kinds of destination go to the platform.
// While not running, only a plain destination does; a prefixed one fails, so that no plain file
// appears where an encrypted one was asked for.
BOOL CopyEntry(const Path& src, const Path& dst, bool dstPrefixed, BOOL failIfExists) {
  if (Copy().disabled || (!Active() && !dstPrefixed)) return src.CopyTo(dst, failIfExists);
  if (!Active()) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return FALSE;
  }
  // The platform is called with TRUE so that it refuses the existing file and sets its own error
  // code.
  if (failIfExists && dst.Exists()) return src.CopyTo(dst, TRUE);
  TraceCase("Copy", src, dstPrefixed);
  if (src.a)
    return dstPrefixed ? FKPCopyFileToKxEFA(src.a, dst.a) : FKPCopyFileToPlainA(src.a, dst.a);
  return dstPrefixed ? FKPCopyFileToKxEFW(src.w, dst.w) : FKPCopyFileToPlainW(src.w, dst.w);
}

BOOL MoveEntry(const Path& src, const Path& dst, bool dstPrefixed) {
  if (Copy().disabled || (!Active() && !dstPrefixed)) return src.MoveTo(dst);
  if (!Active()) {
    SetLastError(ERROR_ENCRYPTION_FAILED);
    return FALSE;
  }
  DWORD attr = src.Attributes();
  // A folder move does not cross the plain/encrypted line: the files in it keep their state, and a
  // prefix on the destination has no effect on them.
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return FolderMove(src, dst);
  if (dst.Exists()) return src.MoveTo(dst);
  TraceCase("Move", src, dstPrefixed);
  if (src.a)
    return dstPrefixed ? FKPMoveFileToKxEFA(src.a, dst.a) : FKPMoveFileToPlainA(src.a, dst.a);
  return dstPrefixed ? FKPMoveFileToKxEFW(src.w, dst.w) : FKPMoveFileToPlainW(src.w, dst.w);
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
    // The platform's pointer is first put on the logical base, and the move is then relative to
    // it. With 1300 logical and 1536 physical bytes, FILE_END and -100 must give 1200; the
    // platform alone would answer 1436.
    base.QuadPart = int64_t(method == FILE_END ? size : hi.position);
    SetFilePointerEx(file, base, nullptr, FILE_BEGIN);
    method = FILE_CURRENT;
  }
  SetLastError(NO_ERROR);
  DWORD low = SetFilePointer(file, distance, distanceHigh, method);
  // 0xFFFFFFFF is also a valid low half of a position, so only the last error, cleared before the
  // call, tells a failure. On failure the table keeps the old position.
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
  // The platform is asked first, so plain and invalid handles get its answer and error. For an
  // encrypted file the padded physical size is then replaced by the logical one.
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
  // Before the close, so that a handle value the platform hands out again
  // at once cannot lose its new requests; a transfer still running keeps
  // its buffer until the close has ended it.
  if (FindHandle(object, nullptr)) RemoveAsyncNodesOf(object, 0, kStatusCancelled);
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
  // Each name needs its own storage, as both pointers are in use together. The source's prefix is
  // dropped and not passed on: whether the source is encrypted follows from its record.
  src.w = StripW(existing, &srcPrefixed, &s1);
  dst.w = StripW(newName, &dstPrefixed, &s2);
  return CopyEntry(src, dst, dstPrefixed, failIfExists);
}

BOOL ZToolCopyFileA(LPCSTR existing, LPCSTR newName, BOOL failIfExists) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  Path src, dst;
  src.a = StripA(existing, &srcPrefixed);
  dst.a = StripA(newName, &dstPrefixed);
  return CopyEntry(src, dst, dstPrefixed, failIfExists);
}

BOOL ZToolMoveFileW(LPCWSTR existing, LPCWSTR newName) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  std::wstring s1, s2;
  Path src, dst;
  src.w = StripW(existing, &srcPrefixed, &s1);
  dst.w = StripW(newName, &dstPrefixed, &s2);
  return MoveEntry(src, dst, dstPrefixed);
}

BOOL ZToolMoveFileA(LPCSTR existing, LPCSTR newName) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  Path src, dst;
  src.a = StripA(existing, &srcPrefixed);
  dst.a = StripA(newName, &dstPrefixed);
  return MoveEntry(src, dst, dstPrefixed);
}

// The answer is not a BOOL: -1, for a file that could not be opened, is nonzero too, so success
// has to be tested as 1.
int ZToolDestroyFileA(LPCSTR name) {
  Gate g;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  return DestroyCore(p);
}

int ZToolDestroyFileW(LPCWSTR name) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  return DestroyCore(p);
}

BOOL ZToolGetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
  // No Gate is taken here: OverlappedResult takes it in two stretches around its wait, and holding
  // it across would undo that.
  return OverlappedResult(file, overlapped, bytes, wait);
}

BOOL ZToolCancelIOTxt(HANDLE file) {
  Gate g;
  if (!Active()) return CancelIo(file);
  if (!Platform().cancelIo(file)) return FALSE;
  DWORD err = GetLastError();
  // CancelIo stops only the requests of the calling thread, so this thread's id goes along to
  // limit which nodes are removed; ZToolCloseHandle passes 0 instead.
  RemoveAsyncNodesOf(file, GetCurrentThreadId(), kStatusCancelled);
  SetLastError(err);
  return TRUE;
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
    // FindNextFileW is given only the handle, so the pattern is remembered by handle to rebuild
    // full paths later. The stored pattern has the prefix removed.
    c.searches.push_back(SearchNode{find, pat, {}, false});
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
    // Copied under the mutex and used after it, so the look-ups in FixFindData run without holding
    // the list. A search opened while the library was not active has no entry, and its sizes stay
    // as the platform gave them.
    if (const std::wstring* p = FindPattern(find)) pattern = *p;
    ReleaseMutex(c.searchListMutex);
  }
  if (!pattern.empty()) FixFindData(pattern, data);
  SetLastError(err);
  return TRUE;
}

HANDLE ZToolFindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA data) {
  Gate g;
  bool prefixed;
  const char* pat = StripA(pattern, &prefixed);
  HANDLE find = FindFirstFileA(pat, data);
  if (find == INVALID_HANDLE_VALUE || !Active()) return find;
  DWORD err = GetLastError();
  CopyState& c = Copy();
  if (Wait(c.searchListMutex)) {
    c.searches.push_back(SearchNode{find, {}, pat, true});
    ReleaseMutex(c.searchListMutex);
  }
  FixFindDataA(pat, data);
  SetLastError(err);
  return find;
}

BOOL ZToolFindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data) {
  Gate g;
  if (!FindNextFileA(find, data)) return FALSE;
  if (!Active()) return TRUE;
  DWORD err = GetLastError();
  CopyState& c = Copy();
  std::string pattern;
  if (Wait(c.searchListMutex)) {
    if (const std::string* p = FindPatternA(find)) pattern = *p;
    ReleaseMutex(c.searchListMutex);
  }
  if (!pattern.empty()) FixFindDataA(pattern, data);
  SetLastError(err);
  return TRUE;
}

BOOL ZToolFindClose(HANDLE find) {
  Gate g;
  if (!FindClose(find)) return FALSE;
  CopyState& c = Copy();
  if (Active() && Wait(c.searchListMutex)) {
    auto& s = c.searches;
    // The entry goes with the handle, or a later search given the same handle value would meet an
    // old pattern.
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
  // A prefixed name answers 1 from its form alone, whether or not such a file exists; a bare name
  // needs a record. ZToolIsRegisteredFileW asks for the record in both cases.
  if (prefixed) return 1;
  return p.Lookup() >= 0 ? 1 : 0;
}

int ZToolIsKxEFHandle(HANDLE file) {
  Gate g;
  return FindHandle(file, nullptr) ? 1 : 0;
}

// Handles taken over from another process (or this one): the new handle
// reads the same encrypted file, from position 0.
BOOL ZToolDuplicateHandleRAF(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                             LPHANDLE targetHandle, DWORD access, BOOL inherit, DWORD options,
                             DWORD sourcePid) {
  Gate g;
  if (!DuplicateHandle(sourceProcess, sourceHandle, targetProcess, targetHandle, access, inherit,
                       options))
    return FALSE;
  if (!Active() || !targetHandle) return TRUE;
  DWORD err = GetLastError();
  HandleEntry e;
  if (ReadProcessHandleEntry(sourcePid, sourceHandle, (options & DUPLICATE_CLOSE_SOURCE) != 0, &e)) {
    // This process may not have the file's data map yet, and reads through the new handle will
    // look for it in the index.
    if (!IndexHasMapping(e.slot)) {
      HANDLE m = nullptr;
      if (DataMap* v = FKPOpenFileDataMapping(e.slot, &m))
        SetIndexEntry(e.slot, m, v, e.pathLength, e.checksum, kKindFile);
    }
    // Both rights are recorded, whatever access was asked for, so here the platform's own check on
    // the duplicated handle decides.
    InsertHandleEntry(*targetHandle, e.slot, 0, e.pathLength, e.checksum,
                      AccessBits(GENERIC_READ | GENERIC_WRITE));
  }
  SetLastError(err);
  return TRUE;
}

BOOL ZToolDuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                          LPHANDLE targetHandle, DWORD access, BOOL inherit, DWORD options) {
  typedef DWORD(WINAPI * GetPid)(HANDLE);
  typedef LONG(WINAPI * QueryProcess)(HANDLE, int, PVOID, ULONG, PULONG);
  DWORD pid = 0;
  // Both functions are looked up at run time. If GetProcessId is missing or gives 0, the native
  // query is tried; should that fail too, pid is passed on as 0.
  if (HMODULE k = GetModuleHandleA("kernel32.dll")) {
    if (auto fn = reinterpret_cast<GetPid>(reinterpret_cast<void*>(GetProcAddress(k, "GetProcessId"))))
      pid = fn(sourceProcess);
  }
  if (!pid) {
    if (HMODULE nt = GetModuleHandleA("ntdll.dll")) {
      auto fn = reinterpret_cast<QueryProcess>(
          reinterpret_cast<void*>(GetProcAddress(nt, "NtQueryInformationProcess")));
      ULONG_PTR basic[6] = {};  // PROCESS_BASIC_INFORMATION; [4] is the process id
      if (fn && fn(sourceProcess, 0, basic, sizeof(basic), nullptr) == 0) pid = DWORD(basic[4]);
    }
  }
  return ZToolDuplicateHandleRAF(sourceProcess, sourceHandle, targetProcess, targetHandle, access,
                                 inherit, options, pid);
}

// A folder whose only entry is the file "!R" moves between plain and
// prefixed names with its file encrypted or decrypted on the way.
BOOL ZToolMoveFileRAF(LPCSTR sourceFolder, LPCSTR destinationFolder) {
  Gate g;
  bool srcPrefixed, dstPrefixed;
  Path src, dst;
  src.a = StripA(sourceFolder, &srcPrefixed);
  dst.a = StripA(destinationFolder, &dstPrefixed);
  DWORD attr = src.a ? GetFileAttributesA(src.a) : INVALID_FILE_ATTRIBUTES;
  if (!Active() || attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY) ||
      dst.Exists())
    return MoveFileA(src.a, dst.a);
  std::string from = src.a, to = dst.a;
  while (!from.empty() && (from.back() == '\\' || from.back() == '/')) from.pop_back();
  while (!to.empty() && (to.back() == '\\' || to.back() == '/')) to.pop_back();
  std::string fileFrom = from + "\\!R", fileTo = to + "\\!R";
  if (fileFrom.size() >= kAnsiPathBuffer || fileTo.size() >= kAnsiPathBuffer) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  if (FKPFileExistsInFileTableAscii(fileFrom.c_str()) < 0 && !dstPrefixed)
    return MoveFileA(src.a, dst.a);
  bool haveR = false, others = false;
  WIN32_FIND_DATAA fd;
  HANDLE f = FindFirstFileA((from + "\\*").c_str(), &fd);
  if (f != INVALID_HANDLE_VALUE) {
    do {
      if (!std::strcmp(fd.cFileName, ".") || !std::strcmp(fd.cFileName, "..")) continue;
      // File names are case-blind: "!r" is the same file.
      if (!FKPCompareNoCase(fd.cFileName, "!R") && !(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        haveR = true;
      else
        others = true;
    } while (FindNextFileA(f, &fd));
    FindClose(f);
  }
  // Both refusals come before anything is changed on disk. Other entries would be left behind in
  // the old folder, so their presence stops the move.
  if (!haveR) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (others) {
    SetLastError(kPolicyDenies);
    return FALSE;
  }
  if (!CreateDirectoryA(to.c_str(), nullptr)) return FALSE;
  // MoveEntry encrypts or decrypts the file as needed. If it fails, the new folder is removed
  // again, provided it is empty: RemoveDirectoryA refuses a folder with content.
  if (!MoveEntry(Ansi(fileFrom.c_str()), Ansi(fileTo.c_str()), dstPrefixed)) {
    DWORD err = GetLastError();
    RemoveDirectoryA(to.c_str());
    SetLastError(err);
    return FALSE;
  }
  if (dstPrefixed) {
    int slot = FKPFileExistsInFileTableAscii(fileTo.c_str());
    if (slot >= 0 && Wait(Copy().tableMutex)) {
      // Marks the record so that FKPLastProcessCleanup removes the folder along with the file. The
      // slot was found before the mutex was taken here, so its use is tested again under it.
      if (SlotUsed(uint32_t(slot))) RecordAt(uint32_t(slot))->kind = kKindFolder;
      ReleaseMutex(Copy().tableMutex);
    }
  }
  RemoveDirectoryA(from.c_str());
  SetLastError(NO_ERROR);
  return TRUE;
}

int ZToolGetKxEFPrefix(char* buffer, int size) {
  if (!buffer || size < 6) return 0;
  // Five characters and the terminator; the answer counts both, so 6 is also the smallest buffer
  // accepted.
  std::memcpy(buffer, kPrefix, 6);
  return 6;
}


// ---- the further mirrors ------------------------------------------------------------

BOOL ZToolCopyFileExW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress, LPVOID data,
                      LPBOOL cancel, DWORD flags) {
  // The Ex, progress and replace forms only take the prefix off the names, each wide one into
  // storage of its own, and pass the call on. They ask no table and change no record.
  Gate g;
  bool p1, p2;
  std::wstring s1, s2;
  return CopyFileExW(StripW(existing, &p1, &s1), StripW(newName, &p2, &s2), progress, data, cancel,
                     flags);
}

BOOL ZToolCopyFileExA(LPCSTR existing, LPCSTR newName, LPPROGRESS_ROUTINE progress, LPVOID data,
                      LPBOOL cancel, DWORD flags) {
  Gate g;
  bool p1, p2;
  return CopyFileExA(StripA(existing, &p1), StripA(newName, &p2), progress, data, cancel, flags);
}

BOOL ZToolMoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  Gate g;
  bool p1, p2;
  std::wstring s1, s2;
  return MoveFileExW(StripW(existing, &p1, &s1), StripW(newName, &p2, &s2), flags);
}

BOOL ZToolMoveFileExA(LPCSTR existing, LPCSTR newName, DWORD flags) {
  Gate g;
  bool p1, p2;
  return MoveFileExA(StripA(existing, &p1), StripA(newName, &p2), flags);
}

BOOL ZToolMoveFileWithProgressW(LPCWSTR existing, LPCWSTR newName, LPPROGRESS_ROUTINE progress,
                                LPVOID data, DWORD flags) {
  Gate g;
  bool p1, p2;
  std::wstring s1, s2;
  return MoveFileWithProgressW(StripW(existing, &p1, &s1), StripW(newName, &p2, &s2), progress, data,
                               flags);
}

BOOL ZToolMoveFileWithProgressA(LPCSTR existing, LPCSTR newName, LPPROGRESS_ROUTINE progress,
                                LPVOID data, DWORD flags) {
  Gate g;
  bool p1, p2;
  return MoveFileWithProgressA(StripA(existing, &p1), StripA(newName, &p2), progress, data, flags);
}

BOOL ZToolReplaceFileW(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                       LPVOID exclude, LPVOID reserved) {
  Gate g;
  bool p1, p2, p3;
  std::wstring s1, s2, s3;
  return ReplaceFileW(StripW(replaced, &p1, &s1), StripW(replacement, &p2, &s2),
                      backup ? StripW(backup, &p3, &s3) : nullptr, flags, exclude, reserved);
}

BOOL ZToolReplaceFileA(LPCSTR replaced, LPCSTR replacement, LPCSTR backup, DWORD flags,
                       LPVOID exclude, LPVOID reserved) {
  Gate g;
  bool p1, p2, p3;
  return ReplaceFileA(StripA(replaced, &p1), StripA(replacement, &p2),
                      backup ? StripA(backup, &p3) : nullptr, flags, exclude, reserved);
}

DWORD ZToolGetFileAttributesA(LPCSTR name) {
  Gate g;
  bool prefixed;
  return GetFileAttributesA(StripA(name, &prefixed));
}

BOOL ZToolSetFileAttributesA(LPCSTR name, DWORD attributes) {
  Gate g;
  bool prefixed;
  return SetFileAttributesA(StripA(name, &prefixed), attributes);
}

BOOL ZToolGetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  if (!GetFileAttributesExW(p.w, level, info)) return FALSE;
  // Only the standard level fills a WIN32_FILE_ATTRIBUTE_DATA, so the size is corrected for that
  // level alone.
  int slot = level == GetFileExInfoStandard ? p.Lookup() : -1;
  if (slot >= 0) {
    DataMapRef dm{uint32_t(slot)};
    if (dm.get()) {
      uint64_t size = FKPGetDataMapFileSize(dm.get(), uint32_t(slot));
      auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
      d->nFileSizeHigh = DWORD(size >> 32);
      d->nFileSizeLow = DWORD(size);
    }
  }
  SetLastError(NO_ERROR);
  return TRUE;
}

BOOL ZToolGetFileAttributesExA(LPCSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  Gate g;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  if (!GetFileAttributesExA(p.a, level, info)) return FALSE;
  int slot = level == GetFileExInfoStandard ? p.Lookup() : -1;
  if (slot >= 0) {
    DataMapRef dm{uint32_t(slot)};
    if (dm.get()) {
      uint64_t size = FKPGetDataMapFileSize(dm.get(), uint32_t(slot));
      auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
      d->nFileSizeHigh = DWORD(size >> 32);
      d->nFileSizeLow = DWORD(size);
    }
  }
  SetLastError(NO_ERROR);
  return TRUE;
}

BOOL ZToolGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  Gate g;
  if (!GetFileInformationByHandle(file, info)) return FALSE;
  HandleInfo hi;
  if (FindHandle(file, &hi) && IndexHasMapping(hi.slot)) {
    DataMapRef dm(hi.slot);
    uint64_t size = FKPGetDataMapFileSize(dm.get(), hi.slot);
    info->nFileSizeHigh = DWORD(size >> 32);
    info->nFileSizeLow = DWORD(size);
  }
  return TRUE;
}

BOOL ZToolGetFileInformationByHandleEx(HANDLE file, int infoClass, LPVOID info, DWORD size) {
  typedef BOOL(WINAPI * Fn)(HANDLE, int, LPVOID, DWORD);
  HMODULE k = GetModuleHandleA("Kernel32.dll");
  auto fn = k ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(k, "GetFileInformationByHandleEx")))
              : nullptr;
  if (!fn) return FALSE;
  return fn(file, infoClass, info, size);
}

// A mapping would show the cipher text.
HANDLE ZToolCreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                               DWORD low, LPCWSTR name) {
  Gate g;
  // INVALID_HANDLE_VALUE asks for a mapping backed by the paging file, so it is passed on without
  // a look-up.
  if (file != INVALID_HANDLE_VALUE && FindHandle(file, nullptr)) {
    SetLastError(kPolicyDenies);
    return nullptr;
  }
  return CreateFileMappingW(file, sa, protect, high, low, name);
}

HANDLE ZToolCreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD high,
                               DWORD low, LPCSTR name) {
  Gate g;
  if (file != INVALID_HANDLE_VALUE && FindHandle(file, nullptr)) {
    SetLastError(kPolicyDenies);
    return nullptr;
  }
  return CreateFileMappingA(file, sa, protect, high, low, name);
}

// The completion-routine transfers would move cipher text: refused on
// encrypted handles, as mappings are.
BOOL ZToolReadFileEx(HANDLE file, LPVOID buffer, DWORD count, LPOVERLAPPED ov,
                     LPOVERLAPPED_COMPLETION_ROUTINE done) {
  Gate g;
  if (FindHandle(file, nullptr)) {
    SetLastError(kPolicyDenies);
    return FALSE;
  }
  return ReadFileEx(file, buffer, count, ov, done);
}

BOOL ZToolWriteFileEx(HANDLE file, LPCVOID buffer, DWORD count, LPOVERLAPPED ov,
                      LPOVERLAPPED_COMPLETION_ROUTINE done) {
  Gate g;
  if (FindHandle(file, nullptr)) {
    SetLastError(kPolicyDenies);
    return FALSE;
  }
  return WriteFileEx(file, buffer, count, ov, done);
}

int ZToolIsKxEFFileA(LPCSTR name) {
  Gate g;
  if (!name || Copy().disabled) return 0;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  if (prefixed) return 1;
  return p.Lookup() >= 0 ? 1 : 0;
}

int ZToolIsRegisteredFileA(LPCSTR name) {
  Gate g;
  if (!name || Copy().disabled) return 0;
  bool prefixed;
  Path p;
  p.a = StripA(name, &prefixed);
  return p.Lookup() >= 0 ? 1 : 0;
}

int ZToolIsRegisteredFileW(LPCWSTR name) {
  Gate g;
  if (!name || Copy().disabled) return 0;
  bool prefixed;
  std::wstring storage;
  Path p;
  p.w = StripW(name, &prefixed, &storage);
  return p.Lookup() >= 0 ? 1 : 0;
}

BOOL ZToolCreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES sa) {
  Gate g;
  bool prefixed;
  return CreateDirectoryA(StripA(name, &prefixed), sa);
}

BOOL ZToolCreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa) {
  Gate g;
  bool prefixed;
  std::wstring storage;
  return CreateDirectoryW(StripW(name, &prefixed, &storage), sa);
}

// Only the sizes the block arithmetic knows; only while the file is empty,
// since the blocks already written would no longer decrypt.
int ZToolSetBlockSize(HANDLE file, int blockSize) {
  Gate g;
  // A negative value turns into a large unsigned one and is refused like any other unknown size.
  // The success value is the size itself, the failure value 0.
  if (BlockShift(uint32_t(blockSize)) < 0) return 0;
  HandleInfo hi;
  if (!FindHandle(file, &hi)) return 0;
  DataMapRef dm(hi.slot);
  if (!dm.get()) return 0;
  // The test for an empty file and the change must be one step, or a write in between would be
  // encrypted with the old block size.
  DataMapLock lock(hi.slot);
  if (SizeHeld(dm.get()) != 0) return 0;
  dm.get()->blockSize = uint16_t(blockSize);
  return blockSize;
}

// Kind 3 makes the last-process clean-up remove the file's folder with it.
int ZToolSetFileKind(HANDLE file, int kind) {
  Gate g;
  if (kind < 1 || kind > 3) return -1;
  HandleInfo hi;
  if (!FindHandle(file, &hi) || !Wait(Copy().tableMutex)) return -1;
  int r = -1;
  // The slot may have been given up between the handle look-up and the mutex, and a record no
  // longer in use must not be changed.
  if (SlotUsed(hi.slot)) {
    RecordAt(hi.slot)->kind = uint32_t(kind);
    r = 1;
  }
  ReleaseMutex(Copy().tableMutex);
  return r;
}

// Only sets the flag: tables, threads and open handles stay, and ZToolEnable picks them up again.
// While it is set, Active is false, new opens go to the platform and ZToolInitialize returns 1
// without starting anything.
int ZToolDisable(void) {
  Copy().disabled = true;
  return 1;
}

int ZToolEnable(void) {
  Copy().disabled = false;
  return 1;
}

}  // extern "C"
