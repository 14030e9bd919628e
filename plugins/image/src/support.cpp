// Support services: the debug log, the value writers and readers, bitmap
// headers, the stretch helpers and the page identity (hash, GUID).
#include <objbase.h>
#include <rpc.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "image.h"

namespace zimage {

// Log entries, table dumps and page hashes are all composed through BoundedText, and the log
// routines share this one state. ReadDebugSettings sets the level, then OpenDebugLog stores the
// path and raises ready once its header is written. From then on WriteEntry appends to the file
// and keeps the skipped count, last tick and logging time here. A level of 0 silences everything,
// and with ready false entries go to the debugger only. The stretch and identity helpers do not
// touch it.
LogState g_log;
void DumpTable(BoundedText& o);

// ---- BoundedText ---------------------------------------------------------------
void BoundedText::put(const void* s, size_t len) {
  // Without a buffer only the length is counted, so one formatting routine can first measure and
  // then write. With a buffer, text beyond cap is dropped silently and n stops at cap.
  if (p) {
    size_t room = n < cap ? cap - n : 0;
    size_t k = len < room ? len : room;
    memcpy(p + n, s, k);
    n += k;
  } else {
    n += len;
  }
}
void BoundedText::str(const char* s) { put(s, strlen(s)); }
void BoundedText::dec(uint32_t v) {
  char t[12];
  int i = 12;
  // The digits are built from the end of the array. The loop body runs once even for 0, which
  // gives "0", and the largest value, 4294967295, takes 10 of the 12 places.
  do { t[--i] = char('0' + v % 10); v /= 10; } while (v);
  put(t + i, size_t(12 - i));
}
// Writes no leading zeros: 0x1F gives "1F", while hexBytes always writes two digits per byte.
void BoundedText::hex(uint32_t v) {
  char t[8];
  int i = 8;
  do { t[--i] = "0123456789ABCDEF"[v & 15]; v >>= 4; } while (v);
  put(t + i, size_t(8 - i));
}
void BoundedText::hexBytes(const uint8_t* b, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    char t[2] = {"0123456789ABCDEF"[b[i] >> 4], "0123456789ABCDEF"[b[i] & 15]};
    put(t, 2);
  }
}
// The low byte goes first: 0x12345678 is written as "78563412".
void BoundedText::hexWord(uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  hexBytes(b, 4);
}

// Moves the caller's cursor past the digits. Without a digit it returns 0 and leaves the cursor
// alone; a value beyond 32 bits wraps around.
uint32_t ReadDecimal(const uint8_t*& c, const uint8_t* end) {
  uint32_t v = 0;
  while (c < end && *c >= '0' && *c <= '9') v = v * 10 + uint32_t(*c++ - '0');
  return v;
}
// The cursor is a by-value copy here, so the caller's position stays where it was.
uint32_t PeekDecimal(const uint8_t* c, const uint8_t* end) { return ReadDecimal(c, end); }
// Finds the end of the element at c: a separator (0x03) or closing byte (0x02) outside any nested
// list, or end. Separators inside a nested list are passed over, so 01 'a' 03 'b' 02 counts as one
// element.
const uint8_t* SkipElement(const uint8_t* c, const uint8_t* end) {
  int depth = 0;
  while (c < end) {
    uint8_t b = *c;
    if (b == 0x01) ++depth;
    else if (b == 0x02) {
      if (depth == 0) return c;
      --depth;
    } else if (b == 0x03 && depth == 0) return c;
    ++c;
  }
  return c;
}
size_t CopyText(char* dst, size_t cap, const uint8_t* src, size_t len) {
  if (!cap) return 0;
  // One place is kept for the terminator: a cap of 4 and a source of 10 bytes copy 3 characters
  // and a zero.
  size_t k = len < cap - 1 ? len : cap - 1;
  memcpy(dst, src, k);
  dst[k] = 0;
  return k;
}
size_t CopyBytes(uint8_t* dst, const uint8_t* src, size_t len) {
  memcpy(dst, src, len);
  return len;
}

// ---- Log -------------------------------------------------------------------
namespace {

const char kStars[] = "*****************************************";

void PutTime(BoundedText& o) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char b[40];
  snprintf(b, sizeof b, "%u/%02u/%02u %02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
           t.wMinute, t.wSecond, t.wMilliseconds);
  o.str(b);
}

DWORD GdiGrowth() {
  // The caller's last error is put back, because this runs while an entry about a failure may be
  // under way.
  DWORD saved = GetLastError();
  DWORD n = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  SetLastError(saved);
  // A count below the baseline reports 0 instead of wrapping to a huge unsigned number.
  return n >= g_log.gdiBaseline ? n - g_log.gdiBaseline : 0;
}

