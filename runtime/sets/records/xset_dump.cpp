// The text picture of one record set of the in-runtime engine (ZC 101),
// written into the fixed folder "C:\TRAP\" only when that folder exists.
// Every line starts with a lone CR; a labelled line pads its label to 16
// characters and gives the value in decimal. Pointer values are the blocks'
// addresses. The files are truncated, so a shorter dump never keeps the tail
// of an earlier, longer one.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include <foldkeep/ztool.h>

#include "eval/datastack.h"
#include "eval/listvalue.h"
#include "host/startup/startup.h"
#include "sets/records/xset_engine.h"

namespace vorka {

namespace {

// Output collects in the buffer and reaches the file when the buffer is full or on Flush, so
// OpenDump must run before any text is added and CloseDump after the last.
struct DumpFile {
  HANDLE h;
  char buffer[4096];
  uint32_t used;
  void Flush() {
    DWORD done;
    if (used) ZToolWriteFile(h, buffer, used, &done, nullptr);
    used = 0;
  }
  void Bytes(const void* p, uint32_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
      // A full buffer is emptied before the copy, so k is at least 1 and the loop moves on. From
      // an empty buffer, 5000 bytes go as 4096, a flush, then 904.
      if (used == sizeof buffer) Flush();
      uint32_t k = sizeof buffer - used < n ? sizeof buffer - used : n;
      std::memcpy(buffer + used, c, k);
      used += k;
      c += k;
      n -= k;
    }
  }
  void Text(const char* s) { Bytes(s, static_cast<uint32_t>(std::strlen(s))); }
  void Line() { Text("\r"); }
  // The 16 is a minimum width: a longer label is not cut but pushes its value to the right.
  void Label(const char* label, unsigned long value) {
    char b[64];
    snprintf(b, sizeof b, "\r%-16s%lu", label, value);
    Text(b);
  }
  void LabelBytes(const char* label) {
    char b[32];
    snprintf(b, sizeof b, "\r%-16s", label);
    Text(b);
  }
  // 0x01 '{', 0x02 '}', 0x03 '|', (key) 0x90 '*', other bytes below 0x04 '~'.
  void Shown(const Byte* p, uint32_t n, bool key) {
    // The tests run in order, so by the last one only 0x00 is left to become '~'. Without the key
    // flag, 0x90 is copied unchanged.
    for (uint32_t i = 0; i < n; ++i) {
      char c = static_cast<char>(p[i]);
      if (p[i] == 0x01) c = '{';
      else if (p[i] == 0x02) c = '}';
      else if (p[i] == 0x03) c = '|';
      else if (key && p[i] == 0x90) c = '*';
      else if (p[i] < 0x04) c = '~';
      Bytes(&c, 1);
    }
  }
};

// unsigned long has 32 bits on Windows, so a wider address would show its low half.
unsigned long Ptr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

bool OpenDump(DumpFile* f, const char* path) {
  // The same DumpFile serves for both files, one after the other, so its count is reset on each
  // opening.
  f->used = 0;
  f->h = ZToolCreateFileA(path, GENERIC_WRITE, 0, FileSecurityAttributes(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                          nullptr);
  return f->h != INVALID_HANDLE_VALUE;
}

void CloseDump(DumpFile* f) {
  // What is still in the buffer has to be written while the handle is open.
  f->Flush();
  ZToolCloseHandle(f->h);
}

void DumpRecord(DumpFile* f, XsetTag* t, XsetRecord* r) {
  f->Label(" REC ", Ptr(r));
  f->Label("pNext0", Ptr(r->next));
  f->Label("pPrior0", Ptr(r->prior));
  f->Label("datasz4", r->dataSize);
  f->Label("bitflags4", r->flags);
  f->Label("searchbit2", r->searchBits);
  f->Label("ridsz2", r->keySize);
  f->LabelBytes("Keys0");
  const uint16_t* len = XsetFieldLengths(r);
  for (uint32_t k = 0; k < t->keyCount; ++k) {
    char b[16];
    snprintf(b, sizeof b, "(%u)", len[k]);
    f->Text(b);
  }
  f->Shown(XsetKeyBytes(t, r), r->keySize, true);
  // Printed only for data stored apart, which has an address of its own.
  if (r->flags & kRecDataApart) f->Label("pData0", Ptr(XsetData(t, r)));
  f->LabelBytes("Data");
  // At most 100 bytes of data are shown; datasz4 above gives the full size.
  f->Shown(XsetData(t, r), r->dataSize < 100 ? r->dataSize : 100, false);
}

// Lists the records twice: in full by index position, then by key alone along the head/next chain,
// so that the two orders can be compared.
void DumpTag(DumpFile* f, XsetTag* t) {
  f->Label("pmember", Ptr(t->memberRecord));
  f->Label("pRecIndex0", Ptr(XsetIndexBlock(t)));
  f->Label("Lastrecpos4", t->lastPosition);
  f->Label("pHead0", Ptr(t->head));
  f->Label("pTail0", Ptr(t->tail));
  f->Label("pStack0", Ptr(t->stack));
  f->Label("pMetaData0", Ptr(t->metadata));
  f->Label("pSearchcache0", Ptr(t->searches));
  f->Label("reccnt4", t->count);
  f->Label("trashreccnt4", t->deleted);
  f->Label("keycnt1", t->keyCount);
  f->Label("bitflags1", t->flags);
  f->Label("Tagnamesz2", t->nameSize);
  f->LabelBytes("Tagname");
  f->Bytes(XsetTagName(t), t->nameSize);
  f->LabelBytes("Metadata");
  if (t->metadata) {
    uint32_t n;
    // The metadata block starts with its four-byte length. Without metadata the label stands
    // alone.
    std::memcpy(&n, t->metadata, 4);
    f->Bytes(t->metadata + 4, n);
  }
  for (uint32_t i = 0; i < t->count; ++i) {
    f->Line();
    char b[32];
    // This is the address of the index entry; the record it points to follows under REC.
    snprintf(b, sizeof b, "\rTAB %lu", Ptr(&XsetAt(t, i)));
    f->Text(b);
    DumpRecord(f, t, XsetAt(t, i));
  }
  f->Line();
  f->Text("\rsort order");
  uint32_t ordinal = 0;
  // Stops after 100 records, unlike the index listing above.
  for (XsetRecord* r = t->head; r && ordinal < 100; r = r->next) {
    char b[48];
    snprintf(b, sizeof b, "\rRec %u-%lu=", ++ordinal, Ptr(r));
    f->Text(b);
    f->Shown(XsetKeyBytes(t, r), r->keySize, false);
  }
}

}  // namespace

void XsetWriteTextDump(uint32_t set, XsetTag* current) {
  DWORD a = ZToolGetFileAttributesA("C:\\TRAP");
  // The invalid value has all bits set, including the directory bit, so it must be ruled out
  // separately.
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return;
  char path[64];
  snprintf(path, sizeof path, "C:\\TRAP\\XRECSET_%u.TXT", set);
  DumpFile f;
  if (OpenDump(&f, path)) {
    // Looked up after the file is opened, so a missing set still replaces an older dump, with "Set
    // Empty".
    XsetSet* s = XsetFindSet(set);
    if (!s) {
      f.Text("\rSet Empty");
    } else {
      f.Label("PDavoSet", Ptr(s));
      f.Label("pTagIndex0", Ptr(s->names));
      f.Label("pMemArray0", Ptr(s->tags));
      f.Label("memcnt2", s->tagCount);
      f.Line();
      f.Text("\rTagIndex");
      for (uint32_t i = 0; i < s->tagCount; ++i) {
        char b[48];
        snprintf(b, sizeof b, "\r{%lu|%u}", Ptr(s->names[i].tag), s->names[i].number);
        f.Text(b);
      }
      for (uint32_t i = 0; i < s->room; ++i) {
        // Skips only empty slots from tagCount upwards. With a tagCount of 2 and tags in slots 0
        // and 2, slot 1 is listed as empty, slot 2 is dumped and slot 3 is left out.
        if (!s->tags[i] && i >= s->tagCount) continue;
        f.Line();
        char b[64];
        snprintf(b, sizeof b, "\rSlot %u TPNT %lu MPNT %lu", i, Ptr(&s->tags[i]), Ptr(s->tags[i]));
        f.Text(b);
        if (s->tags[i]) DumpTag(&f, s->tags[i]);
      }
    }
    CloseDump(&f);
  }
  // Written whether or not the first file could be opened. Without a current tag it ends up empty.
  if (OpenDump(&f, "C:\\TRAP\\SEARCHES101.TXT")) {
    if (current) {
      for (XsetSearch* e = current->searches; e; e = e->next) {
        f.Label("pSEARCH0", Ptr(e));
        f.Label("pNext0", Ptr(e->next));
        f.Label("pFirstrec0", Ptr(e->firstRecord));
        f.Label("indexfirstpos4", e->firstPosition);
        f.Label("count4", e->count);
        f.Label("searchbit2", e->bit);
        f.Label("searchkeysz2", e->keySize);
        f.LabelBytes("Searchkeys0");
        const uint16_t* len = XsetSearchLengths(e);
        // Runs over the tag's key fields, not just those the search names.
        for (uint32_t k = 0; k < current->keyCount; ++k) {
          char b[16];
          snprintf(b, sizeof b, "(%u)", len[k]);
          f.Text(b);
        }
        // The search key in display form, built above the data-stack top.
        Byte* key = XsetSearchKeyBytes(current, e);
        // DataStackTop is not moved, so the text is only borrowed space and is copied to the
        // buffer before the next search is converted.
        ValueRange shown = ListToDisplayText({key, key + e->keySize}, DataStackTop);
        f.Bytes(shown.start, shown.length());
        f.Text("\r------------");
      }
    }
    CloseDump(&f);
  }
}

}  // namespace vorka
