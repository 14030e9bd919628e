// Shared internals of the library: the bounded output writer, reporting and
// the per-thread record.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kxencode.h"

namespace KxEncode {

// Where a coder writes. The exported class methods write unbounded by their
// contract; the chain gives every coder a writer whose limit is the data
// stack's usable end or the runtime's highWaterMark, so a result that does not
// fit makes the coder fail instead of touching memory past the bound.
struct OutBuf {
  uint8_t* begin = nullptr;
  uint8_t* cur = nullptr;
  uint8_t* committed = nullptr;  // bytes below this may be written directly
  uint8_t* limit = nullptr;      // hard end
  // Makes [cur, cur + n) writable, or answers false at the bound.
  bool (*grow)(OutBuf& self, size_t n) = nullptr;
  void* owner = nullptr;
  bool overflow = false;

  bool room(size_t n) {
    if ((size_t)(committed - cur) >= n) return true;
    return slowRoom(n);
  }
  bool slowRoom(size_t n);
  bool put(uint8_t b) {
    if (!room(1)) return false;
    *cur++ = b;
    return true;
  }
  bool write(const void* p, size_t n) {
    if (!room(n)) return false;
    memcpy(cur, p, n);
    cur += n;
    return true;
  }
  size_t length() const { return (size_t)(cur - begin); }
  void rewind() { cur = begin; }

  // An output without a bound (the classes' own contract).
  static OutBuf Unbounded(uint8_t* out);
  // An output bounded at end (end may be null: no bound known).
  static OutBuf Bounded(uint8_t* out, uint8_t* end);
};

enum LogLevel { kLogError = 0, kLogWarning = 1, kLogInfo = 3 };

void LogEncoderMessage(const char* module, const char* function, int line, int level,
                       uint32_t code, const char* format, ...)
    __attribute__((format(gnu_printf, 6, 7)));

class TlsData {
 public:
  uint8_t* base = nullptr;
  uint8_t* committedEnd = nullptr;
  uint8_t* guardStart = nullptr;
  uint8_t* guardEnd = nullptr;
  uint32_t lastError = 0;
  // The library's list of every thread's record (freed at unload).
  TlsData* prevRecord = nullptr;
  TlsData* nextRecord = nullptr;

  TlsData();
  ~TlsData();
  bool initDs(bool* commitFailed = nullptr);
  void shrink();
  // Commits the stack in 64 KB steps until `end` is writable.
  bool growTo(uint8_t* end);
};

// The calling thread's record, created on first need.
TlsData* ThreadData();
// The calling thread's record when it exists, without creating it.
TlsData* ThreadDataIfAny();

constexpr uint32_t kDataStackSize = 0x4000000;
constexpr uint32_t kDataStackStep = 0x10000;

size_t RunEncoderChain(const KxEncode_Encoding* ids, uint32_t count, const uint8_t* data,
                       size_t length, OutBuf& out);
size_t RunDecoderChain(const KxEncode_Encoding* ids, uint32_t count, const uint8_t* data,
                       size_t length, OutBuf& out);

void BuildHtmlEntityMaps();
void FreeHtmlEntityMaps();

}  // namespace KxEncode
