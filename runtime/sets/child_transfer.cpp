/*
 * Hands code sets from a parent runtime to its child through inheritable file mappings. In the
 * parent, MapSetFromValue reads set numbers, has MapSetFile write each set into its own mapping,
 * and fills a table: a 4-byte count, then handle, size and kind per set. In the child,
 * AllocMappedCodesetTable copies that table and takes over the handles, and CodesetMapLoad then
 * reads one entry at a time. The copy is shared state that lasts until it is freed or replaced.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "eval/raise.h"
#include "host/memory.h"
#include "sets/codeset_io.h"
#include "sets/codeset_records.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace codeset_file;

namespace {

struct MemorySink : RecordSink {
  Byte* at;
  Byte* end;
  bool Write(const Byte* p, uint32_t n) override {
    // Compares with the room left, so a write that does not fit is refused whole and the position
    // stays put.
    if (n > static_cast<uint32_t>(end - at)) return false;
    std::memcpy(at, p, n);
    at += n;
    return true;
  }
};

// The child's copy of the table.
Byte* g_table = nullptr;
uint32_t g_tableCount = 0;

// Entries start after the 4-byte count. There is no range check here: callers keep n below
// g_tableCount.
MappedCodesetEntry* TableEntry(uint32_t n) {
  return reinterpret_cast<MappedCodesetEntry*>(g_table + 4 + n * sizeof(MappedCodesetEntry));
}

}  // namespace

void* MapSetFile(uint32_t set, uint32_t* imageSize) {
  Set* s = FindSet(set);
  if (!s || s == kSetOutOfRange) RaiseError(38);
  uint32_t size = SetImageBytes(s);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};  // inherited by the child runtime
  // A mapping backed by the paging file cannot have size 0, so an empty image still gets one byte.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size ? size : 1, nullptr);
  if (!mapping) RaiseErrorExtra(80, GetLastError());
  Byte* view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!view) {
    // Saved first, because CloseHandle may overwrite the last error.
    uint32_t err = GetLastError();
    CloseHandle(mapping);
    RaiseErrorExtra(80, err);
  }
  MemorySink sink;
  sink.at = view;
  sink.end = view + size;
  WriteSetRecords(s, &sink);
  UnmapViewOfFile(view);
  *imageSize = size;
  return mapping;
}

uint32_t MapSetFromValue(const Byte* value, uint32_t length, Byte* table, uint32_t capacity) {
  // An atom names one set; a list names one set per element.
  const Byte* p = value;
  const Byte* end = value + length;
  // 0x01 opens a list, 0x03 separates and 0x02 closes: the bytes 01 '7' 03 '1' '2' 02 name sets 7
  // and 12.
  if (length && value[0] == 0x01) {
    ++p;
    if (end > p && end[-1] == 0x02) --end;
  }
  uint32_t count = 0;
  uint32_t written = 4;
  while (p < end) {
    uint32_t n = 0;
    bool digits = false;
    while (p < end && *p >= '0' && *p <= '9') {
      n = n * 10 + (*p++ - '0');
      digits = true;
    }
    while (p < end && *p != 0x03) ++p;
    if (p < end) ++p;
    if (!digits) RaiseError(4);
    // Checked before the mapping is made, so an entry without room creates no handle.
    if (written + sizeof(MappedCodesetEntry) > capacity) RaiseError(80);
    Set* s = FindSet(n);
    if (!s || s == kSetOutOfRange) RaiseError(38);
    uint32_t size = 0;
    HANDLE mapping = static_cast<HANDLE>(MapSetFile(n, &size));
    uint32_t handle = reinterpret_cast<uint32_t>(mapping);
    std::memcpy(table + written, &handle, 4);
    std::memcpy(table + written + 4, &size, 4);
    table[written + 8] = s->kind;  // the padding stays as the block had it
    written += sizeof(MappedCodesetEntry);
    ++count;
  }
  std::memcpy(table, &count, 4);
  return written;
}

void FreeMappedCodesetTable() {
  if (!g_table) return;
  for (uint32_t i = 0; i < g_tableCount; ++i)
    if (TableEntry(i)->mapping) CloseHandle(reinterpret_cast<HANDLE>(TableEntry(i)->mapping));
  FreeLocal(g_table);
  g_table = nullptr;
  g_tableCount = 0;
}

void AllocMappedCodesetTable(const Byte* table, uint32_t size) {
  FreeMappedCodesetTable();
  if (size < 4) return;
  uint32_t count;
  std::memcpy(&count, table, 4);
  // Dividing instead of multiplying keeps a huge count from overflowing. A refused table leaves
  // none in place, as the old one is already gone.
  if (count > (size - 4) / sizeof(MappedCodesetEntry)) return;
  uint32_t bytes = 4 + count * sizeof(MappedCodesetEntry);
  g_table = static_cast<Byte*>(AllocLocal(bytes, nullptr));
  if (!g_table) RaiseErrorExtra(72, bytes);
  std::memcpy(g_table, table, bytes);
  g_tableCount = count;
  // The handles arrive inheritable; the child keeps private copies of them.
  HANDLE self = GetCurrentProcess();
  for (uint32_t i = 0; i < count; ++i) {
    MappedCodesetEntry* e = TableEntry(i);
    if (!e->mapping) continue;
    HANDLE own = nullptr;
    // The copy is not inheritable and the source handle is closed. If duplication fails, the entry
    // becomes 0 and loading it answers -1.
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(e->mapping), self, &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE))
      own = nullptr;
    e->mapping = reinterpret_cast<uint32_t>(own);
  }
}

int32_t CodesetMapLoad(uint32_t n) {
  if (!g_table || n >= g_tableCount) return -1;
  MappedCodesetEntry* e = TableEntry(n);
  HANDLE mapping = reinterpret_cast<HANDLE>(e->mapping);
  if (!mapping) return -1;
  // Also keeps FreeMappedCodesetTable from closing a handle that is closed here.
  e->mapping = 0;  // each transferred set loads once
  Byte* view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  if (!view) {
    AddIoFailure(kIoBadContent, GetLastError());
    CloseHandle(mapping);
    return -1;
  }
  // The size comes from the parent's table; the view decides what can be
  // read.
  MEMORY_BASIC_INFORMATION mbi{};
  uint32_t viewSize = VirtualQuery(view, &mbi, sizeof mbi) ? static_cast<uint32_t>(mbi.RegionSize) : 0;
  // With a view of 8192 bytes, an entry of 5000 reads 5000 and one claiming 20000 reads 8192.
  uint32_t size = e->imageSize < viewSize ? e->imageSize : viewSize;
  int32_t set = CodesetReadMemory(view, size, e->kind);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return set;
}

void ListMappedCodesets(ReserveBuffer* answer) {
  answer->used = 0;
  if (!g_table) return;
  // Per entry: one separator, up to ten digits and the zero that sprintf writes.
  uint32_t need = 2 + g_tableCount * 12;
  if (ReserveBufferSpace(answer, need, 0) < need) RaiseErrorExtra(72, need);
  Byte* out = static_cast<Byte*>(answer->block);
  uint32_t n = 0;
  if (g_tableCount == 0) {
    out[n++] = 0x00;
    answer->used = n;
    return;
  }
  for (uint32_t i = 0; i < g_tableCount; ++i) {
    out[n++] = i == 0 ? 0x01 : 0x03;
    uint32_t h = TableEntry(i)->mapping;
    // A loaded entry has handle 0 and leaves an empty element, so positions still match table
    // indexes.
    if (h) n += static_cast<uint32_t>(std::sprintf(reinterpret_cast<char*>(out + n), "%u", h));
  }
  out[n++] = 0x02;
  answer->used = n;
}

}  // namespace vorka