// The file is opened with no sharing, so two writers cannot interleave their entries. A sharing
// violation is retried with doubled waits; any other error ends the attempts at once. WriteEntry's
// 4 and 7 wait at most 4+8+16+32+64+128 = 252 ms, OpenDebugLog's 10 and 10 about 5.1 seconds.
HANDLE OpenLogFile(DWORD firstSleep, int attempts) {
  DWORD sleep = firstSleep;
  for (int i = 0;; ++i) {
    HANDLE h = CreateFileA(g_log.path, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() != ERROR_SHARING_VIOLATION || i + 1 >= attempts) return INVALID_HANDLE_VALUE;
    Sleep(sleep);
    sleep *= 2;
  }
}

bool AppendAndClose(HANDLE h, const char* text, size_t n) {
  // OPEN_ALWAYS leaves the position at the start of an existing file, so without this move older
  // entries would be overwritten.
  SetFilePointer(h, 0, nullptr, FILE_END);
  DWORD done = 0;
  BOOL ok = WriteFile(h, text, DWORD(n), &done, nullptr) && done == n;
  // Closed on failure too: the handle belongs to this function, and holding it would lock out
  // every other writer.
  CloseHandle(h);
  return ok;
}

// The line break comes before the label, so an entry lacks its last CR LF until the caller adds
// it.
void PutLine(BoundedText& o, const char* label) {
  o.str("\r\n");
  o.str(label);
}

// Lines 1 to 5 of an entry.
size_t EntryHead(BoundedText& o, const char* message, DWORD t0) {
  PutLine(o, kStars);
  PutLine(o, "DateTime+(Delta): ");
  PutTime(o);
  o.str(" (");
  // Unsigned subtraction keeps the delta right when the tick counter wraps between two entries.
  o.dec(t0 - g_log.lastTick);
  o.str(")");
  PutLine(o, " Process+PID+TID: ");
  // The array is zeroed and one byte longer than the size passed, so a path cut at MAX_PATH still
  // ends in a zero.
  char exe[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, exe, MAX_PATH);
  o.str(exe);
  o.str(" (");
  o.dec(GetCurrentProcessId());
  o.str(") (");
  o.dec(GetCurrentThreadId());
  o.str(")");
  // Taken before PutLine, so it points at the CR LF in front of the message line; ToDebugger adds
  // 2 to step over it.
  size_t messageAt = o.n;
  PutLine(o, "         Message: ");
  o.str(message);
  return messageAt;
}

void EntryTail(BoundedText& o) {
  PutLine(o, "     GDI Objects: ");
  o.dec(GdiGrowth());
}

// Called only once the file is open, since it resets what it reports: the skipped count and the
// logging time would otherwise be lost. Times are in milliseconds, and those of 16 or less are
// left out.
void FileLines(BoundedText& o, DWORD t0) {
  if (g_log.skipped) {
    PutLine(o, "SkippedLogEntrys: ");
    o.dec(g_log.skipped);
    g_log.skipped = 0;
  }
  if (g_log.loggingTime > 16) {
    PutLine(o, "  LastLogTime(s): ");
    o.dec(g_log.loggingTime);
    g_log.loggingTime = 0;
  }
  DWORD sofar = GetTickCount() - t0;
  if (sofar > 16) {
    PutLine(o, " LogTime(So Far): ");
    o.dec(sofar);
  }
}

// Sends the text from the message line (without its CR LF) to the debugger,
// terminated within the buffer.
void ToDebugger(char* buffer, size_t cap, size_t n, size_t messageAt) {
  size_t end = n < cap ? n : cap - 1;
  char saved = buffer[end];
  buffer[end] = 0;
  OutputDebugStringA(buffer + messageAt + 2);
  // The byte is restored because, for a file entry, it is the first one of the lines that
  // FileLines added, and the same buffer is written to the file next.
  buffer[end] = saved;
}

