// The fifteen word commands and the list door in front of them.
#include <windows.h>
#include <winspool.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridge.h"
#include "foldkeep/ztool.h"
#include "values.h"
#include "vorka/talole.h"

namespace zauto {
namespace {

const char kDllVersion[] = "1.9.0.0";
const char kZautoPrefix[] = "<ZAUTO>";

// Printers measures its list against this: the active block's size, or the default when no session
// is active.
uint32_t SessionSize() {
  const WordSession& s = Session();
  return s.active && s.size ? s.size : TALOLE_DEFAULT_SIZE;
}

// Sizes a program may ask for: room for the topic and a value, and no more
// than a block the runtime's data area can carry back.
constexpr uint32_t kMinBlock = TALOLE_VALUE_OFFSET + 1;
constexpr uint32_t kMaxBlock = 16u << 20;

// Empty text, "0" and text with no leading number all succeed with a size of 0, which command 0
// hands to StartWord. Trailing characters are ignored, so "4096x" reads as 4096.
bool ParseSize(const std::string& text, uint32_t* size) {
  if (text.empty()) {
    *size = 0;
    return true;
  }
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (v == 0) {
    *size = 0;
    return true;
  }
  // The signed comparison comes first, so a negative number is refused before the cast could turn
  // it into a huge unsigned one.
  if (v < long(kMinBlock) || uint32_t(v) > kMaxBlock) return false;
  *size = uint32_t(v);
  return true;
}

void ShowAndGreyClose(WordSession& s) {
  ShowWord(s);
  // The system menu of another process's window is out of reach under some
  // systems (NULL); the window is shown either way.
  if (HMENU menu = s.window ? GetSystemMenu(s.window, FALSE) : nullptr)
    EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
}

// The folder comes back without a trailing slash, and empty when the path is unavailable or fills
// the buffer.
std::string ModuleFolder() {
  char path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameA(OwnModule(), path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string p(path, n);
  size_t slash = p.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

int32_t Printers(std::string* value) {
  std::vector<BYTE> buf(256);
  DWORD needed = 0, returned = 0;
  if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buf.data(), DWORD(buf.size()), &needed, &returned)) {
    // A failure that does not ask for more room is a real error; otherwise one retry follows with
    // the size the spooler reported.
    if (needed <= buf.size()) {
      *value = "Unable to list printers";
      return -1;
    }
    buf.assign(needed, 0);
    if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 4, buf.data(), DWORD(buf.size()), &needed, &returned)) {
      *value = "Unable to list printers";
      return -1;
    }
  }
  ListNode list;
  list.SetText("\x01\x02");
  const PRINTER_INFO_4A* info = reinterpret_cast<const PRINTER_INFO_4A*>(buf.data());
  for (DWORD i = 0; i < returned; ++i) {
    const char* name = info[i].pPrinterName ? info[i].pPrinterName : "";
    // SetAtom keeps a name containing braces as plain text, where SetText could parse it into a
    // nested list.
    list.Append().SetAtom(name, strlen(name));
  }
  ZString text = list.Text();
  if (uint32_t(text.length()) > SessionSize()) {
    *value = "Printer list exceeds buffer";
    return -1;
  }
  value->assign(text.c_str(), size_t(text.length()));
  return int32_t(returned);
}

}  // namespace

uint8_t TimeoutByteForMinutes(const char* text) {
  if (!text || !*text) return TALOLE_TIMEOUT_NONE;
  char* end = nullptr;
  // Base 0 also accepts hex and octal. Only the low byte counts: 300 leaves 44 and gives a limit,
  // while 200 becomes -56 and gives none.
  long n = strtol(text, &end, 0);
  if (end == text) return TALOLE_TIMEOUT_NONE;
  signed char low = static_cast<signed char>(n & 0xFF);
  if (low < 1) return TALOLE_TIMEOUT_NONE;
  return TALOLE_TIMEOUT_BYTE(low);
}

