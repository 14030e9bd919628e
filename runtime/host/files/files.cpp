/*
 * Carries out the built-ins that open, read, search, write and manage files and folders. A routine
 * takes its argument from WorkingValue and leaves its answer there; ordinary failures mostly
 * answer empty, while others raise a numbered error. Open files sit on a read stack and a write
 * stack, and the current read file owns the single read buffer. The system's file pointer stands
 * behind the buffered bytes, so code that changes the read file or its position must account for
 * the unread part and empty the buffer. RegisterFileBuiltins connects the routines to dispatch,
 * and CloseAllFiles returns the shared state to its start.
 */
#include "files.h"
#include "file_common.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "clock.h"
#include "decimal.h"
#include "dispatch/dispatch.h"
#include "eval/datastack.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "foldkeep/ztool.h"
#include "io_failure.h"
#include "paths.h"
#include "system.h"
#include "eval/values/collation.h"
#include "sets/codeset_io.h"
#include "sets/codeset_records.h"
#include "sets/set_registry.h"
#include "sets/sha256.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace filework;


// How ReadLine treats a line for Gc: 0 drops control bytes other than tab, 1 keeps them and also
// appends the line end, and 2 keeps them without the end. CloseAllFiles sets it back to 0.
uint8_t LineOptionGc = 0;
uint8_t LineOptionGu = 0;