void WriteEntry(const char* message, const uint8_t* data, uint32_t length, bool dump) {
  if (!g_log.level) return;
  // Logging must not disturb a caller that still wants to read GetLastError, so the value is saved
  // first and restored last.
  DWORD savedError = GetLastError();
  DWORD t0 = GetTickCount();
  size_t cap = 1024;
  char stackBuffer[1024];
  char* buffer = stackBuffer;
  HLOCAL dumpBuffer = nullptr;
  if (dump) {
    // The table has no fixed size, so a dry pass measures it and 1024 bytes are added for the
    // other lines. If the allocation fails, the entry falls back to the stack buffer and goes out
    // without the table.
    BoundedText dry(nullptr, 0);
    DumpTable(dry);
    cap = dry.n + 1024;
    dumpBuffer = LocalAlloc(LMEM_FIXED, cap);
    if (dumpBuffer) buffer = (char*)dumpBuffer;
    else cap = 1024;
  }
  // One byte is held back so that ToDebugger can always place its terminator inside the buffer.
  BoundedText o(buffer, cap - 1);
  size_t messageAt = EntryHead(o, message, t0);
  if (dump && dumpBuffer) DumpTable(o);
  EntryTail(o);
  if (data) {
    PutLine(o, "            Data: ");
    FormatLogData(o, data, length);
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  if (g_log.ready) {
    h = OpenLogFile(4, 7);
    if (h == INVALID_HANDLE_VALUE) ++g_log.skipped;
  }
  // Marks where the debugger's text ends; the lines added by FileLines are meant for the file
  // alone.
  size_t debugEnd = o.n;
  if (h != INVALID_HANDLE_VALUE) {
    FileLines(o, t0);
    ToDebugger(buffer, cap, debugEnd, messageAt);
    o.str("\r\n");
    AppendAndClose(h, buffer, o.n);
  } else {
    if (dump) {
      PutLine(o, "*** This Entry Was Omitted From The File Based Log ***");
      debugEnd = o.n;
    }
    ToDebugger(buffer, cap, debugEnd, messageAt);
  }
  if (dumpBuffer) LocalFree(dumpBuffer);
  DWORD now = GetTickCount();
  g_log.lastTick = now;
  // The cost of this entry is known only now, so it is reported by a later one.
  g_log.loggingTime += now - t0;
  SetLastError(savedError);
}

}  // namespace

void FormatLogData(BoundedText& o, const uint8_t* data, uint32_t length) {
  if (length == 0) {
    o.str("(Nil)");
    return;
  }
  uint32_t shown = length;
  if (length > 512) {
    o.str("(");
    o.dec(length);
    o.str(" Bytes) ");
    shown = 512;
  }
  // The test uses the true last byte even when only 512 bytes are shown, so a long list is still
  // recognised. List bytes are made visible: 01 'a' 03 'b' 02 prints as {a|b}.
  bool list = data[0] == 0x01 && data[length - 1] == 0x02;
  size_t start = o.n;
  for (uint32_t i = 0; i < shown && !o.full(); ++i) {
    uint8_t b = data[i];
    if (list) {
      char c = b == 0x00 ? '~' : b == 0x01 ? '{' : b == 0x02 ? '}' : b == 0x03 ? '|' : char(b);
      o.ch(c);
    } else {
      // A byte outside the printable range grows to as many as five characters, such as (255), so
      // 512 bytes could need 2560. Stopping near 950 bounds that growth.
      if (o.n - start >= 950) break;
      if (b >= 0x20 && b <= 0x7F) {
        o.ch(char(b));
      } else {
        o.ch('(');
        o.dec(b);
        o.ch(')');
      }
    }
  }
  if (length > 512) o.str("...");
}

// Unlike the calls that take a level, this one is written at any level but 0.
void WriteLogEntry(const char* message, const void* data, uint32_t length) {
  WriteEntry(message, (const uint8_t*)data, length, false);
}
void LogImageMessage(const char* message, const void* data, uint32_t length, uint32_t level) {
  if (g_log.level && level <= g_log.level) WriteEntry(message, (const uint8_t*)data, length, false);
}
void LogImageNumber(const char* message, uint32_t number, uint32_t level) {
  if (!g_log.level || level > g_log.level) return;
  char t[12];
  BoundedText o(t, sizeof t);
  o.dec(number);
  // The digits go in as data with an explicit length, so they need no terminator.
  WriteEntry(message, (const uint8_t*)t, uint32_t(o.n), false);
}
void LogTableState(const char* message, uint32_t level) {
  if (!message || !g_log.level || level > g_log.level) return;
  WriteEntry(message, nullptr, 0, true);
}

