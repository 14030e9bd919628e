/*
 * Writes a set as a sequence of records, one per slot up to the last occupied one, to whatever
 * sink the caller supplies. WriteSetRecords gathers small pieces in an Emitter and passes large
 * bodies straight to the sink, flushing first so that byte order holds. ListsetWrite supplies a
 * file sink that can hash what it writes and close the file with a digest record. SetImageBytes
 * computes the size without writing and must change together with WriteSetRecords.
 */
#include <cstring>

#include "eval/raise.h"
#include "sets/codeset_io.h"
#include "sets/codeset_records.h"
#include "sets/path_names.h"
#include "sets/sha256.h"
#include "sets/ztool_calls.h"
#include "vorka/codeset_file.h"

namespace vorka {

using namespace codeset_file;

char LastWrittenSetName[521];
uint32_t NewFileAttributes = 0;

namespace {

// Each write call costs far more than copying a few kilobytes, so records
// are gathered in 64 KB; larger bodies go out directly after a flush.
constexpr uint32_t kGatherSize = 65536;
// A five-byte header plus a body of 65530 bytes still fits the 65536-byte buffer; from 65531 bytes
// on the body is written directly.
constexpr uint32_t kDirectBodyAbove = kGatherSize - 6;
constexpr uint32_t kDirectRecordAbove = kGatherSize - 1;

struct Emitter {
  RecordSink* sink;
  Byte buf[kGatherSize];
  uint32_t used;

