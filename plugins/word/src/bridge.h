// The word-processor bridge: the session with the word processor (an outside
// automation server), the exchange with its macros and the command engine.
#pragma once
#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <string>

namespace zauto {

struct WordSession {
  HANDLE mapping = nullptr;
  uint32_t size = 0;  // the mapping's real size while active
  DWORD pid = 0;
  HWND window = nullptr;
  IDispatch* dispatch = nullptr;
  bool active = false;
  DWORD thread = 0;  // the thread (and apartment) that holds the IDispatch
};

// Process-wide state.
WordSession& Session();
HMODULE OwnModule();
void SetOwnModule(HMODULE module);
// JX_InitDLL calls not yet matched by JX_CleanupDLL.
uint32_t& InitCount();

// ---- automation --------------------------------------------------------
uint32_t StartWord(WordSession& s, uint32_t size);
int CloseWord(WordSession& s);
int ClearAtoms();
// Deletes every reference of a global atom (bounded); true when it existed.
bool DeleteAtomFully(const char* name);
bool AtomExists(const char* name);
int IsProcessAlive(const WordSession& s);
BOOL CALLBACK FindWordWindowProc(HWND window, LPARAM session);
enum AutomationKind { kMethod = DISPATCH_METHOD, kPropertyGet = DISPATCH_PROPERTYGET, kPropertyPut = DISPATCH_PROPERTYPUT };
int InvokeAutomation(int kind, VARIANT* result, IDispatch* dispatch, const wchar_t* name, int count,
                     VARIANT* argsLastToFirst);
int ShowWord(WordSession& s);
int HideWord(WordSession& s);
int QuitWord(WordSession& s);
int CloseWordDocuments(WordSession& s);
int AddWordAddIn(const char* path, WordSession& s);
int ScheduleWordMacro(const char* when, WordSession& s, const char* macro);
std::string GetWordVersion(WordSession& s);
std::string GetInstalledWordVersion();
std::string ReadRegisteredPath(HKEY hive, const char* keyPath, const char* expectedFile);
std::string FileVersionText(const char* path);
// Each byte becomes the UTF-16 unit of the same value (and back, low bytes).
BSTR WidenBytes(const char* text);
std::string NarrowUnits(const wchar_t* text, size_t length);
// Forgets a session held by another thread's apartment, without remote calls.
void ForgetForeignSession(WordSession& s);

// ---- exchange ----------------------------------------------------------
// Seconds of the wall clock; tests replace it to run a time-out at once.
using ClockFn = int64_t (*)();
void SetExchangeClock(ClockFn clock);
// Copies a text verbatim into the block (cut to its field), nothing when no
// block exists. Answers false when there is no block.
bool CopyToSharedMemory(const char* text, size_t length, uint32_t offset);
bool CopyToSharedMemory(const char* text, uint32_t offset);
// The zero-terminated text at the offset, bounded by the block and by cap.
std::string CopyFromSharedMemory(uint32_t offset, size_t cap = SIZE_MAX);
// The block's size, 0 when it does not exist.
size_t SharedMemorySize();
void ReleaseAtom(const char* name);
enum WaitEnd { kWaitAnswered, kWaitTimedOut, kWaitPartnerGone, kWaitBlockGone };
WaitEnd WaitForPartner(uint8_t timeoutByte, const char* ownAtom);
// One exchange cycle of the runtime side. The value is posted verbatim; the
// time-out byte travels beside it.
void Serve(const std::string& value, uint8_t timeoutByte, std::string* topic, std::string* answer);
void Signal(const std::string& value);

// ---- commands ----------------------------------------------------------
// The command engine behind both doors. value in: the command's text; out:
// the value text of commands 6, 9, 13, 14.
int32_t RunWordCommand(long number, std::string* value, uint8_t timeoutByte, std::string* topic);
// The time-out byte {6|v|n} asks for: n + 127 when n's low byte as a signed
// value is 1..127, else none.
uint8_t TimeoutByteForMinutes(const char* text);
// JX_OleDispatch's work on a NUL-terminated copy of the command; the result
// list is written into out.
std::string DispatchList(const char* bytes, size_t length);

}  // namespace zauto