namespace {

// Block size of the line, byte and backward reads, and the largest line WriteLine joins with its
// end. It must not exceed kReadBufferSize, because FillReadBuffer does not check the size it is
// given.
constexpr uint32_t kLineBlock = 4096;

// `current` is held outside `saved`. The first open saves INVALID_HANDLE_VALUE, so `count` equals
// the number of open files, the current one included.
struct FileStack {
  HANDLE current = INVALID_HANDLE_VALUE;
  HANDLE saved[kSavedFileLimit];
  uint32_t count = 0;
};
FileStack g_read, g_write;

// Always the current read file's: emptied whenever that changes or moves.
struct ReadBufferState {
  Byte bytes[kReadBufferSize];
  uint32_t valid = 0;
  uint32_t position = 0;
} g_buffer;

void EmptyReadBuffer() { g_buffer.valid = g_buffer.position = 0; }
// Also the distance by which the system's file pointer is ahead of the byte the program will read
// next.
uint32_t Unread() { return g_buffer.valid - g_buffer.position; }

// ---- The read buffer ----

bool FillReadBuffer(uint32_t n) {
  if (g_read.current == INVALID_HANDLE_VALUE) return false;
  // Whatever was unread is discarded here, so callers refill when the position has reached the end
  // of the valid bytes.
  EmptyReadBuffer();
  DWORD got = 0;
  uint64_t timing = StartIoTiming();
  BOOL ok = ZToolReadFile(g_read.current, g_buffer.bytes, n, &got, nullptr);
  // Taken before the timing stops, since a later call may replace the last error.
  DWORD e = GetLastError();
  StopIoTiming(timing);
  if (!ok) {
    // A failed read counts as the end of the file.
    AddIoFailure(kIoReadFailed, e);
    return false;
  }
  g_buffer.valid = got;
  // A successful read of zero bytes is the end of the file; the buffer is then empty and a later
  // call tries again.
  return got != 0;
}

// The next byte without taking it; -1 at the end.
int PeekByte() {
  // Refilling here lets callers look across a block boundary, for instance at an LF whose CR was
  // the last byte of the block before.
  if (g_buffer.position == g_buffer.valid && !FillReadBuffer(kLineBlock)) return -1;
  return g_buffer.bytes[g_buffer.position];
}

bool SetReadPosition(int64_t distance, DWORD method) {
  LARGE_INTEGER d;
  d.QuadPart = distance;
  return ZToolSetFilePointerEx(g_read.current, d, nullptr, method) != 0;
}

// Moving by zero reports the pointer without changing it. For the read file this is the end of the
// buffered bytes, so callers subtract Unread() or the valid count.
bool FilePosition(HANDLE h, uint64_t* at) {
  LARGE_INTEGER zero, now;
  zero.QuadPart = 0;
  if (!ZToolSetFilePointerEx(h, zero, &now, FILE_CURRENT)) return false;
  *at = static_cast<uint64_t>(now.QuadPart);
  return true;
}

// ---- Opening and closing ----

// Every open pushes what was current, "none" included: eight opens fill the
// stack and the ninth is refused.
void PushFile(FileStack* s, HANDLE h) {
  // There is no bounds check here; the open routines test StackFull before they open the file.
  s->saved[s->count++] = s->current;
  s->current = h;
}

void PopFile(FileStack* s) {
  if (s->current == INVALID_HANDLE_VALUE) return;
  ZToolCloseHandle(s->current);
  // Popping the first file brings back the saved "none" and returns the count to zero.
  s->current = s->count ? s->saved[--s->count] : INVALID_HANDLE_VALUE;
}

bool StackFull(const FileStack& s) { return s.count == kSavedFileLimit; }

void RememberName(const uint8_t* v, uint32_t length, char* name) {
  char normal[kPathLimit + 1];
  // A path that cannot be normalised leaves the remembered name as it was.
  if (NormalizePath(v, v + length, normal)) std::memcpy(name, normal, std::strlen(normal) + 1);
}

HANDLE OpenPath(const WidePath& p, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  uint64_t timing = StartIoTiming();
  HANDLE h = RetryFileOperation(p.text, access, share, disposition, flags);
  // Read before StopIoTiming so that the recorded failure is that of the open.
  DWORD e = GetLastError();
  StopIoTiming(timing);
  if (h == INVALID_HANDLE_VALUE) AddIoFailure(kIoOpenFailed, e);
  return h;
}

void RunOr(uint32_t) {
  BeginIoBuiltin("Or");
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  if (!n) return AnswerEmpty();
  // Tested before the open, so a refusal leaves no handle without a place on the stack.
  if (StackFull(g_read)) RaiseError(32);
  WidePath p;
  ToWide(v.start, v.end, &p);
  HANDLE h = p.ok ? OpenPath(p, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN)
                  : INVALID_HANDLE_VALUE;
  if (!p.ok) AddIoFailure(kIoOpenFailed, ERROR_INVALID_NAME);
  // Up to here the current file and its buffer are untouched, so a failed open does not disturb
  // reading. On success the path stays in WorkingValue as the answer.
  if (h == INVALID_HANDLE_VALUE) return AnswerEmpty();
  // The file put aside resumes at the byte the program would have read next.
  if (g_read.current != INVALID_HANDLE_VALUE && Unread())
    SetReadPosition(-static_cast<int64_t>(Unread()), FILE_CURRENT);
  // Must follow the move above, which needs the unread count. With 4096 bytes buffered and 100
  // taken, the old file is moved back by 3996 before its buffered bytes are forgotten.
  EmptyReadBuffer();
  PushFile(&g_read, h);
  RememberName(v.start, n, LastReadFileName);
}

// Oc creates the file or empties an existing one; Ow requires the file to exist and continues at
// its end. Others may read the file while it is open here, but not write it.
void OpenForWriting(bool create) {
  BeginIoBuiltin(create ? "Oc" : "Ow");
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  if (!n) return AnswerEmpty();
  if (StackFull(g_write)) RaiseError(33);
  WidePath p;
  ToWide(v.start, v.end, &p);
  HANDLE h = p.ok ? OpenPath(p, GENERIC_WRITE, FILE_SHARE_READ, create ? CREATE_ALWAYS : OPEN_EXISTING,
                             WriteThroughFlag)
                  : INVALID_HANDLE_VALUE;
  if (!p.ok) AddIoFailure(kIoOpenFailed, ERROR_INVALID_NAME);
  if (h == INVALID_HANDLE_VALUE) return AnswerEmpty();
  PushFile(&g_write, h);
  RememberName(v.start, n, LastWriteFileName);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (!ZToolSetFilePointerEx(h, zero, nullptr, create ? FILE_BEGIN : FILE_END)) RaiseError(63);
}

void RunOw(uint32_t) { OpenForWriting(false); }
void RunOc(uint32_t) { OpenForWriting(true); }

void RunCr(uint32_t) {
  PopFile(&g_read);
  // The buffered bytes belong to the file just closed. The file that becomes current was moved to
  // its next unread byte when it was put aside, so an empty buffer resumes it correctly.
  EmptyReadBuffer();
}
void RunCw(uint32_t) { PopFile(&g_write); }

// ---- Lines ----

// The line is built at the data-stack top, one buffered stretch at a time.
struct LineOut {
  Byte* start;
  Byte* end;
  void Take(const Byte* from, uint32_t n, bool controlsDropped) {
    // Reserves for the full stretch even if control bytes will be dropped, so the copies below
    // need no further reservation.
    ReserveDataStackBytes(end, n);
    if (!controlsDropped) {
      std::memcpy(end, from, n);
      end += n;
      return;
    }
    // Runs of kept bytes go out in one copy.
    const Byte* stop = from + n;
    // Alternates between copying a kept run and skipping a dropped one: "a", 0x07, 0x08, "b"
    // becomes "ab" in two copies. Bytes from 0x20 upward, 0x7F included, are kept.
    while (from < stop) {
      const Byte* run = from;
      while (run < stop && (*run >= 0x20 || *run == '\t')) ++run;
      std::memcpy(end, from, static_cast<size_t>(run - from));
      end += run - from;
      from = run;
      while (from < stop && *from < 0x20 && *from != '\t') ++from;
    }
  }
  void Put(Byte c) {
    ReserveDataStackBytes(end, 1);
    *end++ = c;
  }
};

// The end byte that follows the one just taken, when it pairs with it.
bool TakePairedEnd(Byte pair) {
  // PeekByte answers -1 at the end of the file, which equals no byte value, so a line end there
  // stays unpaired.
  if (PeekByte() != pair) return false;
  ++g_buffer.position;
  return true;
}

// Looks for a line end in the buffered bytes; without one it takes the whole stretch, refills and
// looks again, so a line may span many blocks. With anyEnd false only CR ends a line, and an LF
// after it is taken along. With anyEnd true CR or LF ends it, and CR LF or LF CR counts as one
// end.
void ReadLine(bool anyEnd, uint8_t option, const char code[2]) {
  BeginIoBuiltin(code);
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  LineOut out = {DataStackTop, DataStackTop};
  bool dropControls = option == 0;
  for (;;) {
    // At the end of the file, what has been collected is the answer, so a last line without an end
    // is still returned.
    if (g_buffer.position == g_buffer.valid && !FillReadBuffer(kLineBlock)) break;
    const Byte* from = g_buffer.bytes + g_buffer.position;
    uint32_t n = Unread();
    const Byte* cr = static_cast<const Byte*>(std::memchr(from, '\r', n));
    const Byte* stop = cr;
    if (anyEnd) {
      // The search stops at the CR already found, so an LF counts only when it comes earlier.
      const Byte* lf = static_cast<const Byte*>(std::memchr(from, '\n', stop ? stop - from : n));
      if (lf) stop = lf;
    }
    if (!stop) {
      // Option 0 of Gc drops LF with the other control bytes; options 1 and
      // 2 keep it.
      out.Take(from, n, dropControls);
      g_buffer.position = g_buffer.valid;
      continue;
    }
    out.Take(from, static_cast<uint32_t>(stop - from), dropControls);
    // Copied out because looking for the paired byte may refill the buffer, after which `stop`
    // points at other data.
    Byte end = *stop;
    // The position must be past the end byte before TakePairedEnd looks at the following one. For
    // "ab", LF, CR, "cd" under Gu the two end bytes go together and the next line is "cd".
    g_buffer.position += static_cast<uint32_t>(stop - from) + 1;
    Byte pair = end == '\r' ? '\n' : '\r';
    bool paired = (anyEnd || end == '\r') && TakePairedEnd(pair);
    if (option == 1) {
      out.Put(end);
      if (paired) out.Put(pair);
    }
    break;
  }
  WorkingValue = {out.start, out.end};
}

void RunGc(uint32_t) { ReadLine(false, LineOptionGc, "Gc"); }
void RunGu(uint32_t) { ReadLine(true, LineOptionGu, "Gu"); }

// ---- Bytes and list values ----

void RunGn(uint32_t) {
  BeginIoBuiltin("Gn");
  ValueRange v = WorkingValue;
  uint64_t want = ParseDecimal64(v.start, v.end);
  if (g_read.current == INVALID_HANDLE_VALUE || want == 0) return AnswerEmpty();
  Byte* start = ResultPlace(v);
  if (start != DataStackTop) start = DataStackTop;
  Byte* out = start;
  // Copies block by block until the count is met; a file that ends sooner gives a shorter answer
  // and no error.
  while (want) {
    if (g_buffer.position == g_buffer.valid && !FillReadBuffer(kLineBlock)) break;
    uint32_t n = Unread();
    // After this limit n is no larger than what is still wanted, so the subtraction below cannot
    // pass zero.
    if (n > want) n = static_cast<uint32_t>(want);
    ReserveDataStackBytes(out, n);
    std::memcpy(out, g_buffer.bytes + g_buffer.position, n);
    out += n;
    g_buffer.position += n;
    want -= n;
  }
  WorkingValue = {start, out};
}

void RunGl(uint32_t) {
  BeginIoBuiltin("Gl");
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  int first = PeekByte();
  if (first < 0) return AnswerEmpty();
  // The byte was only looked at, so after error 3 it is still the next one to be read.
  if (first != 0x01) RaiseError(3);
  Byte* start = DataStackTop;
  Byte* out = start;
  uint32_t depth = 0;
  for (;;) {
    // The file ended before the list closed, which is error 66 rather than a short answer.
    if (g_buffer.position == g_buffer.valid && !FillReadBuffer(kLineBlock)) RaiseError(66);
    const Byte* from = g_buffer.bytes + g_buffer.position;
    uint32_t n = Unread(), i = 0;
    bool closed = false;
    // Depth follows the brackets across refills; {a|{b}} runs 1, 2, 1, 0 and closes at the last
    // byte. Because the first byte is 0x01, depth is at least 1 when a 0x02 is met.
    for (; i < n; ++i) {
      if (from[i] == 0x01) {
        ++depth;
      } else if (from[i] == 0x02 && --depth == 0) {
        ++i;
        closed = true;
        break;
      }
    }
    // Copies through the closing byte when it was found, otherwise the whole stretch, and moves
    // the read position by the same amount.
    ReserveDataStackBytes(out, i);
    std::memcpy(out, from, i);
    out += i;
    g_buffer.position += i;
    if (closed) break;
  }
  WorkingValue = {start, out};
}

void RunMF(uint32_t) {
  BeginIoBuiltin("MF");
  // The test may fill the buffer, but it takes no byte, so reading goes on from the same place.
  if (g_read.current == INVALID_HANDLE_VALUE || PeekByte() < 0) return AnswerEmpty();
  AnswerTrue();
}

// The whole file from its start, in one read; the data-stack space is taken
// before anything is read, so a file too large for it is error 59.
void RunGa(uint32_t) {
  BeginIoBuiltin("Ga");
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  EmptyReadBuffer();
  if (!SetReadPosition(0, FILE_BEGIN)) RaiseError(63);
  LARGE_INTEGER size;
  // Lengths on the data stack are 32 bits wide, so a file of 4 GB or more answers empty.
  if (!ZToolGetFileSizeEx(g_read.current, &size) || size.QuadPart >= (1LL << 32)) return AnswerEmpty();
  uint32_t n = static_cast<uint32_t>(size.QuadPart);
  Byte* out = DataStackTop;
  ReserveDataStackBytes(out, n);
  DWORD got = 0;
  uint64_t timing = StartIoTiming();
  BOOL ok = n == 0 || ZToolReadFile(g_read.current, out, n, &got, nullptr);
  DWORD e = GetLastError();
  StopIoTiming(timing);
  if (!ok) AddIoFailure(kIoReadFailed, e);
  // Uses the count actually read: a failed read that delivered nothing answers empty, and the file
  // pointer stays behind the bytes read.
  WorkingValue = {out, out + got};
}

// Loads the bytes before the buffer's first byte (at most 4096), the read
// position at their end; false at the file's start.
bool ReadPreviousBlock() {
  uint64_t at;
  if (!FilePosition(g_read.current, &at)) RaiseError(63);
  // The pointer stands behind the buffered bytes, so subtracting them gives the offset of the
  // buffer's first byte. At 10000 with 4096 valid that is 5904, and the block loaded is the 4096
  // bytes from 1808.
  uint64_t bufferStart = at - g_buffer.valid;
  if (bufferStart == 0) return false;
  uint64_t from = bufferStart > kLineBlock ? bufferStart - kLineBlock : 0;
  uint32_t n = static_cast<uint32_t>(bufferStart - from);
  EmptyReadBuffer();
  if (!SetReadPosition(static_cast<int64_t>(from), FILE_BEGIN)) RaiseError(63);
  DWORD got = 0;
  uint64_t timing = StartIoTiming();
  BOOL ok = ZToolReadFile(g_read.current, g_buffer.bytes, n, &got, nullptr);
  DWORD e = GetLastError();
  StopIoTiming(timing);
  // These bytes lie before a place already reached, so a short read is treated as a failure and
  // not as the end of the file.
  if (!ok || got != n) {
    AddIoFailure(kIoReadFailed, ok ? ERROR_HANDLE_EOF : e);
    RaiseError(66);
  }
  // With the position at the end nothing counts as unread, and the caller walks down through the
  // block.
  g_buffer.valid = g_buffer.position = n;
  return true;
}

// The list value that ends just before the read position, copied backwards
// and turned round; the read position is left at its first byte.
void RunGb(uint32_t) {
  BeginIoBuiltin("Gb");
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  // At the very start of the file there is no value to go back to, and the answer is empty.
  if (g_buffer.position == 0 && !ReadPreviousBlock()) return AnswerEmpty();
  // The byte just before the read position must close a list; anything else is error 66.
  if (g_buffer.bytes[g_buffer.position - 1] != 0x02) RaiseError(66);
  Byte* start = DataStackTop;
  Byte* out = start;
  uint32_t depth = 0;
  // Walking backwards, 0x02 raises the depth and 0x01 lowers it, so the loop ends at the 0x01 that
  // opens the outermost list.
  for (bool done = false; !done;) {
    if (g_buffer.position == 0 && !ReadPreviousBlock()) {
      AddIoFailure(kIoReadFailed, ERROR_NEGATIVE_SEEK);
      RaiseError(66);
    }
    // One reservation covers all that is left in the buffer, which is the most the inner loop can
    // copy.
    ReserveDataStackBytes(out, g_buffer.position);
    while (g_buffer.position) {
      Byte c = g_buffer.bytes[--g_buffer.position];
      *out++ = c;
      if (c == 0x02) {
        ++depth;
      } else if (c == 0x01 && --depth == 0) {
        done = true;
        break;
      }
    }
  }
  // Swaps the outer bytes inwards in place. A further Gb then reads the value before this one,
  // while Gl would read this same value again.
  for (Byte *a = start, *b = out - 1; a < b; ++a, --b) {
    Byte t = *a;
    *a = *b;
    *b = t;
  }
  WorkingValue = {start, out};
}

// ---- Searches over files of list values ----

constexpr uint32_t kSearchBlock = kReadBufferSize;
constexpr uint64_t kSearchFileLimit = 1ULL << 32;

// The read buffer walked block by block with the file offset of its first
// byte known, so that a value can be found again by its offset.
struct BlockReader {
  uint64_t base = 0;
  // Emptying the buffer also sets its valid count to zero, which Refill relies on when it adds
  // that count to `base`.
  void Seek(uint64_t at) {
    EmptyReadBuffer();
    if (!SetReadPosition(static_cast<int64_t>(at), FILE_BEGIN)) RaiseError(63);
    base = at;
  }
  bool Refill() {
    // Added before the fill, which replaces the valid count. Call it once the buffered bytes are
    // used up, or Offset() would skip some of them.
    base += g_buffer.valid;
    return FillReadBuffer(kSearchBlock);
  }
  // False also means that a byte is ready at the position, since an exhausted buffer is refilled
  // here.
  bool AtEnd() { return g_buffer.position == g_buffer.valid && !Refill(); }
  uint64_t Offset() const { return base + g_buffer.position; }
};

uint64_t SearchFileSize() {
  LARGE_INTEGER size;
  if (!ZToolGetFileSizeEx(g_read.current, &size) || static_cast<uint64_t>(size.QuadPart) >= kSearchFileLimit)
    RaiseError(46);
  return static_cast<uint64_t>(size.QuadPart);
}

// The list value at the reader's position, copied to `out` across refills;
// false when the file ends inside it.
bool CopyValue(BlockReader* r, Byte* out, Byte** outEnd) {
  uint32_t depth = 0;
  for (;;) {
    if (r->AtEnd()) return false;
    const Byte* from = g_buffer.bytes + g_buffer.position;
    uint32_t n = Unread(), i = 0;
    bool closed = false;
    for (; i < n; ++i) {
      if (from[i] == 0x01) {
        ++depth;
      } else if (from[i] == 0x02 && --depth == 0) {
        ++i;
        closed = true;
        break;
      }
    }
    ReserveDataStackBytes(out, i);
    std::memcpy(out, from, i);
    out += i;
    g_buffer.position += i;
    if (closed) {
      *outEnd = out;
      return true;
    }
  }
}

// Where the working copies of values go: above the key when the key lies
// on the data stack.
Byte* ScratchAbove(ValueRange key) { return ResultPlace(key) == key.end ? key.end : DataStackTop; }

// The records lie in collation order: halve the byte range with one block
// read per step, then scan what is left value by value.
void RunBF(uint32_t) {
  ValueRange key = WorkingValue;
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  uint64_t size = SearchFileSize();
  Byte* scratch = ScratchAbove(key);
  BlockReader r;
  uint64_t low = 0, high = size;
  // `low` stays at the start of a value below the key, or at the start of the file, and `high` at
  // a place from which the search need not go on. Ranges shorter than one block are left to the
  // scan.
  while (high - low >= kSearchBlock) {
    uint64_t mid = low + (high - low) / 2;
    r.Seek(mid);
    r.Refill();
    // The first value that starts in the block: 0x01 right after a 0x02.
    const Byte* b = g_buffer.bytes;
    uint32_t n = g_buffer.valid, i = 0;
    while (i + 1 < n && !(b[i] == 0x02 && b[i + 1] == 0x01)) ++i;
    if (i + 1 >= n || mid + i + 1 >= high) {
      // No value starts between the middle and the top: the value holding
      // the middle began in the lower half.
      high = mid;
      continue;
    }
    g_buffer.position = i + 1;
    // Lies above the middle and, by the test above, below `high`, so either assignment after the
    // comparison narrows the range.
    uint64_t at = r.Offset();
    Byte* end;
    // A value that the file cuts off counts as lying above the key.
    if (!CopyValue(&r, scratch, &end)) {
      high = at;
      continue;
    }
    if (CollateCompareListsBounded(scratch, end, key.start, key.end) == kCollateLess) low = at;
    else high = at;
  }
  // The rest is scanned from `low`, which is the start of a value (or of
  // the file); the scan may run past `high`, where a value not below the
  // key starts.
  r.Seek(low);
  bool hit = false;
  uint64_t stop = size;
  for (;;) {
    while (!r.AtEnd() && g_buffer.bytes[g_buffer.position] != 0x01) ++g_buffer.position;
    if (r.AtEnd()) break;
    uint64_t at = r.Offset();
    Byte* end;
    if (!CopyValue(&r, scratch, &end)) break;
    int c = CollateCompareListsBounded(scratch, end, key.start, key.end);
    // Values below the key are passed over; the first that is not below decides, as the hit or as
    // the place where the key would belong.
    if (c == kCollateLess) continue;
    hit = c == kCollateEqual;
    stop = at;
    break;
  }
  // Leaves the read position at the match, at the first greater value, or at the end of the file.
  // On a match WorkingValue is still the key.
  r.Seek(stop);
  EmptyReadBuffer();
  if (!hit) AnswerEmpty();
}

// The key's elements each equal the start of the record's element at the
// same place.
bool RecordMatches(const Byte* rec, const Byte* recEnd, const Element* key, uint32_t keyCount) {
  // At most 64 elements are compared. A key {ab|c} matches {abc|cd|x}, and an empty key element
  // matches whatever stands in its place.
  Element e[64];
  uint32_t n = ListElements(rec, static_cast<uint32_t>(recEnd - rec), e, 64);
  if (n < keyCount) return false;
  for (uint32_t i = 0; i < keyCount; ++i) {
    size_t k = key[i].end - key[i].start;
    if (static_cast<size_t>(e[i].end - e[i].start) < k || std::memcmp(e[i].start, key[i].start, k) != 0) return false;
  }
  return true;
}

// Forward from the read position, block by block; a record must fit in one
// block.
void RunAF(uint32_t) {
  ValueRange v = WorkingValue;
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  uint64_t size = SearchFileSize();
  Element key[64];
  // A value that is not a list has no elements and answers empty without moving the read position.
  uint32_t keyCount = ListElements(v.start, v.length(), key, 64);
  if (!keyCount) return AnswerEmpty();
  uint64_t at;
  if (!FilePosition(g_read.current, &at)) RaiseError(63);
  // Turns the pointer behind the buffer into the offset of the next unread byte.
  at -= Unread();
  BlockReader r;
  while (at < size) {
    r.Seek(at);
    if (!r.Refill()) break;
    const Byte* b = g_buffer.bytes;
    uint32_t n = g_buffer.valid, i = 0;
    while (i < n) {
      if (b[i] != 0x01) {
        ++i;
        continue;
      }
      // Follows the brackets from the record's 0x01 to its closing 0x02 within this block; j equal
      // to n means that it runs past the block.
      uint32_t depth = 0, j = i;
      for (; j < n; ++j) {
        if (b[j] == 0x01) ++depth;
        else if (b[j] == 0x02 && --depth == 0) break;
      }
      if (j == n) break;
      if (RecordMatches(b + i, b + j + 1, key, keyCount)) {
        // Moves back to the record's first byte, so that a following Gl reads the match;
        // WorkingValue keeps the key.
        r.Seek(at + i);
        return;
      }
      i = j + 1;
    }
    // With i at zero, starting the next block at the same record would make no progress, so the
    // search has to end here.
    if (i == 0) {
      // The record that starts the block does not end in it.
      if (at + n < size) RaiseError(11);
      break;  // the file ends inside it
    }
    // The next block starts at the record that ran past this one.
    at += i;
  }
  // Without a match the read position is left at the end of the file.
  r.Seek(size);
  AnswerEmpty();
}

// ---- Sets written as codeset files ----

struct SetFileSink : RecordSink {
  // The owner sets the handle and begins the hash before the first write. After a failed write
  // `error` holds the reason, with ERROR_WRITE_FAULT standing for a write that succeeded but was
  // short.
  HANDLE file;
  Sha256State hash;
  DWORD error = 0;
  bool Write(const Byte* p, uint32_t n) override {
    DWORD done = 0;
    uint64_t timing = StartIoTiming();
    BOOL ok = ZToolWriteFile(file, p, n, &done, nullptr);
    StopIoTiming(timing);
    if (!ok || done != n) {
      error = ok ? ERROR_WRITE_FAULT : GetLastError();
      return false;
    }
    Sha256Update(&hash, p, n);
    return true;
  }
};

// {set number | path}: the set as a codeset file closed by its digest
// record; PF then deletes the set.
void WriteSetFile(bool thenDelete) {
  BeginIoBuiltin(thenDelete ? "PF" : "WF");
  ValueRange v = WorkingValue;
  if (!v.length() || v.start[0] != 0x01) RaiseError(3);
  Element e[3];
  uint32_t n = ListElements(v.start, v.length(), e, 3);
  // The path must be present and not empty; elements after the second are ignored.
  if (n < 2 || e[1].start == e[1].end) RaiseError(4);
  uint32_t number = ParseDecimal(e[0].start, e[0].end);
  // A set that does not exist cannot be written: 69 as for any failed write.
  Set* s = FindSet(number);
  WidePath p;
  // Checked before the open, because CREATE_ALWAYS would empty an existing file even though there
  // is no set to write.
  if (!s || s == kSetOutOfRange || !ToWide(e[1].start, e[1].end, &p)) RaiseError(69);
  RememberName(e[1].start, static_cast<uint32_t>(e[1].end - e[1].start), LastWrittenSetName);
  HANDLE h = OpenPath(p, GENERIC_WRITE, 0, CREATE_ALWAYS, WriteThroughFlag);
  if (h == INVALID_HANDLE_VALUE) RaiseError(69);
  SetFileSink sink;
  sink.file = h;
  Sha256Begin(&sink.hash);
  bool ok = WriteSetRecords(s, &sink);
  Byte digest[codeset_file::kDigestRecordSize];
  // The digest is placed behind the room for its record header and covers the records written so
  // far. The digest record itself goes through Write afterwards and is not part of it.
  Sha256Finish(&sink.hash, digest + codeset_file::kRecordHeaderSize);
  codeset_file::WriteHeader(digest, codeset_file::kDigestSize, codeset_file::kDigestKind);
  if (ok) ok = sink.Write(digest, codeset_file::kDigestRecordSize);
  // Closed before the outcome is looked at, so that raising the error does not leave the handle
  // open.
  ZToolCloseHandle(h);
  if (!ok) {
    AddIoFailure(kIoBadContent, sink.error);
    RaiseError(69);
  }
  // Reached only after the digest record was written, so a PF that raises error 69 keeps the set.
  if (thenDelete) DeleteSetChecked(number);
}

void RunPF(uint32_t) { WriteSetFile(true); }
void RunWF(uint32_t) { WriteSetFile(false); }

// ---- Positions ----

void RunFF(uint32_t) {
  if (g_read.current == INVALID_HANDLE_VALUE) return;
  EmptyReadBuffer();
  if (!SetReadPosition(0, FILE_BEGIN)) RaiseError(63);
}

void RunEF(uint32_t) {
  if (g_read.current == INVALID_HANDLE_VALUE) return;
  EmptyReadBuffer();
  if (!SetReadPosition(0, FILE_END)) RaiseError(63);
}

void RunTF(uint32_t) {
  ValueRange v = WorkingValue;
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  LARGE_INTEGER size;
  if (!ZToolGetFileSizeEx(g_read.current, &size)) return AnswerEmpty();
  uint64_t to = ParseDecimal64(v.start, v.end);
  EmptyReadBuffer();
  // A target beyond the end moves to the end and answers empty; a target equal to the size is
  // allowed and is answered as a number.
  if (to > static_cast<uint64_t>(size.QuadPart)) {
    if (!SetReadPosition(0, FILE_END)) RaiseError(63);
    return AnswerEmpty();
  }
  if (!SetReadPosition(static_cast<int64_t>(to), FILE_BEGIN)) RaiseError(63);
  AnswerDecimal(to);
}

void RunVF(uint32_t) {
  uint64_t at;
  if (g_read.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  if (!FilePosition(g_read.current, &at)) RaiseError(63);
  // With 4096 bytes buffered and 10 taken, the pointer is at 4096, 4086 are unread, and the answer
  // is 10.
  AnswerDecimal(at - Unread());
}

void RunHF(uint32_t) {
  uint64_t at;
  if (g_write.current == INVALID_HANDLE_VALUE) return AnswerEmpty();
  if (!FilePosition(g_write.current, &at)) RaiseError(63);
  // Writes are not buffered in this code, so the pointer needs no correction.
  AnswerDecimal(at);
}

// ---- Writing ----

void WriteBytes(const void* bytes, uint32_t n) {
  if (!n) return;
  DWORD done = 0;
  uint64_t timing = StartIoTiming();
  BOOL ok = ZToolWriteFile(g_write.current, bytes, n, &done, nullptr);
  StopIoTiming(timing);
  // A write that stores fewer bytes than asked is an error just like one that fails.
  if (!ok || done != n) RaiseError(64);
}

void WriteLine(const char* end, uint32_t endLength) {
  // Without a write file the value passes through unchanged and nothing is raised.
  if (g_write.current == INVALID_HANDLE_VALUE) return;
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  // A short line goes out with its end in one call.
  Byte line[kLineBlock];
  // The limit includes the end: 4094 bytes with CR LF fill the block exactly, and 4095 go out in
  // two writes.
  if (endLength && n + endLength <= sizeof line) {
    std::memcpy(line, v.start, n);
    std::memcpy(line + n, end, endLength);
    return WriteBytes(line, n + endLength);
  }
  WriteBytes(v.start, n);
  WriteBytes(end, endLength);
}

void RunPn(uint32_t) { WriteLine("", 0); }
void RunPc(uint32_t) { WriteLine("\r\n", 2); }
void RunPu(uint32_t) { WriteLine("\n", 1); }

void RunPl(uint32_t) {
  if (g_write.current == INVALID_HANDLE_VALUE) return;
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  if (!n) return AnswerEmpty();
  if (v.start[0] != 0x01) RaiseError(3);
  // The brackets must balance and close exactly at the value's end.
  int32_t depth = 0;
  // The value is checked completely before the first byte is written. {a}b fails at the closing
  // bracket because a byte follows it, and {a|{b} fails after the loop with depth 1.
  for (uint32_t i = 0; i < n; ++i) {
    if (v.start[i] == 0x01) ++depth;
    else if (v.start[i] == 0x02 && --depth < 0) RaiseError(3);
    if (depth == 0 && i + 1 < n) RaiseError(3);
  }
  if (depth) RaiseError(3);
  WriteBytes(v.start, n);
}

// ---- Whole files ----

// The built-ins that answer with their path on success.
template <bool (*Operation)(const WidePath&)>
void PathOperation(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  // The operation runs only for a path that is not empty and was accepted. On success WorkingValue
  // is left alone, which makes the path the answer.
  if (!v.length() || !ToWide(v.start, v.end, &p) || !Operation(p)) AnswerEmpty();
}

bool CreateNewFile(const WidePath& p) {
  BeginIoBuiltin("IF");
  uint64_t timing = StartIoTiming();
  // CREATE_NEW fails when the name exists, so an existing file is not changed; a new one is closed
  // at once and stays empty.
  HANDLE h = RetryFileOperation(p.text, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  DWORD e = GetLastError();
  StopIoTiming(timing);
  if (h == INVALID_HANDLE_VALUE) {
    AddIoFailure(kIoNoTempFile, e);
    return false;
  }
  ZToolCloseHandle(h);
  return true;
}

bool DeletePath(const WidePath& p) { return RetryFileOperationShort(p.text); }
bool DeleteAnyAttributes(const WidePath& p) { return DeleteAsKF(p.text); }

bool MakeReadOnly(const WidePath& p) {
  DWORD a = ZToolGetFileAttributesW(p.text);
  // Adds the read-only bit to the attributes already there instead of replacing them.
  return a != INVALID_FILE_ATTRIBUTES && ZToolSetFileAttributesW(p.text, a | FILE_ATTRIBUTE_READONLY);
}

bool IsPlainFile(const WidePath& p) {
  DWORD a = ZToolGetFileAttributesW(p.text);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsEncryptedFile(const WidePath& p) { return ZToolIsRegisteredFileW(p.text) == 1; }

void RunOF(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  if (v.length() && ToWide(v.start, v.end, &p) && IsEncryptedFile(p)) return AnswerTrue();
  AnswerEmpty();
}

constexpr char kEncryptedPrefix[] = "KxEF\\";
constexpr uint32_t kEncryptedPrefixLength = 5;

void RunJF(uint32_t) {
  ValueRange v = WorkingValue;
  uint32_t n = v.length();
  // A path that already has the prefix is returned as it is, so applying JF twice adds it once.
  if (n >= kEncryptedPrefixLength && std::memcmp(v.start, kEncryptedPrefix, kEncryptedPrefixLength) == 0) return;
  // The longer value is built as a new one, above the argument when that lies at the top of the
  // data stack.
  Byte* out = ResultPlace(v) == v.end ? v.end : DataStackTop;
  ReserveDataStackBytes(out, n + kEncryptedPrefixLength);
  std::memmove(out + kEncryptedPrefixLength, v.start, n);
  std::memcpy(out, kEncryptedPrefix, kEncryptedPrefixLength);
  WorkingValue = {out, out + n + kEncryptedPrefixLength};
}

void RunSF(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  if (!v.length() || !ToWide(v.start, v.end, &p)) return AnswerEmpty();
  // This open is not retried: a file that cannot be opened at once answers empty. Sharing read,
  // write and delete lets it succeed beside other users of the file.
  HANDLE h = ZToolCreateFileW(p.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return AnswerEmpty();
  LARGE_INTEGER size;
  BOOL ok = ZToolGetFileSizeEx(h, &size);
  ZToolCloseHandle(h);
  if (!ok) return AnswerEmpty();
  AnswerDecimal(static_cast<uint64_t>(size.QuadPart));
}

// {source|target}: error 4 for copies when an element is missing; moves of
// anything but a two-element list answer empty.
bool SourceAndTarget(WidePath* source, WidePath* target, bool missingIsError) {
  ValueRange v = WorkingValue;
  // Room for a third element makes a longer list count as 3, so it is refused instead of being cut
  // to two.
  Element e[3];
  uint32_t n = ListElements(v.start, v.length(), e, 3);
  if (n != 2 || e[0].start == e[0].end || e[1].start == e[1].end) {
    if (missingIsError) RaiseError(4);
    return false;
  }
  return ToWide(e[0].start, e[0].end, source) && ToWide(e[1].start, e[1].end, target);
}

void CopyFileBuiltin(bool failIfExists) {
  WidePath source, target;
  // CF refuses an existing target and RF replaces it; on success the list itself remains as the
  // answer.
  if (!SourceAndTarget(&source, &target, true) || !ZToolCopyFileW(source.text, target.text, failIfExists))
    AnswerEmpty();
}
void RunCF(uint32_t) { CopyFileBuiltin(true); }
void RunRF(uint32_t) { CopyFileBuiltin(false); }

void RunNF(uint32_t) {
  WidePath source, target;
  if (!SourceAndTarget(&source, &target, false) || !ZToolMoveFileW(source.text, target.text)) AnswerEmpty();
}

// Takes effect for files that Ow, Oc, WF or PF open afterwards; those already open keep the mode
// they were opened with.
void RunZF(uint32_t) { WriteThroughFlag = WorkingValue.length() ? FILE_FLAG_WRITE_THROUGH : FILE_ATTRIBUTE_NORMAL; }

// ---- Attributes and times ----

DWORD LetterBit(const Element& e) {
  if (e.end - e.start != 1) return 0;
  // Clearing 0x20 turns a lower-case letter into its capital, 'r' (0x72) into 'R' (0x52). Unknown
  // letters give 0.
  return AttributeBitOfLetter(static_cast<char>(*e.start & ~0x20));
}

void AnswerAttributes(const wchar_t* path) {
  DWORD a = ZToolGetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return AnswerEmpty();
  // Large enough for the 13 bytes that the longest attribute list takes.
  uint8_t list[16];
  AnswerBytes(list, AttributeLetters(a, list));
}

void RunVZ(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  if (!v.length() || !ToWide(v.start, v.end, &p)) return AnswerEmpty();
  AnswerAttributes(p.text);
}

constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                      FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

void ChangeAttributes(bool add) {
  ValueRange v = WorkingValue;
  Element e[16];
  uint32_t n = ListElements(v.start, v.length(), e, 16);
  WidePath p;
  if (n < 2 || e[0].start == e[0].end || !ToWide(e[0].start, e[0].end, &p)) return AnswerEmpty();
  DWORD named = 0;
  // Unknown letters add nothing and are ignored as long as at least one known letter is named.
  for (uint32_t i = 1; i < n; ++i) named |= LetterBit(e[i]);
  if (!named) return AnswerEmpty();
  DWORD a = ZToolGetFileAttributesW(p.text);
  if (a == INVALID_FILE_ATTRIBUTES) return AnswerEmpty();
  DWORD keep = a & kSettableAttributes;
  DWORD result;
  if (add) {
    // N alone means exactly normal; with other letters it is dropped.
    if (named == FILE_ATTRIBUTE_NORMAL) result = FILE_ATTRIBUTE_NORMAL;
    else result = (keep | named) & ~FILE_ATTRIBUTE_NORMAL;
  } else {
    // N is ignored when removing, since "normal" means the absence of the other attributes.
    result = keep & ~(named & ~FILE_ATTRIBUTE_NORMAL);
  }
  // Drops bits such as COMPRESSED, which SetFileAttributes cannot change.
  result &= kSettableAttributes | FILE_ATTRIBUTE_NORMAL;
  // Removing R from a file whose only attribute is R leaves zero; NORMAL is the value that clears
  // the attributes.
  if (result == 0) result = FILE_ATTRIBUTE_NORMAL;
  if (!ZToolSetFileAttributesW(p.text, result)) return AnswerEmpty();
  // Reads the attributes again, so the answer shows what the file has now and not what was asked
  // for.
  AnswerAttributes(p.text);
}

void RunUZ(uint32_t) { ChangeAttributes(false); }
void RunWZ(uint32_t) { ChangeAttributes(true); }

constexpr char kEncryptedPrefixText[] = "KxEF\\";

// A path's last-write time, or the creation time of {path}, as local time.
void RunUF(uint32_t) {
  ValueRange v = WorkingValue;
  const uint8_t* start = v.start;
  const uint8_t* end = v.end;
  bool creation = false;
  Element e[2];
  if (v.length() && v.start[0] == 0x01) {
    // With room for two elements, a longer list gives 2 and is refused along with an empty one.
    if (ListElements(v.start, v.length(), e, 2) != 1) return AnswerEmpty();
    start = e[0].start;
    end = e[0].end;
    creation = true;
  }
  // The times are those of the file on disk, which carries no prefix.
  if (end - start > 5 && std::memcmp(start, kEncryptedPrefixText, 5) == 0) start += 5;
  WidePath p;
  if (start == end || !ToWide(start, end, &p)) return AnswerEmpty();
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(p.text, GetFileExInfoStandard, &data)) return AnswerEmpty();
  const FILETIME& t = creation ? data.ftCreationTime : data.ftLastWriteTime;
  uint8_t text[64];
  // Joins the two 32-bit halves of the FILETIME into one 64-bit count.
  uint32_t n = FileTimeToLocalText((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime, false, text);
  if (!n) return AnswerEmpty();
  AnswerBytes(text, n);
}

// {year|month|day|hour|minute|second} local: the write file's last-write time.
void RunYF(uint32_t) {
  ValueRange v = WorkingValue;
  Element e[7];
  if (g_write.current == INVALID_HANDLE_VALUE || ListElements(v.start, v.length(), e, 7) != 6) return AnswerEmpty();
  uint32_t f[6];
  for (int i = 0; i < 6; ++i) {
    // At most four digits keep each number within 9999, so it fits the 16-bit fields of
    // SYSTEMTIME.
    if (e[i].start == e[i].end || e[i].end - e[i].start > 4) return AnswerEmpty();
    for (const uint8_t* c = e[i].start; c < e[i].end; ++c)
      if (*c < '0' || *c > '9') return AnswerEmpty();
    f[i] = ParseDecimal(e[i].start, e[i].end);
  }
  if (f[0] < 1980) return AnswerEmpty();
  SYSTEMTIME local = {}, utc;
  local.wYear = static_cast<WORD>(f[0]);
  local.wMonth = static_cast<WORD>(f[1]);
  local.wDay = static_cast<WORD>(f[2]);
  local.wHour = static_cast<WORD>(f[3]);
  local.wMinute = static_cast<WORD>(f[4]);
  local.wSecond = static_cast<WORD>(f[5]);
  FILETIME ft;
  // Month, day and time ranges are left to the conversions, which fail for impossible dates and so
  // give an empty answer. A null time zone means the one currently set.
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft) ||
      !SetFileTime(g_write.current, nullptr, nullptr, &ft))
    AnswerEmpty();
}

// ---- Folders ----

bool IsFolder(const WidePath& p) {
  DWORD a = ZToolGetFileAttributesW(p.text);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateOneFolder(const wchar_t* path) {
  uint64_t timing = StartIoTiming();
  BOOL ok = ZToolCreateDirectoryW(path, FileSecurityAttributes());
  StopIoTiming(timing);
  return ok != 0;
}

// Where the first level below the root begins: after "X:\" or after the
// share of a "UNC\server\share\" path.
uint32_t FirstLevel(const wchar_t* w) {
  // In \\?\C:\a the colon is at index 5 and the answer is 7, the index of "a". In \\?\UNC\srv\sh\a
  // the server and share are stepped over and the answer is 15. Zero means that no root was
  // recognised.
  const wchar_t* colon = wcschr(w, L':');
  if (colon && colon[1] == L'\\') return static_cast<uint32_t>(colon - w) + 2;
  const wchar_t* unc = wcsstr(w, L"UNC\\");
  if (!unc) return 0;
  const wchar_t* at = unc + 4;
  for (int parts = 0; parts < 2 && at; ++parts) {
    at = wcschr(at, L'\\');
    if (at) ++at;
  }
  return at ? static_cast<uint32_t>(at - w) : 0;
}

// Every missing level; a level that exists as a file or cannot be made
// ends it.
bool CreateEveryLevel(WidePath* p) {
  uint32_t first = FirstLevel(p->text);
  if (!first) return false;
  size_t n = wcslen(p->text);
  while (n > first && p->text[n - 1] == L'\\') p->text[--n] = 0;
  // Runs to i equal to n so that the last level, which has no backslash behind it, is handled too.
  // C:\a\b tries C:\a and then C:\a\b.
  for (size_t i = first; i <= n; ++i) {
    if (i < n && p->text[i] != L'\\') continue;
    wchar_t saved = p->text[i];
    // Cuts the path at this level for the calls below; the saved character is put back before the
    // next level.
    p->text[i] = 0;
    DWORD a = ZToolGetFileAttributesW(p->text);
    bool ok = a != INVALID_FILE_ATTRIBUTES ? (a & FILE_ATTRIBUTE_DIRECTORY) != 0 : CreateOneFolder(p->text);
    p->text[i] = saved;
    // Levels made before the failure are left in place.
    if (!ok) return false;
  }
  return true;
}

// Depth first; links (reparse points) are removed themselves, never entered,
// so nothing outside the tree is touched.
bool RemoveTree(wchar_t* path, size_t length) {
  // The recursion shares one buffer of kWidePathCapacity characters, so there must be room for the
  // pattern and its terminator. Each step cuts the text back to `length` before going on.
  if (length + 3 >= kWidePathCapacity) return false;
  wcscpy(path + length, L"\\*");
  WIN32_FIND_DATAW d;
  HANDLE find = ZToolFindFirstFileW(path, &d);
  path[length] = 0;
  bool ok = true;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (!wcscmp(d.cFileName, L".") || !wcscmp(d.cFileName, L"..")) continue;
      size_t name = wcslen(d.cFileName);
      // A name that does not fit is passed over and makes the result false, while the remaining
      // entries are still removed.
      if (length + 1 + name + 3 >= kWidePathCapacity) {
        ok = false;
        continue;
      }
      path[length] = L'\\';
      wcscpy(path + length + 1, d.cFileName);
      if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The removal stands before "&& ok" so that it runs even when an earlier entry has failed.
        if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ok = RemoveDirectoryW(path) && ok;
        else ok = RemoveTree(path, length + 1 + name) && ok;
      } else {
        ok = DeleteAsKF(path) && ok;
      }
      path[length] = 0;
    } while (ZToolFindNextFileW(find, &d));
    // Closed before the folder is removed, because an open search keeps the folder in use.
    ZToolFindClose(find);
  }
  uint64_t timing = StartIoTiming();
  ok = RemoveFolderWithRetry(path) && ok;
  StopIoTiming(timing);
  return ok;
}

// A path, or {path} for the whole form (every level, the whole tree).
bool FolderArgument(WidePath* p, bool* whole) {
  ValueRange v = WorkingValue;
  *whole = false;
  if (!v.length()) return false;
  if (v.start[0] != 0x01) return ToWide(v.start, v.end, p);
  Element e[2];
  // The list must hold exactly one element that is not empty; `whole` stays false for a refused
  // argument.
  if (ListElements(v.start, v.length(), e, 2) != 1 || e[0].start == e[0].end) return false;
  *whole = true;
  return ToWide(e[0].start, e[0].end, p);
}

void RunQD(uint32_t) {
  ValueRange v = WorkingValue;
  WidePath p;
  if (!v.length() || !ToWide(v.start, v.end, &p) || !IsFolder(p)) AnswerEmpty();
}

void RunID(uint32_t) {
  WidePath p;
  bool whole;
  // The two forms differ for a folder that already exists: the plain form fails and answers empty,
  // while {path} accepts it.
  if (!FolderArgument(&p, &whole) || !(whole ? CreateEveryLevel(&p) : CreateOneFolder(p.text))) AnswerEmpty();
}

void RunDD(uint32_t) {
  WidePath p;
  bool whole;
  if (!FolderArgument(&p, &whole)) return AnswerEmpty();
  // Folders are plain; the files in them are found by their names on disk.
  DropEncryptedPrefix(&p);
  // The length without trailing backslashes is what RemoveTree needs, as it appends its own
  // separator.
  size_t n = wcslen(p.text);
  while (n > 1 && p.text[n - 1] == L'\\') p.text[--n] = 0;
  bool ok;
  if (whole) {
    ok = RemoveTree(p.text, n);
  } else {
    uint64_t timing = StartIoTiming();
    // The plain form removes only an empty folder; one that still has entries is retried up to the
    // limit and then answers empty.
    ok = RemoveFolderWithRetry(p.text);
    StopIoTiming(timing);
  }
  if (!ok) AnswerEmpty();
}

// ---- The exit registry ----

void RemoveRegistered(const uint8_t* list, uint32_t length, bool folders) {
  const uint8_t* at = list;
  const uint8_t* end = list + length;
  // Anything that is not at least an opening and a closing byte counts as having no entries.
  if (length < 2 || *at != 0x01) return;
  ++at;
  while (at < end) {
    const uint8_t* stop = at;
    while (stop < end && *stop != 0x03 && *stop != 0x02) ++stop;
    WidePath p;
    // Empty entries and refused paths are skipped, and the outcome of a removal is not checked, so
    // one failure does not stop the rest.
    if (stop > at && ToWide(at, stop, &p)) {
      if (folders) {
        DropEncryptedPrefix(&p);
        RemoveFolderWithRetry(p.text);
      }
      else DeleteAsKF(p.text);
    }
    if (stop >= end || *stop == 0x02) break;
    at = stop + 1;
  }
}

struct Row {
  char first, second;
  BuiltinRoutine routine;
};

// The two letters are case-sensitive, so Gn and a name in capitals would differ. NF and ND share
// one routine, which moves files and folders alike.
const Row kFileBuiltins[] = {
    {'O', 'r', RunOr},
    {'O', 'w', RunOw},
    {'O', 'c', RunOc},
    {'C', 'r', RunCr},
    {'C', 'w', RunCw},
    {'G', 'c', RunGc},
    {'G', 'u', RunGu},
    {'G', 'n', RunGn},
    {'G', 'l', RunGl},
    {'M', 'F', RunMF},
    {'F', 'F', RunFF},
    {'E', 'F', RunEF},
    {'T', 'F', RunTF},
    {'V', 'F', RunVF},
    {'H', 'F', RunHF},
    {'P', 'n', RunPn},
    {'P', 'c', RunPc},
    {'P', 'u', RunPu},
    {'P', 'l', RunPl},
    {'I', 'F', PathOperation<CreateNewFile>},
    {'D', 'F', PathOperation<DeletePath>},
    {'K', 'F', PathOperation<DeleteAnyAttributes>},
    {'L', 'F', PathOperation<MakeReadOnly>},
    {'Q', 'F', PathOperation<IsPlainFile>},
    {'O', 'F', RunOF},
    {'J', 'F', RunJF},
    {'S', 'F', RunSF},
    {'C', 'F', RunCF},
    {'R', 'F', RunRF},
    {'N', 'F', RunNF},
    {'N', 'D', RunNF},
    {'Z', 'F', RunZF},
    {'G', 'a', RunGa},
    {'G', 'b', RunGb},
    {'V', 'Z', RunVZ},
    {'U', 'Z', RunUZ},
    {'W', 'Z', RunWZ},
    {'U', 'F', RunUF},
    {'Y', 'F', RunYF},
    {'Q', 'D', RunQD},
    {'I', 'D', RunID},
    {'D', 'D', RunDD},
    {'A', 'F', RunAF},
    {'B', 'F', RunBF},
    {'P', 'F', RunPF},
    {'W', 'F', RunWF},
};

}  // namespace

void CloseAllFiles() {
  CloseAllSearches();
  for (FileStack* s : {&g_read, &g_write}) {
    // Tests both conditions because the count and the current handle are emptied together, and a
    // saved entry may be "none", which must not be closed.
    while (s->count || s->current != INVALID_HANDLE_VALUE) {
      if (s->current != INVALID_HANDLE_VALUE) ZToolCloseHandle(s->current);
      s->current = s->count ? s->saved[--s->count] : INVALID_HANDLE_VALUE;
    }
  }
  EmptyReadBuffer();
  LineOptionGc = LineOptionGu = 0;
  // Read after the handles are closed, since a file still open here could resist deletion. Files
  // go before folders because a folder can be removed only when it is empty.
  ExitCleanupLists lists = ExitCleanupRegistry();
  RemoveRegistered(lists.files, lists.filesLength, false);
  RemoveRegistered(lists.folders, lists.foldersLength, true);
}

void RegisterFileBuiltins() {
  for (const Row& row : kFileBuiltins) RegisterBuiltin(row.first, row.second, row.routine);
  RegisterFolderBuiltins();
  RegisterShellBuiltins();
}

}  // namespace vorka
