/*
 * Turns codeset images into sets. A load by name first asks the resource lookup, then opens the
 * file; both readers append one slot per record in stored order, so a record's place becomes its
 * member number. FinishLoad then checks the digest and converts members, and deletes the set when
 * either step refuses it. Failures are noted through AddIoFailure and answered with -1, which
 * ToolsetCodesetLoad and InitialCodesetLoad turn into error 17. The file reader borrows free
 * data-stack space as its buffer without reserving it, so nothing may be pushed there while it
 * runs.
 */
#include <cstring>

#include "eval/raise.h"
#include "eval/restart.h"
#include "sets/codeset_io.h"
#include "sets/evaluator_links.h"
#include "sets/path_names.h"
#include "sets/sha256.h"
#include "sets/ztool_calls.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace codeset_file;

uint32_t CodesetDigestOptions = 0;
char LastLoadedSetName[521];
char LastRunCodesetName[521];

namespace {

SetResourceLookup g_resourceLookup = nullptr;

// Upper bound for one direct read: a remainder of 10 MB is read in steps of 4, 4 and 2 MB.
constexpr uint32_t kDirectReadLimit = 4u << 20;

// kFinishInvalid comes back before anything is converted, kFinishMismatch after the members were
// converted and the digest was freed; FinishLoad deletes the set differently for the two.
enum FinishResult { kFinished, kFinishMismatch, kFinishInvalid };

// Atomic members keep their bytes in a data field of their own struct, so code that fills or
// hashes a body must go through here.
Byte* MemberData(SetMember* m) {
  return m->kind == 'a' ? reinterpret_cast<AtomicMember*>(m)->data : m->data;
}

// Verifies the closing digest, drops the digest member, converts record
// kinds and sets the atomic flags.
FinishResult CodesetFinish(uint32_t set, SetMember* digest) {
  Set* s = GetSet(set);
  // Record bodies must be lists (or nil) before any member is converted, so
  // that a refused file is still deleted as plain data.
  for (uint32_t i = 0; i < s->slotCount; ++i) {
    SetMember* m = s->slots[i];
    if (m && (m->kind == kRecordKind || m->kind == kRecordKindAlt)) {
      bool nil = m->length == 1 && m->data[0] == 0x00;
      if (!nil && !IsWellFormedList(m->data, m->length)) return kFinishInvalid;
    }
  }
  bool verify = digest && !(CodesetDigestOptions & kDigestNoVerify);
  if (digest) {
    // The reader accepts the digest only as the last record.
    s->slots[s->slotCount - 1] = nullptr;
    // Slot and byte counts shrink together, 4 being the size of a slot pointer, so the loaded set
    // ends at its last real record as if no digest had been there.
    s->slotCount -= 1;
    s->usedBytes -= 4;
  }
  uint8_t computed[kDigestSize];
  // The hash must run before the conversion loop below: it covers each header and body as stored
  // in the file, and conversion changes kinds. An empty slot counts as five zero bytes, the same
  // bytes the writer emits for it.
  if (verify) {
    Sha256State hash;
    Sha256Begin(&hash);
    static const Byte kEmpty[kRecordHeaderSize] = {0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < s->slotCount; ++i) {
      SetMember* m = s->slots[i];
      if (!m) {
        Sha256Update(&hash, kEmpty, kRecordHeaderSize);
        continue;
      }
      Byte header[kRecordHeaderSize];
      WriteHeader(header, m->length, m->kind);
      Sha256Update(&hash, header, kRecordHeaderSize);
      Sha256Update(&hash, MemberData(m), m->length);
    }
    Sha256Finish(&hash, computed);
  }
  for (uint32_t i = 0; i < s->slotCount; ++i) {
    SetMember* m = s->slots[i];
    if (!m) continue;
    if (m->kind == kRecordKind || m->kind == kRecordKindAlt) {
      // The conversion gets the slot's address and may put another block there, so m is not used
      // after it.
      m->kind = 'L';
      ConvertToRecordMember(&s->slots[i]);
    } else if (m->kind != kAtomicKind) {
      if (IsAtomicValue(m->data, m->length)) m->flags |= kMemberAtomic;
    }
  }
  bool mismatch = false;
  // Length is compared first so that memcmp reads only a digest of full size. The digest block is
  // no longer in a slot and has to be freed separately, after this comparison.
  if (verify) mismatch = digest->length != kDigestSize || std::memcmp(computed, digest->data, kDigestSize) != 0;
  if (digest) FreeMemberBlock(digest);
  return mismatch ? kFinishMismatch : kFinished;
}

int32_t FinishLoad(uint32_t set, SetMember* digest) {
  FinishResult r = CodesetFinish(set, digest);
  if (r == kFinishInvalid) {
    DeleteLoadedSet(set, true);
    AddIoFailure(kIoBadContent, 0);
    return -1;
  }
  if (r == kFinishMismatch) {
    DeleteLoadedSet(set, false);
    AddIoFailure(kIoDigestMismatch | kIoBadContent, 0);
    return -1;
  }
  return static_cast<int32_t>(set);
}

HANDLE OpenSetFileForReading(const char* path) {
  wchar_t wide[kLongPathChars];
  if (!MakeLongWidePath(path, wide, kLongPathChars)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // Other readers may open the file meanwhile, but the share mode keeps writers out, so the size
  // read later stays true during the load.
  return ZToolCreateFileW(wide, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Resource first, then the file. *openError gets the OS error of a failed
// open (0 otherwise).
int32_t LoadByName(uint8_t kind, const Byte* name, uint32_t length, char* record, uint32_t* openError) {
  *openError = 0;
  const Byte* image = nullptr;
  uint32_t size = 0;
  if (g_resourceLookup && g_resourceLookup(name, length, &image, &size))
    return CodesetReadMemory(image, size, kind);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (NormalizeSetPath(name, length, record))
    h = OpenSetFileForReading(record);
  else
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
  if (h == INVALID_HANDLE_VALUE) {
    *openError = GetLastError();
    if (!*openError) *openError = ERROR_FILE_NOT_FOUND;
    AddIoFailure(kIoOpenFailed, *openError);
    return -1;
  }
  return CodesetReadFile(kind, h);
}

}  // namespace

void SetSetResourceLookup(SetResourceLookup lookup) { g_resourceLookup = lookup; }

int32_t CodesetReadFile(uint8_t kind, void* file) {
  HANDLE h = static_cast<HANDLE>(file);
  LARGE_INTEGER size;
  // Offsets are 32-bit, so files of 4 GB or more are refused.
  if (!ZToolGetFileSizeEx(h, &size) || size.QuadPart < 0 || size.QuadPart >= 0x100000000ll) {
    uint32_t err = GetLastError();
    ZToolCloseHandle(h);
    AddIoFailure(kIoBadContent, err);
    return -1;
  }
  const uint32_t fileSize = size.LowPart;
  Byte* buf = nullptr;
  uint32_t bufSize = 0;
  if (!AcquireReadBuffer(&buf, &bufSize)) {
    ZToolCloseHandle(h);
    RaiseErrorExtra(72, 0x10000);
  }

  uint32_t set = CreateSet(kind);
  bool invalid = false;
  uint32_t osError = 0;
  uint32_t fileRead = 0;   // bytes taken from the file so far
  uint32_t consumed = 0;   // file offset of buf[bufPos]
  uint32_t bufPos = 0, bufEnd = 0;
  uint32_t records = 0, empties = 0;
  SetMember* digest = nullptr;
  Byte* dest = nullptr;
  uint32_t pending = 0;

  for (;;) {
    // First continue the current body from what the buffer holds. If the body is longer, the
    // buffer is now empty and the file pointer stands exactly at the next missing byte, which is
    // what lets the direct reads below bypass the buffer.
    if (pending) {
      uint32_t take = bufEnd - bufPos < pending ? bufEnd - bufPos : pending;
      std::memcpy(dest, buf + bufPos, take);
      dest += take;
      bufPos += take;
      consumed += take;
      pending -= take;
      if (!pending) continue;
      if (pending > bufSize / 2) {
        // Large bodies go straight into the member.
        while (pending) {
          DWORD ask = pending < kDirectReadLimit ? pending : kDirectReadLimit;
          DWORD got = 0;
          if (!ZToolReadFile(h, dest, ask, &got, nullptr) || got != ask) {
            osError = GetLastError();
            invalid = true;
            break;
          }
          dest += got;
          pending -= got;
          fileRead += got;
          consumed += got;
        }
        if (invalid) break;
        continue;
      }
    } else if (bufEnd - bufPos >= kRecordHeaderSize) {
      uint32_t len = ReadLength(buf + bufPos);
      uint8_t k = buf[bufPos + 4];
      // Cannot wrap: the five header bytes are in the buffer and so lie within the file. In a file
      // of 100 bytes, a header at 90 leaves rest = 5, and a length of 6 is refused before a member
      // is added for it.
      uint32_t rest = fileSize - consumed - kRecordHeaderSize;
      if (len > rest || !IsRecordKind(k) || (k == kEmptySlot && len != 0) || digest) {
        invalid = true;  // a record after the digest is refused too
        break;
      }
      bufPos += kRecordHeaderSize;
      consumed += kRecordHeaderSize;
      ++records;
      if (k == kEmptySlot) {
        ++empties;
        AddSetMember(set, -1, 0, 0, nullptr);
        continue;
      }
      SetMember* m = nullptr;
      AddSetMember(set, -1, k, len, &m);
      if (k == kDigestKind) digest = m;
      dest = MemberData(m);
      pending = len;
      continue;
    } else if (fileRead == fileSize) {
      if (bufEnd != bufPos) invalid = true;  // 1 to 4 bytes left over
      break;
    }
    // Refill: a header split across two reads is read again whole.
    uint32_t keep = bufEnd - bufPos;
    std::memmove(buf, buf + bufPos, keep);
    bufPos = 0;
    bufEnd = keep;
    uint32_t want = bufSize - keep;
    if (want > fileSize - fileRead) want = fileSize - fileRead;
    DWORD got = 0;
    if (!ZToolReadFile(h, buf + keep, want, &got, nullptr) || got == 0) {
      osError = GetLastError();
      invalid = true;
      break;
    }
    fileRead += got;
    bufEnd += got;
  }
  ZToolCloseHandle(h);
  // A file of zero bytes gives a set with no slots, but one holding nothing except empty records
  // is refused.
  if (!invalid && records > 0 && empties == records) invalid = true;
  if (invalid) {
    DeleteLoadedSet(set, true);
    AddIoFailure(kIoBadContent, osError);
    return -1;
  }
  return FinishLoad(set, digest);
}

int32_t CodesetReadMemory(const Byte* image, uint32_t size, uint8_t kind) {
  uint32_t set = CreateSet(kind);
  uint32_t pos = 0;
  SetMember* digest = nullptr;
  bool invalid = false;
  while (pos < size) {
    if (size - pos < kRecordHeaderSize) {
      invalid = true;
      break;
    }
    uint32_t len = ReadLength(image + pos);
    uint8_t k = image[pos + 4];
    // The test subtracts on the right because adding len to pos could wrap for a large len.
    if (len > size - pos - kRecordHeaderSize || !IsRecordKind(k) || digest) {
      invalid = true;
      break;
    }
    pos += kRecordHeaderSize;
    SetMember* m = nullptr;
    AddSetMember(set, -1, k, len, &m);
    if (m) {
      if (len) std::memcpy(MemberData(m), image + pos, len);
      if (k == kDigestKind) digest = m;
    }
    pos += len;
  }
  if (invalid) {
    DeleteLoadedSet(set, true);
    AddIoFailure(kIoBadContent, 0);
    return -1;
  }
  return FinishLoad(set, digest);
}

int32_t CodesetLoadByName(uint8_t kind, const Byte* name, uint32_t length) {
  uint32_t openError;
  return LoadByName(kind, name, length, LastLoadedSetName, &openError);
}

int32_t ToolsetCodesetLoad(const Byte* name, uint32_t length) {
  uint32_t openError;
  int32_t set = LoadByName('C', name, length, LastRunCodesetName, &openError);
  // openError is 0 when the open succeeded but the content was refused, so the extra value tells
  // the two cases apart.
  if (set < 0) RaiseErrorExtra(17, openError);
  return set;
}

// A leading digit picks a mapping handed over by the parent, by table entry: 12 gives 1 * 10 + 2,
// and the number ends at the first other byte, so 7x means entry 7. A list goes to the image
// cache; anything else, an empty value included, is taken as a name.
int32_t LoadCodeset(const Byte* value, uint32_t length) {
  if (length && value[0] >= '0' && value[0] <= '9') {
    uint32_t n = 0;
    for (uint32_t i = 0; i < length && value[i] >= '0' && value[i] <= '9'; ++i) n = n * 10 + (value[i] - '0');
    return CodesetMapLoad(n);
  }
  if (length && value[0] == 0x01) return LoadSetFile(value, length);
  return CodesetLoadByName('C', value, length);
}

void InitialCodesetLoad(const char* firstArgument) {
  const Byte* image = nullptr;
  uint32_t size = 0;
  int32_t set;
  if (g_resourceLookup && g_resourceLookup(nullptr, 0, &image, &size)) {
    set = CodesetReadMemory(image, size, 'C');
  } else {
    const char* arg = firstArgument ? firstArgument : "";
    HANDLE h = INVALID_HANDLE_VALUE;
    if (NormalizeSetPath(reinterpret_cast<const Byte*>(arg), static_cast<uint32_t>(std::strlen(arg)),
                         LastRunCodesetName))
      h = OpenSetFileForReading(LastRunCodesetName);
    if (h == INVALID_HANDLE_VALUE) EvaluatorFatalError("Bad argument to exe: Initial codeset is invalid");
    set = CodesetReadFile('C', h);
  }
  if (set < 0) RaiseError(17);
  CurrentCodeset = static_cast<uint32_t>(set);
}

}  // namespace vorka
