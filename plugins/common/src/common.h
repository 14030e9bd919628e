// The common plug-in's shared definitions: the call context of a verb, its
// arguments, the bounded writer of results, and the process-wide state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "list_reader.h"
#include "name_table.h"

namespace common {

// One argument of a verb: an element of the command's element 1.
struct Arg {
  const uint8_t* p = nullptr;
  uint32_t n = 0;
  bool present = false;
  bool list = false;

  std::string bytes() const { return std::string((const char*)p, n); }
  std::string text() const;  // cut at a NUL, as a NUL-terminated copy would be
  uint32_t decimal() const;  // leading digits, wrapping
  // Leading digits only, no overflow: false for an empty or non-digit start,
  // for trailing bytes, or for a value above max.
  bool strictDecimal(uint64_t max, uint64_t* value) const;
  ListReader reader() const {
    ListReader r;
    r.Begin(p, n);
    return r;
  }
};

struct Call {
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  Arg element1;  // the argument list as it stands in the command
  // No verb takes more than five arguments; further ones are never read.
  static const size_t kMaxArgs = 8;
  Arg args[kMaxArgs];
  size_t argCount = 0;
  void AddArg(const Arg& a) {
    if (argCount < kMaxArgs) args[argCount++] = a;
  }
  const Arg& arg(size_t i) const;

  // Writes a result over the buffer when it ends at or before highWaterMark;
  // answers its length, or 0 when it does not fit.
  uint32_t Answer(const void* bytes, size_t n);
  uint32_t Answer(const std::string& s) { return Answer(s.data(), s.size()); }
  // An acting verb's success: the command value as it stands.
  uint32_t Same() const { return length; }
  // Room between the buffer and highWaterMark.
  size_t capacity() const;
};

typedef uint32_t (*VerbHandler)(Call& call);

// List building for results.
struct ListOut {
  std::string s;
  bool first = true;
  ListOut() { s.push_back('\x01'); }
  ListOut& add(const std::string& e) {
    if (!first) s.push_back('\x03');
    first = false;
    s += e;
    return *this;
  }
  ListOut& add(const char* e) { return add(std::string(e)); }
  std::string done() {
    s.push_back('\x02');
    return s;
  }
};
std::string Decimal(uint64_t v);
std::string SignedDecimal(int64_t v);

struct State {
  bool initialized = false;
  uint32_t mainWindow = 0;
  uint32_t highWaterMark = 0;
  uint32_t envBlock[19] = {};
  uint32_t envSize = 0;
  std::string encoderPath;
  std::string encoderLog;
  uint32_t lastOwnCode = 0;
  uint32_t lastWin32Code = 0;
  NameTable<VerbHandler>* verbs = nullptr;
};
State& TheState();

// Families register their verbs at initialisation and release what they hold
// at clean-up.
void RegisterCoreVerbs(NameTable<VerbHandler>& t);
void RegisterEscapeVerbs(NameTable<VerbHandler>& t);
void RegisterStoreVerbs(NameTable<VerbHandler>& t);
void RegisterPatternVerbs(NameTable<VerbHandler>& t);
void RegisterJobVerbs(NameTable<VerbHandler>& t);
void RegisterPrinterVerbs(NameTable<VerbHandler>& t);
void RegisterForeignVerbs(NameTable<VerbHandler>& t);
void CreateJobTables();
void ReleaseJobs();
void ReleaseMutexes();
void CreateForeignTable();
void ReleaseForeignTable();
void UnbindEncoder();

// The answer of QueryPrinterConfig for a printer's duplex setting.
std::string DuplexAnswer(bool hasDuplexField, int duplex);

// HTML escapes of a text.
std::string HtmlEscapeText(const uint8_t* p, size_t n);

// The encoder library's list interface and error (shared with the exports).
uint32_t EncoderListCall(bool encode, uint8_t* buffer, uint32_t length);
uint32_t EncoderErrorText(Call& call);

}  // namespace common