// Runs twice for one entry, first to measure and then to write, so both passes must produce the
// same length. It must therefore not print anything that changes between them, such as a time.
void DumpTable(BoundedText& o) {
  PageTable* d = g_doc;
  o.str("\r\n            PNUM: ");
  o.dec(d ? d->current : 0);
  o.str(" - SDPI: ");
  o.dec(d ? d->sdpi : 0);
  o.str(" - LNUM: ");
  o.dec(d ? d->count : 0);
  if (!d || !d->count) return;
  const PageRecord& r = d->pages[d->current];
  struct { const char* label; uint32_t v; } nums[] = {
      {"            HBMP: ", uint32_t(uintptr_t(r.hbmp))}, {"            BITS: ", uint32_t(uintptr_t(r.bits))},
      {"            INFO: ", r.info},  {"           SCALE: ", r.scale},
      {"          HEIGHT: ", r.height}, {"           WIDTH: ", r.width},
      {"             ULY: ", uint32_t(r.uly)}, {"             ULX: ", uint32_t(r.ulx)},
      {"             PIY: ", r.piy},    {"             PIX: ", r.pix},
      {"            NOTE: ", uint32_t(uintptr_t(r.note))}, {"          ORIENT: ", r.orient}};
  for (auto& n : nums) {
    o.str("\r\n");
    o.str(n.label);
    o.dec(n.v);
  }
  o.str("\r\n     EXIF ORIENT: ");
  // The -1 is spelled out because dec is unsigned and would print 4294967295.
  if (r.exifOrient == -1) o.str("-1");
  else o.dec(uint32_t(r.exifOrient));
  o.str("\r\n            HASH: ");
  // The hash field is exactly 32 characters without a terminator, so it is written by length.
  o.put(r.hash, 32);
  o.str("\r\n        FILENAME: ");
  o.put(r.filename, strnlen(r.filename, sizeof r.filename));
  o.str("\r\n   ORIG FILENAME: ");
  o.put(r.origFilename, strnlen(r.origFilename, sizeof r.origFilename));
  o.str("\r\n          CACHED: ");
  o.str(r.cached ? "Yes" : "No");
  o.str("\r\n      CACHE PATH: ");
  o.put(r.cachePath, strnlen(r.cachePath, sizeof r.cachePath));
}

void OpenDebugLog(const char* path, uint32_t length) {
  if (!g_log.level) return;
  if (length < 4 || length > 259) {
    g_log.ready = false;
    WriteLogEntry("Invalid debug log path.", nullptr, 0);
    return;
  }
  size_t k = strnlen(path, length);
  memcpy(g_log.path, path, k);
  g_log.path[k] = 0;
  // Kept false until the header is on disk, so that the failure message below goes to the debugger
  // and does not try the file again.
  g_log.ready = false;
  HANDLE h = OpenLogFile(10, 10);
  if (h == INVALID_HANDLE_VALUE) {
    WriteLogEntry("Unable to create debug log file.", nullptr, 0);
    return;
  }
  char buffer[1024];
  BoundedText o(buffer, sizeof buffer);
  PutLine(o, kStars);
  PutLine(o, "       Date Time: ");
  PutTime(o);
  PutLine(o, "    Command Line: ");
  o.str(GetCommandLineA());
  o.str(" (");
  o.dec(GetCurrentProcessId());
  o.str(") (");
  o.dec(GetCurrentThreadId());
  o.str(")");
  PutLine(o, "  ZIMAGE Version: ZImageDLL Version 2.24.0.0 x86");
  PutLine(o, "         Message: Logging Started: Level = ");
  o.dec(g_log.level);
  o.str("\r\n");
  g_log.ready = AppendAndClose(h, buffer, o.n);
  g_log.lastTick = GetTickCount();
}

void ReadDebugSettings() {
  HKEY key = nullptr;
  // The level is reset and read before the path, because OpenDebugLog returns at once while it is
  // 0.
  g_log.level = 0;
  g_log.ready = false;
  // The user's key is tried only when the machine's key cannot be opened; values from the two are
  // never combined.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Talvorin\\ZIMAGE", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS &&
      RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Talvorin\\ZIMAGE", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    TellEnginesLogging();
    return;
  }
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExA(key, "DebugLevel", nullptr, &type, (BYTE*)&value, &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size != 0)
    g_log.level = value;
  char path[260];
  size = sizeof path;
  if (RegQueryValueExA(key, "DebugLog", nullptr, &type, (BYTE*)path, &size) == ERROR_SUCCESS &&
      type == REG_SZ && size <= sizeof path) {
    // Registry strings need not be stored with a terminator, so the last byte received is forced
    // to zero.
    path[size ? size - 1 : 0] = 0;
    OpenDebugLog(path, size);
  }
  RegCloseKey(key);
  TellEnginesLogging();
}

