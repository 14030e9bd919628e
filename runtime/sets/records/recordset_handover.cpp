// The hand-over block that carries record sets from a parent runtime to the
// child runtime it starts: "100X", the number of sets, then each serialised
// set under its own number, in an unnamed page-file mapping the child
// inherits.
#include <windows.h>

#include <cstring>

#include "eval/raise.h"
#include "sets/records/recordset_functions.h"
#include "sets/records/xset_engine.h"
#include "vorka/davo_exports.h"
#include "vorka/recordset_file.h"

namespace vorka {

namespace {

// The decimal elements of a list value, or the value itself as one number.
template <typename Each>
bool ForEachSetNumber(const Byte* list, uint32_t n, Each each) {
  const Byte* p = list;
  const Byte* end = list + n;
  if (n && list[0] == kListOpen) {
    ++p;
    if (end[-1] == kListClose) --end;
  }
  while (p < end) {
    const Byte* q = p;
    uint64_t v = 0;
    while (q < end && *q != kListSeparator) {
      if (*q < '0' || *q > '9' || q - p > 10) return false;
      v = v * 10 + (*q - '0');
      ++q;
    }
    if (q > p) {
      if (v > 0xFFFFFFFFull) return false;
      each(static_cast<uint32_t>(v));
    }
    p = q + 1;
  }
  return true;
}

// The engine in use: a set's serialised size (0: not handed over), its
// bytes written under its own number (answers their count), and a set read
// under its stored number (the bytes used, 0 when refused).
uint32_t SerialisedSize(uint32_t set) {
  if (RecordSetBackEndSwitch) return static_cast<uint32_t>(DavoSetsize(DavoContextId, set));
  return XsetSerialisedSize(set);
}
uint32_t WriteSerialised(uint32_t set, Byte* out) {
  if (!RecordSetBackEndSwitch) return XsetWriteSet(set, static_cast<uint16_t>(set), out);
  Byte* past = DavoSettobuf(DavoContextId, set, out);
  if (!past) RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  return static_cast<uint32_t>(past - out);
}
uint32_t ReadSerialised(const Byte* p, const Byte* end) {
  if (RecordSetBackEndSwitch) {
    const Byte* past = DavoReadSet(-1, p, end);
    return past ? static_cast<uint32_t>(past - p) : 0;
  }
  bool taken = false;
  return XsetReadSet(p, end, kNoPosition, &taken);
}

}  // namespace

void* HandOverRecordSets(const Byte* list, uint32_t n, void* securityAttributes, uint32_t* size) {
  *size = 0;
  if (n < 3) return nullptr;
  uint32_t total = recordset_file::kHeaderSize;
  bool tooHigh = false;
  ForEachSetNumber(list, n, [&](uint32_t set) {
    uint32_t bytes = SerialisedSize(set);
    if (!bytes) return;
    // The block numbers sets in 16 bits: a higher number would come back
    // as another set.
    if (set > 0xFFFF) tooHigh = true;
    total += bytes;
  });
  if (tooHigh) RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, static_cast<SECURITY_ATTRIBUTES*>(securityAttributes),
                                      PAGE_READWRITE, 0, total, nullptr);
  if (!mapping) RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  Byte* view = static_cast<Byte*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, total));
  if (!view) {
    CloseHandle(mapping);
    RaiseErrorExtra(80, static_cast<uint32_t>(-1));
  }
  std::memcpy(view, recordset_file::kSignature, 4);
  Byte* o = view + recordset_file::kHeaderSize;
  uint32_t count = 0;
  ForEachSetNumber(list, n, [&](uint32_t set) {
    if (!SerialisedSize(set)) return;
    o += WriteSerialised(set, o);
    ++count;
  });
  view[4] = static_cast<Byte>(count);
  view[5] = static_cast<Byte>(count >> 8);
  UnmapViewOfFile(view);
  *size = total;
  return mapping;
}

int ReceiveRecordSets(void* mapping) {
  if (!RecordSetBackEndSwitch) XsetCreateStorage();
  Byte* view = static_cast<Byte*>(MapViewOfFile(static_cast<HANDLE>(mapping), FILE_MAP_READ, 0, 0, 0));
  if (!view) return 0;
  // The view's committed extent bounds every read.
  MEMORY_BASIC_INFORMATION info;
  uint32_t extent = VirtualQuery(view, &info, sizeof info) ? static_cast<uint32_t>(info.RegionSize) : 0;
  const Byte* end = view + extent;
  int result = 1;
  if (extent >= recordset_file::kHeaderSize && std::memcmp(view, recordset_file::kSignature, 4) == 0) {
    uint32_t count = view[4] | (view[5] << 8);
    const Byte* p = view + recordset_file::kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t used = ReadSerialised(p, end);
      if (!used) {
        result = -1;
        break;
      }
      p += used;
    }
  }
  UnmapViewOfFile(view);
  return result;
}

}  // namespace vorka
