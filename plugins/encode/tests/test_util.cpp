/*
 * Gives the encoder tests a readable notation for list values, a recorder for the library's
 * reports, and wrappers that turn its entry points into calls on std::string. Reports arrive
 * through the Collect callback in one list shared by the whole program and guarded by gLock, so
 * those from worker threads land beside the main thread's. Encode and Decode both go through Run,
 * which copies the result before it frees the library's buffer.
 */
#include "test_util.h"

#include <windows.h>

#include <cstring>
#include <mutex>

namespace kxt {

namespace {
std::mutex gLock;
std::vector<Report> gReports;

void __stdcall Collect(int level, const char* module, const char* function, int,
                       const KxEncode_Time* time, const char* text) {
  std::lock_guard<std::mutex> g(gLock);
  if (!time || time->year < 2000) return;  // a report always carries its time
  gReports.push_back({level, module, function, text, (uint32_t)GetCurrentThreadId()});
}
}  // namespace

std::string L(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A backquote passes the next character through: "`{" gives '{' and not 0x01. One at the very
    // end stays itself.
    if (c == '`' && i + 1 < s.size()) {
      o.push_back(s[++i]);
      continue;
    }
    switch (c) {
      case '{': o.push_back('\x01'); break;
      case '}': o.push_back('\x02'); break;
      case '|': o.push_back('\x03'); break;
      case '^': o.push_back('\x07'); break;
      case '~': o.push_back('\x00'); break;
      default: o.push_back(c);
    }
  }
  return o;
}

Capture::Capture(int level) {
  // gReports outlives every Capture, so what an earlier one left must go before the callback is
  // set.
  clear();
  KxEncode_SetLogLevel(level);
  KxEncode_SetLoggingCallback(Collect);
}
Capture::~Capture() {
  KxEncode_SetLoggingCallback(nullptr);
  KxEncode_SetLogLevel(0);
}
std::vector<Report> Capture::reports() const {
  std::lock_guard<std::mutex> g(gLock);
  return gReports;
}
std::vector<std::string> Capture::texts() const {
  std::vector<std::string> t;
  for (auto& r : reports()) t.push_back(r.text);
  return t;
}
void Capture::clear() {
  std::lock_guard<std::mutex> g(gLock);
  gReports.clear();
}

static Coded Run(bool encode, std::vector<KxEncode_Encoding> ids, const std::string& data) {
  Coded c;
  // Starts non-null, so c.null can become true only when the library itself stored a null pointer.
  uint8_t* out = (uint8_t*)1;
  c.length = (encode ? KxEncode_Encode : KxEncode_Decode)(ids.data(), (uint32_t)ids.size(),
                                                          (const uint8_t*)data.data(),
                                                          (uint32_t)data.size(), &out);
  c.null = out == nullptr;
  if (out) {
    c.bytes.assign((const char*)out, c.length);
    KxEncode_Free(out);
  }
  return c;
}
Coded Encode(std::vector<KxEncode_Encoding> ids, const std::string& data) {
  return Run(true, ids, data);
}
Coded Decode(std::vector<KxEncode_Encoding> ids, const std::string& data) {
  return Run(false, ids, data);
}

std::string JX(bool encode, const std::string& value, uint32_t* answer) {
  // The result is read from the start of the same buffer, so there must be room for it to outgrow
  // the value.
  std::vector<uint8_t> buf(value.size() * 8 + 65536, 0xEE);
  memcpy(buf.data(), value.data(), value.size());
  buf[value.size()] = 0;
  uint32_t n = (encode ? KxEncode_JXEncode : KxEncode_JXDecode)(buf.data(), (uint32_t)value.size());
  if (answer) *answer = n;
  return std::string((const char*)buf.data(), n);
}

std::string Hex(const std::string& bytes) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
    s.push_back(' ');
  }
  return s;
}

namespace {
struct WorkerArgs {
  void (*fn)(void*);
  void* arg;
};
DWORD WINAPI WorkerMain(LPVOID q) {
  auto* pp = (WorkerArgs*)q;
  pp->fn(pp->arg);
  return 0;
}
}  // namespace

void OnWorkerThread(void (*fn)(void*), void* arg) {
  // Lives on this stack frame, which holds only because the wait below outlasts WorkerMain.
  WorkerArgs p{fn, arg};
  HANDLE h = CreateThread(nullptr, 0, WorkerMain, &p, 0, nullptr);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

}  // namespace kxt