  bool Flush() {
    if (!used) return true;
    bool ok = sink->Write(buf, used);
    used = 0;
    return ok;
  }
  // n may not exceed kGatherSize, since a flush frees no more than that; callers pass headers,
  // single bytes, or bodies that Body has already measured.
  bool Gather(const Byte* p, uint32_t n) {
    if (used + n > kGatherSize && !Flush()) return false;
    std::memcpy(buf + used, p, n);
    used += n;
    return true;
  }
  bool Body(const Byte* p, uint32_t n, uint32_t directAbove) {
    // With 60000 bytes gathered, a 6000-byte body does not fit: the buffer goes out, then the body
    // itself without being copied. The gathered bytes must go first or the output would be out of
    // order.
    if (n > directAbove || used + n > kGatherSize) {
      if (!Flush()) return false;
      return n ? sink->Write(p, n) : true;
    }
    return Gather(p, n);
  }
};

// Writes the list form: records of 3 and 4 bytes come out as 1 + 3 + 1 + 4 + 1 = 10 bytes. The
// header goes first, so the length from RecordListForm has to equal what the loop emits.
bool EmitRecordMember(Emitter* e, const RecordMember* r) {
  if (!e->Flush()) return false;
  uint32_t length = RecordListForm(r, nullptr);
  Byte header[kRecordHeaderSize];
  WriteHeader(header, length, kRecordKind);
  if (!e->Gather(header, kRecordHeaderSize)) return false;
  if (r->recordCount == 0) {
    Byte nil = 0x00;
    return e->Gather(&nil, 1);
  }
  for (uint32_t i = 0; i < r->recordCount; ++i) {
    Byte mark = i == 0 ? 0x01 : 0x03;
    uint32_t n;
    std::memcpy(&n, r->records[i], 4);
    if (!e->Gather(&mark, 1) || !e->Body(r->records[i] + 4, n, kDirectRecordAbove)) return false;
  }
  Byte close = 0x02;
  return e->Gather(&close, 1);
}

}  // namespace

// Empty slots in between are kept, as they hold later members at their numbers after a reload;
// only trailing ones are dropped.
uint32_t LastOccupiedSlotEnd(const Set* s) {
  uint32_t end = s->slotCount;
  while (end > 0 && !s->slots[end - 1]) --end;
  return end;
}

uint32_t SetImageBytes(const Set* s) {
  uint32_t end = LastOccupiedSlotEnd(s);
  uint32_t total = 0;
  for (uint32_t i = 0; i < end; ++i) {
    const SetMember* m = s->slots[i];
    total += kRecordHeaderSize;
    if (!m) continue;
    if (m->kind == 'r')
      total += RecordListForm(reinterpret_cast<const RecordMember*>(m), nullptr);
    else
      total += m->length;
  }
  return total;
}

bool WriteSetRecords(const Set* s, RecordSink* sink) {
  Emitter e;
  e.sink = sink;
  e.used = 0;
  uint32_t end = LastOccupiedSlotEnd(s);
  for (uint32_t i = 0; i < end; ++i) {
    const SetMember* m = s->slots[i];
    Byte header[kRecordHeaderSize] = {0, 0, 0, 0, 0};
    if (!m) {
      if (!e.Gather(header, kRecordHeaderSize)) return false;
      continue;
    }
    if (m->kind == 'r') {
      if (!EmitRecordMember(&e, reinterpret_cast<const RecordMember*>(m))) return false;
      continue;
    }
    const Byte* data = m->kind == 'a' ? reinterpret_cast<const AtomicMember*>(m)->data : m->data;
    WriteHeader(header, m->length, m->kind);
    if (!e.Gather(header, kRecordHeaderSize) || !e.Body(data, m->length, kDirectBodyAbove)) return false;
  }
  return e.Flush();
}

namespace {

struct FileSink : RecordSink {
  HANDLE file;
  Sha256State* hash;
  uint32_t error;
  bool Write(const Byte* p, uint32_t n) override {
    while (n) {
      DWORD done = 0;
      if (!ZToolWriteFile(file, p, n, &done, nullptr) || done == 0) {
        error = GetLastError();
        if (!error) error = ERROR_WRITE_FAULT;
        return false;
      }
      // Only accepted bytes are hashed, so a partial write followed by another round counts
      // nothing twice.
      if (hash) Sha256Update(hash, p, done);
      p += done;
      n -= done;
    }
    return true;
  }
};

}  // namespace

int32_t ListsetWrite(int mode, uint32_t set, const Byte* name, uint32_t length, uint32_t* osError) {
  if (osError) *osError = 0;
  Set* s = FindSet(set);
  // A missing set records no I/O failure, and *osError stays 0.
  if (!s || s == kSetOutOfRange) return -1;
  wchar_t wide[kLongPathChars];
  HANDLE h = INVALID_HANDLE_VALUE;
  if (NormalizeSetPath(name, length, LastWrittenSetName) && MakeLongWidePath(LastWrittenSetName, wide, kLongPathChars))
    h = ZToolCreateFileW(wide, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         NewFileAttributes ? NewFileAttributes : FILE_ATTRIBUTE_NORMAL, nullptr);
  else
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
  if (h == INVALID_HANDLE_VALUE) {
    uint32_t err = GetLastError();
    AddIoFailure(kIoOpenFailed, err);
    if (osError) *osError = err;
    return -1;
  }
  Sha256State hash;
  bool digest = mode == 1 && (CodesetDigestOptions & kDigestWriteOnListsetWrite);
  if (digest) Sha256Begin(&hash);
  FileSink sink;
  sink.file = h;
  sink.hash = digest ? &hash : nullptr;
  sink.error = 0;
  bool ok = WriteSetRecords(s, &sink);
  if (digest) {
    Byte record[kDigestRecordSize];
    Sha256Finish(&hash, record + kRecordHeaderSize);
    WriteHeader(record, kDigestSize, kDigestKind);
    // The digest covers the records before it and not itself. It has to come last because the
    // readers refuse a record after it.
    sink.hash = nullptr;
    if (ok) ok = sink.Write(record, kDigestRecordSize);
  }
  ZToolCloseHandle(h);
  if (!ok) {
    AddIoFailure(kIoBadContent, sink.error);
    if (osError) *osError = sink.error;
    return -1;
  }
  return 0;
}

}  // namespace vorka