int32_t RunWordCommand(long number, std::string* value, uint8_t timeoutByte, std::string* topic) {
  WordSession& s = Session();
  // This runs before any command so that none calls through an IDispatch held by another thread's
  // apartment.
  ForgetForeignSession(s);
  switch (number) {
    case 0: {  // Start
      uint32_t size = 0;
      if (!ParseSize(*value, &size)) return 0;
      if (s.active && !IsProcessAlive(s)) CloseWord(s);
      return int32_t(StartWord(s, size));
    }
    case 1:  // Quit
      // A macro inside WaitForPartner loops until this atom disappears, so it is released before
      // the session is closed.
      if (AtomExists(TALOLE_ATOM_WORD_WAITS)) ReleaseAtom(TALOLE_ATOM_WORD_WAITS);
      return CloseWord(s);
    // Answers 1 when the session was already alive, 2 when this call started it, and otherwise
    // StartWord's own result.
    case 2: {  // Show
      if (s.active && IsProcessAlive(s)) {
        ShowAndGreyClose(s);
        return 1;
      }
      CloseWord(s);
      uint32_t r = StartWord(s, 0);
      if (s.active && IsProcessAlive(s)) {
        ShowAndGreyClose(s);
        return 2;
      }
      return int32_t(r);
    }
    case 3:  // Hide
      if (AtomExists(TALOLE_ATOM_WORD_WAITS)) ReleaseAtom(TALOLE_ATOM_WORD_WAITS);
      if (!s.active || !IsProcessAlive(s)) return 0;
      HideWord(s);
      return 1;
    case 4: {  // AddIn
      if (!s.active || !IsProcessAlive(s)) return 0;
      std::string path = *value;
      // The prefix matches in any case. ModuleFolder adds no separator, so the rest must bring
      // one: "<zauto>\x.dot" becomes the folder followed by "\x.dot".
      if (path.size() >= 7 && _strnicmp(path.c_str(), kZautoPrefix, 7) == 0) path = ModuleFolder() + path.substr(7);
      return AddWordAddIn(path.c_str(), s);
    }
    case 5: {  // RunMacroAt
      if (!s.active || !IsProcessAlive(s)) return 0;
      char when[128];
      ZTime::Now().Format(when);
      ScheduleWordMacro(when, s, value->c_str());
      return 1;
    }
    case 6: {  // Serve
      std::string t, v;
      Serve(*value, timeoutByte, &t, &v);
      *topic = t;
      *value = v;
      // Both lengths share one number: a 5-byte topic and a 300-byte value give 5 * 65536 + 300 =
      // 327980.
      return int32_t(v.size() + 65536u * t.size());
    }
    case 7:  // Signal
      Signal(*value);
      return 1;
    case 8:  // ClearFlags
      return ClearAtoms();
    case 9: {  // Version
      *value = s.active && IsProcessAlive(s) ? GetWordVersion(s) : GetInstalledWordVersion();
      return int32_t(value->size());
    }
    case 10:  // Status
      // The bits add up: a session with a waiting macro and no waiting runtime reads 1 + 4 = 5.
      return (AtomExists(TALOLE_ATOM_SESSION) ? 1 : 0) | (AtomExists(TALOLE_ATOM_RUNTIME_WAITS) ? 2 : 0) |
             (AtomExists(TALOLE_ATOM_WORD_WAITS) ? 4 : 0);
    case 11: {  // Kill
      if (AtomExists(TALOLE_ATOM_WORD_WAITS)) ReleaseAtom(TALOLE_ATOM_WORD_WAITS);
      int r = CloseWord(s);
      // Termination needs a pid still recorded after CloseWord, and its outcome does not alter the
      // result.
      if (s.pid) {
        if (HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, s.pid)) {
          TerminateProcess(p, 0);
          CloseHandle(p);
        }
      }
      return r;
    }
    case 12:  // WipeFile
      // ZTool is initialized by the first JX_InitDLL and cleaned up by the last JX_CleanupDLL, so
      // wiping is refused outside that span.
      if (InitCount() == 0 || value->empty()) return 0;
      return ZToolDestroyFileA(value->c_str()) >= 1 ? 1 : 0;
    case 13:
      *value = kDllVersion;
      // The length of kDllVersion, to be changed together with it.
      return 7;
    case 14:
      return Printers(value);
    default:
      return 0;
  }
}

std::string DispatchList(const char* bytes, size_t length) {
  ListNode tree;
  tree.SetText(bytes, length);
  if (!tree.isList()) {
    // A bare text is the command number alone.
    ZString atom = tree.text();
    // The atom's bytes live in the tree's store, which Clear frees, so they are copied out
    // beforehand.
    tree.Clear();
    tree.At(0).SetAtom(atom.c_str(), size_t(atom.length()));
  }
  ZString head = tree.At(0).Text();
  // Text that is not a number yields 0 and therefore runs Start.
  long number = strtol(head.c_str(), nullptr, 0);
  std::string value;
  uint8_t timeoutByte = TALOLE_TIMEOUT_NONE;
  // Start takes its size from a nested list: {0|{4096}} passes "4096", while {0|4096} passes an
  // empty text.
  if (number == 0) {
    ZString v = tree.At(1).isList() ? tree.At(1).At(0).Text() : ZString("");
    value.assign(v.c_str(), size_t(v.length()));
  } else {
    ZString v = tree.count() > 1 ? tree.At(1).Text() : ZString("");
    value.assign(v.c_str(), size_t(v.length()));
    // {6|hello|5} posts "hello" with the time-out byte 5 + 127 = 132.
    if (number == 6 && tree.count() > 2) {
      ZString minutes = tree.At(2).Text();
      timeoutByte = TimeoutByteForMinutes(minutes.c_str());
    }
  }
  std::string topic;
  int32_t result = RunWordCommand(number, &value, timeoutByte, &topic);
  tree.Clear();
  tree.SetText("\x01\x02");
  if (number == 6) {
    // The topic stays plain text, whereas SetText lets a value that is itself an encoded list
    // become a nested one.
    tree.Append().SetAtom(topic.data(), topic.size());
    tree.Append().SetText(value.data(), value.size());
  } else if (number == 9 || number == 13 || number == 14) {
    // The numeric result is dropped here, so a failed printer listing shows only as its message
    // text.
    tree.Append().SetText(value.data(), value.size());
  } else {
    tree.Append().SetNumber(result);
  }
  ZString out = tree.Text();
  return std::string(out.c_str(), size_t(out.length()));
}

}  // namespace zauto
