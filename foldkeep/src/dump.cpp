// Text dumps of the session's shared tables as this copy sees them, for
// looking into a session by hand.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "foldkeep/ztool.h"
#include "internal.h"

namespace foldkeep {

// "0" + upper-case hex digits + "h"; out holds at least 11 bytes.
uint32_t FKPFormatHex(uint32_t value, char* out) {
  // Eight digits cover 32 bits, and with the leading 0, the h and the null they fill the 11 bytes.
  // Digits come out lowest first and are copied back in reverse: 0x1A3 is stored as 3, A, 1,
  // written as "01A3h", and 5 is returned.
  char digits[8];
  int n = 0;
  // Testing at the end gives zero one digit, so it becomes "00h".
  do {
    digits[n++] = "0123456789ABCDEF"[value & 15];
    value >>= 4;
  } while (value);
  uint32_t len = 0;
  out[len++] = '0';
  while (n) out[len++] = digits[--n];
  out[len++] = 'h';
  out[len] = 0;
  return len;
}

namespace {

// Collects the whole dump in memory, so the output file is opened only after the table mutexes are
// released.
struct Text {
  std::string s;
  void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1200];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    // vsnprintf returns the length the full text needed, which may exceed buf; such a line is cut
    // at 1199 characters.
    if (n > 0) s.append(buf, size_t(n) < sizeof(buf) ? size_t(n) : sizeof(buf) - 1);
    s += "\r\n";
  }
};

// Returns buf so it can stand as a printf argument. Two values in one Line call need separate
// buffers, hence h1 and h2.
const char* Hex(uint32_t v, char* buf) {
  FKPFormatHex(v, buf);
  return buf;
}

}  // namespace
}  // namespace foldkeep

using namespace foldkeep;

// Returns 1 only when the whole text reached the file. A table whose mutex cannot be had leaves
// just its heading.
extern "C" int ZToolDumpTables(const char* path) {
  CopyState& c = Copy();
  if (!path || !c.running) return 0;
  Text t;
  char h1[16], h2[16];
  t.Line("[process table]");
  if (c.processView) {
    for (uint32_t i = 0; i < kProcessSlots && c.processView[i].pid != kSlotEnd; ++i)
      if (c.processView[i].pid != kSlotFree)
        t.Line("%u pid %u manager %u", i, c.processView[i].pid, c.processView[i].managerTid);
  }
  t.Line("[file table] generation %u, %u records", c.generation, c.recordCount);
  if (Wait(c.tableMutex)) {
    for (int slot = FKPGetNextFileTableMapEntry(0); slot >= 0;
         slot = FKPGetNextFileTableMapEntry(uint32_t(slot) + 1)) {
      const FileRecord* r = RecordAt(uint32_t(slot));
      // The precision limits the path to pathLength characters, so printing does not depend on a
      // terminator.
      t.Line("%d kind %u checksum %s %.*s", slot, r->kind, Hex(r->checksum, h1), int(r->pathLength), r->path);
      DataMapRef dm{uint32_t(slot)};
      if (dm.get())
        t.Line("  data map: size %s block %u", Hex(dm.get()->sizeLow, h2), dm.get()->blockSize);
    }
    ReleaseMutex(c.tableMutex);
  }
  t.Line("[data-map index] pid %u", c.pid);
  // A null indexView ends the loop before its first pass.
  for (uint32_t slot = 0; c.indexView && slot < c.indexBytes / sizeof(IndexEntry); ++slot) {
    const IndexEntry& e = c.indexView[slot];
    if (e.mapping) t.Line("%u mapping %s view %s kind %u", slot, Hex(e.mapping, h1), Hex(e.view, h2), e.kind);
  }
  t.Line("[handle map]");
  if (Wait(c.handleMapMutex)) {
    for (const HandlePage& p : c.pages)
      for (uint32_t i = 0; i < kHandlesPerPage && p.view[i].handle != kHandleEnd; ++i)
        if (p.view[i].handle != kHandleFree)
          t.Line("page %u handle %s slot %u position %u access %u", p.number, Hex(p.view[i].handle, h1),
                 p.view[i].slot, p.view[i].positionLow, p.view[i].access);
    ReleaseMutex(c.handleMapMutex);
  }
  t.Line("[searches]");
  if (Wait(c.searchListMutex)) {
    for (const SearchNode& s : c.searches) {
      std::string pattern = s.patternA;
      // Wide patterns are reduced to ASCII, with a question mark for each unit from 0x80 up.
      if (!s.ansi)
        for (wchar_t ch : s.pattern) pattern += ch < 0x80 ? char(ch) : '?';
      t.Line("%s %s", Hex(uint32_t(uintptr_t(s.find)), h1), pattern.c_str());
    }
    ReleaseMutex(c.searchListMutex);
  }
  HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  DWORD put = 0;
  BOOL ok = WriteFile(f, t.s.data(), DWORD(t.s.size()), &put, nullptr);
  CloseHandle(f);
  // A short write counts as failure, though the partial file stays.
  return ok && put == t.s.size() ? 1 : 0;
}