// ---- Graphics helpers ------------------------------------------------------
void InitBitmapInfo(BITMAPINFOHEADER* h, LONG width, LONG height, WORD planes, WORD bits,
                    DWORD compression, DWORD imageSize, LONG xppm, LONG yppm, DWORD used,
                    DWORD important) {
  memset(h, 0, sizeof *h);
  h->biSize = sizeof *h;
  h->biWidth = width;
  h->biHeight = height;
  h->biPlanes = planes;
  h->biBitCount = bits;
  h->biCompression = compression;
  h->biSizeImage = imageSize;
  h->biXPelsPerMeter = xppm;
  h->biYPelsPerMeter = yppm;
  h->biClrUsed = used;
  h->biClrImportant = important;
}

// Bitmap rows are padded to 4 bytes. A width of 33 at 1 bit gives 8 bytes, a width of 5 at 8 bits
// gives 8, and at 24 bits 15 becomes 16. Any depth other than 1 or 8 is taken as 24.
uint32_t RowBytes(uint32_t depth, uint32_t width) {
  if (depth == 1) return ((width + 31) / 32) * 4;
  if (depth == 8) return (width + 3) & ~3u;
  return (3 * width + 3) & ~3u;
}

void StretchBitmapToDC(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh) {
  if (w <= 0 || !(GetDeviceCaps(dst, RASTERCAPS) & RC_STRETCHBLT)) return;
  if (StretchBlt(dst, x, y, w, h, src, sx, sy, sw, sh, SRCCOPY)) return;
  // A device that refuses a large band gets two halves; a half that would be
  // empty ends the split (a one-wide blit that fails stays undone).
  if (w / 2 == 0 || sw / 2 == 0) return;
  StretchBitmapToDC(dst, x, y, w / 2, h, src, sx, sy, sw / 2, sh);
  // The right half takes the remainder, so odd widths leave no gap: 5 splits into 2 and 3.
  StretchBitmapToDC(dst, x + w / 2, y, w - w / 2, h, src, sx + sw / 2, sy, sw - sw / 2, sh);
}

void StretchDibToDC(HDC dst, int x, int y, int w, int h, const void* bits, const BITMAPINFO* info,
                    int sx, int sy, int sw, int sh) {
  if (w <= 0) return;
  if (StretchDIBits(dst, x, y, w, h, sx, sy, sw, sh, bits, info, DIB_RGB_COLORS, SRCCOPY)) return;
  if (w / 2 == 0 || sw / 2 == 0) return;
  // Both halves pass the whole bitmap and its header; only the source column and width change.
  StretchDibToDC(dst, x, y, w / 2, h, bits, info, sx, sy, sw / 2, sh);
  StretchDibToDC(dst, x + w / 2, y, w - w / 2, h, bits, info, sx + sw / 2, sy, sw - sw / 2, sh);
}

// ---- Page identity ---------------------------------------------------------
void HashPageBits(PageRecord& r) {
  // The field starts as 32 '0' characters, and each early exit or failed call leaves them, so that
  // value means no hash was made. Success replaces them with the MD5 digest in upper-case hex.
  memset(r.hash, '0', sizeof r.hash);
  if (!r.hbmp || !r.bits) return;
  // Whole rows are hashed, padding bytes included.
  uint64_t n = uint64_t(RowBytes(r.info, r.width)) * r.height;
  // Acquiring the provider costs milliseconds: it is taken once and kept for
  // the life of the process (a verify context holds no keys).
  static HCRYPTPROV prov = 0;
  if (!prov && !CryptAcquireContextA(&prov, nullptr, "Microsoft Enhanced Cryptographic Provider v1.0",
                                     PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    prov = 0;
    return;
  }
  HCRYPTHASH hash = 0;
  if (CryptCreateHash(prov, CALG_MD5, 0, 0, &hash)) {
    if (CryptHashData(hash, r.bits, DWORD(n), 0)) {
      BYTE digest[16];
      DWORD size = 0, sizeLen = sizeof size;
      if (CryptGetHashParam(hash, HP_HASHSIZE, (BYTE*)&size, &sizeLen, 0) && size == 16) {
        DWORD len = 16;
        if (CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0)) {
          BoundedText o(r.hash, sizeof r.hash);
          o.hexBytes(digest, 16);
        }
      }
    }
    CryptDestroyHash(hash);
  }
}

void MakePageGuid(PageRecord& r) {
  GUID g;
  // On failure the page's earlier guid field stays untouched.
  if (CoCreateGuid(&g) != S_OK) return;
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&g, &text) != RPC_S_OK || !text) return;
  size_t k = strnlen((const char*)text, 36);
  memcpy(r.guid, text, k);
  r.guid[k] = 0;
  // UuidToStringA allocates the string, and it has to be released with this call.
  RpcStringFreeA(&text);
}

}  // namespace zimage
