// Skenvo's exports: initialisation, clean-up, the thread flags and the
// lettered commands with their grouped form. Every export is an exception
// boundary and logs its entry and exit.
#include <cctype>
#include <cstring>
#include <vector>

#include "foldkeep/ztool.h"
#include "internal.h"
#include "items.h"
#include "skenvo.h"

namespace skenvo {

// Serves a runtime that drives TWAIN devices through exports taking a buffer and a length. An
// export passes its Do... body to Guarded, which works out the room and has Run log and call it.
// The body reads its argument from the buffer, may write an answer over it and returns the
// answer's length, so returning the given length echoes the argument and 0 means failure or
// nothing to report. Env, Session and Window carry state between calls. Twain_InitDLL must succeed
// before Run lets a command through; Twain_XecuteGroup sends several bodies through the same Run.
Environment Env;

namespace {

// Framing bytes of the list form: open, close and separator. Lists nest, so an element may itself
// be a list, as in the answer of Twain_List.
const uint8_t kOpen = 0x01, kClose = 0x02, kSep = 0x03;
// Set as the last step of a successful Twain_InitDLL and cleared by Twain_CleanupDLL; while it is
// false, Run answers 0 without calling the body.
bool g_initialised = false;
uint32_t g_initSize = 0;

// The room for an answer: up to highWaterMark (the ABI), or the argument's
// own length and a margin when the runtime gave no mark.
uint32_t Room(const uint8_t* buffer, uint32_t length) {
  // With the buffer at 0x10000 and the mark at 0x18000 the room is 32768 bytes. A mark at or below
  // the buffer counts as none, which also keeps the subtraction from wrapping; an argument of 10
  // bytes then gives 65546.
  if (Env.highWaterMark && Env.highWaterMark > buffer) return (uint32_t)(Env.highWaterMark - buffer);
  return length + 65536u;
}

// Copies a finished answer over the argument. One that is too long is logged and refused whole,
// with the buffer untouched, because a cut list would lose its closing byte.
uint32_t Answer(uint8_t* buffer, uint32_t room, const std::string& s, const char* who) {
  if (s.size() > room) {
    LogNameNumber((std::string(who) + " answer does not fit the data area").c_str(), (long long)s.size());
    return 0;
  }
  memcpy(buffer, s.data(), s.size());
  return (uint32_t)s.size();
}

// 0x7F for an empty argument, else the argument itself.
uint32_t Yes(uint8_t* buffer, uint32_t length) {
  if (length) return length;
  buffer[0] = 0x7F;
  return 1;
}

// Reads leading digits and reports through used how many there were, which tells "0" (used 1) from
// no number at all (used 0). A long run of digits can wrap the value, so callers refuse more than
// 5 digits before trusting it; 99999 still fits.
uint32_t DecimalAt(const uint8_t* p, uint32_t n, uint32_t* used) {
  uint32_t v = 0, i = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) v = v * 10 + (p[i] - '0');
  if (used) *used = i;
  return v;
}

// Reads a fixed-size field that may lack its terminator: strnlen stops at the field's end, and a
// full field of 34 bytes yields its first 33 characters.
std::string Field(const char* text, size_t room) {
  size_t n = strnlen(text, room);
  return std::string(text, n < room ? n : room - 1);
}

// ---- Command bodies (buffer, argument length, room) -> answer length -----

uint32_t DoAbort(uint8_t*, uint32_t, uint32_t) {
  AbortPendingXfer();
  return 0;
}

// Enables the open source, which starts an acquisition. A non-empty argument asks for the source's
// own user interface, an empty one for none. Only one acquisition can be active; acquireEnabled is
// set after the source agrees, and DoEnd tests it.
uint32_t DoBegin(uint8_t* b, uint32_t n, uint32_t) {
  if (!Session.sourceOpen) {
    LogText("Twain_Begin no device is open");
    return 0;
  }
  if (Session.acquireEnabled) {
    LogText("Twain_Begin acquire is already active");
    return 0;
  }
  TW_USERINTERFACE ui = {};
  ui.ShowUI = n > 0 ? 1 : 0;
  ui.ModalUI = 0;
  ui.hParent = Window.window;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  if (rc == TWRC_CANCEL) {
    LogFailure("Twain_Begin Enable user interface cancelled. Last error", rc, true);
    return 0;
  }
  // A source that cannot hide its interface answers TWRC_CHECKSTATUS but is enabled all the same,
  // so this counts as success.
  if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) {
    LogFailure("Twain_Begin Enable user interface failed. Last error", rc, true);
    return 0;
  }
  Session.acquireEnabled = true;
  return Yes(b, n);
}

// Answers the argument's length, so closing with an empty argument works but still answers 0.
uint32_t DoClose(uint8_t*, uint32_t n, uint32_t) {
  if (!Session.sourceOpen) {
    LogText("Twain_Close No source is open");
    return 0;
  }
  CloseSource();
  return n;
}

// Disables nothing: it reports whether closeRequested is set, so the runtime can poll for it.
// DoEnd does the disabling.
uint32_t DoDisable(uint8_t* b, uint32_t n, uint32_t) { return Session.closeRequested ? Yes(b, n) : 0; }

// Calls DisableSource even when no acquisition is marked active; the flag decides only whether the
// argument is echoed or 0 is answered.
uint32_t DoEnd(uint8_t*, uint32_t n, uint32_t) {
  if (!Session.acquireEnabled) {
    DisableSource();
    return 0;
  }
  DisableSource();
  return n;
}

uint32_t DoFile(uint8_t* b, uint32_t n, uint32_t) {
  uint16_t format = 0;
  bool ok = false;
  // Runs once; each refusal breaks out to the single exit below, so a transfer left pending is
  // aborted whichever check failed.
  do {
    if (!Session.sourceOpen) {
      LogText("Twain_File no device is open");
      break;
    }
    // The path must hold no zero byte, because it is used below as a C string and would end early
    // there.
    if (n == 0 || memchr(b, 0, n)) {
      LogText("Twain_File no file path argument");
      break;
    }
    std::string path((const char*)b, n);
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) {
      LogText("Twain_File no . in argument");
      break;
    }
    const char* ext = path.c_str() + dot + 1;
    // Only the start of the extension is compared, without regard to case, so ".tif", ".TIFF" and
    // ".jpeg" are all accepted. The text after the last dot decides.
    if (_strnicmp(ext, "tif", 3) == 0)
      format = TWFF_TIFF;
    else if (_strnicmp(ext, "bmp", 3) == 0)
      format = TWFF_BMP;
    else if (_strnicmp(ext, "jpeg", 4) == 0 || _strnicmp(ext, "jpg", 3) == 0)
      format = TWFF_JFIF;
    else {
      LogText("Twain_File file type not supported");
      break;
    }
    if (n > SKENVO_MAX_FILE_PATH) {
      LogNameNumber("Twain_File path longer than the transfer's file name field", n);
      break;
    }
    // The source writes the file itself, in the clear: an encrypted
    // temporary-file name would only become a plain file of that name.
    if (_strnicmp(path.c_str(), "KxEF\\", 5) == 0) {
      LogText("Twain_File encrypted temporary files cannot be written by the source");
      break;
    }
    // DoOpen starts each source in native mode, so the first file transfer has to switch the
    // mechanism. The value goes in text form, as for Twain_Put: '1' is TWSX_FILE.
    if (Session.transferMechanism != TWSX_FILE) {
      const uint8_t one = '1';
      if (!SetTwainValue(ICAP_XFERMECH, &one, 1, "Twain_File")) break;
    }
    ok = TransferFile(b, n, format);
  } while (false);
  if (!ok) {
    AbortPendingXfer();
    return 0;
  }
  return n;
}

// Takes a capability number in decimal and answers its list form. Text after the digits is
// ignored.
uint32_t DoGet(uint8_t* b, uint32_t n, uint32_t room) {
  if (!Session.sourceOpen) {
    LogText("Twain_Get no device is open");
    return 0;
  }
  uint32_t used = 0;
  uint32_t cap = DecimalAt(b, n, &used);
  // Capability numbers are 16 bits wide: 65535 passes, 65536 is refused here instead of being cut
  // to 0 by the cast below.
  if (used == 0 || used > 5 || cap > 0xFFFF) {
    LogText("Twain_Get no capability number");
    return 0;
  }
  std::string s;
  if (!GetTwainData((uint16_t)cap, &s)) return 0;
  return Answer(b, room, s, "Twain_Get");
}

// Answers the last image's global handle as "?" and its decimal value; a handle of 0x1234 gives
// "?4660". With no image the answer is empty.
uint32_t DoHandle(uint8_t* b, uint32_t, uint32_t room) {
  if (!Session.lastImage) return 0;
  return Answer(b, room, "?" + std::to_string((unsigned long long)(uintptr_t)Session.lastImage), "Twain_Handle");
}

uint32_t DoImageInfo(uint8_t* b, uint32_t, uint32_t room) {
  if (!Session.sourceOpen) {
    LogText("Twain_ImageInfo no device is open");
    return 0;
  }
  std::string s;
  if (!GetImageInfo(&s)) return 0;
  return Answer(b, room, s, "Twain_ImageInfo");
}

uint32_t DoList(uint8_t* b, uint32_t, uint32_t room) {
  EnsureTwainWindow();
  if (!Session.managerOpen) {
    LogText("Twain_List DSM is not open");
    return 0;
  }
  TW_IDENTITY id = {};
  TW_UINT16 rc = CallManager(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id);
  if (rc != TWRC_SUCCESS) {
    LogFailure("Twain_List Get first failed. Last error", rc, false);
    return 0;
  }
  std::string s(1, (char)kOpen);
  bool first = true;
  // The guard ends the walk after 4096 sources, should a manager never report the end of its list.
  for (int guard = 0; rc == TWRC_SUCCESS && guard < 4096; ++guard) {
    if (!first) s.push_back((char)kSep);
    first = false;
    s.push_back((char)kOpen);
    s += Field(id.ProductName, sizeof id.ProductName);
    s.push_back((char)kSep);
    s += Field(id.ProductFamily, sizeof id.ProductFamily);
    s.push_back((char)kSep);
    s += Field(id.Manufacturer, sizeof id.Manufacturer);
    s.push_back((char)kSep);
    s += Field(id.Version.Info, sizeof id.Version.Info);
    s.push_back((char)kSep);
    s += std::to_string(id.Version.MajorNum) + "." + std::to_string(id.Version.MinorNum);
    s.push_back((char)kSep);
    s += std::to_string(id.ProtocolMajor) + "." + std::to_string(id.ProtocolMinor);
    s.push_back((char)kClose);
    // Cleared so that no field of the previous source can show through in the next one.
    memset(&id, 0, sizeof id);
    rc = CallManager(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id);
  }
  if (rc != TWRC_ENDOFLIST && rc != TWRC_SUCCESS) LogFailure("Twain_List Get next failed. Last error", rc, false);
  s.push_back((char)kClose);
  return Answer(b, room, s, "Twain_List");
}

// Reports transferReady without changing it; the transfer itself is started by DoViewer or DoFile.
uint32_t DoMore(uint8_t* b, uint32_t n, uint32_t) { return Session.transferReady ? Yes(b, n) : 0; }

// Opens the source whose product name is the argument, for example one answered by Twain_List or
// Twain_Select. One source can be open at a time.
uint32_t DoOpen(uint8_t* b, uint32_t n, uint32_t) {
  EnsureTwainWindow();
  if (!Session.managerOpen) {
    LogText("Twain_Open DSM is not open");
    return 0;
  }
  if (Session.sourceOpen) {
    LogText("Twain_Open device already open");
    return 0;
  }
  if (n == 0) {
    LogText("Twain_Open no data source argument");
    return 0;
  }
  if (n > SKENVO_MAX_SOURCE_NAME || memchr(b, 0, n)) {
    LogNameNumber("Twain_Open data source name does not fit its field", n);
    return 0;
  }
  // Clearing the whole identity first supplies the name's terminator, since at most 33 bytes are
  // copied into the 34-byte field.
  memset(&Session.source, 0, sizeof Session.source);
  memcpy(Session.source.ProductName, b, n);
  TW_UINT16 rc = CallManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &Session.source);
  if (rc != TWRC_SUCCESS) {
    LogFailure("Twain_Open open data source failed. Last error", rc, false);
    return 0;
  }
  Session.sourceOpen = true;
  // A new source starts from known values: flags left by the previous one would make Twain_More or
  // Twain_Disable answer for a device that is gone.
  Session.transferMechanism = TWSX_NATIVE;
  Session.closeRequested = Session.transferReady = Session.imageRequested = Session.acquireEnabled = false;
  return n;
}

// Sets one capability from a two-element list of number and value. In open, "256", separator, "2",
// close, used is 3, so the value starts at b + 5 and the closing byte is taken off its end.
uint32_t DoPut(uint8_t* b, uint32_t n, uint32_t) {
  if (!Session.sourceOpen) {
    LogText("Twain_Put no device is open");
    return 0;
  }
  if (n == 0 || b[0] != kOpen) {
    LogText("Twain_Put improperly formed arguments 1");
    return 0;
  }
  uint32_t used = 0;
  uint32_t cap = DecimalAt(b + 1, n - 1, &used);
  // The separator test needs 1 + used to lie inside the argument; this also guarantees n is at
  // least 2 + used, so the value length below cannot go under zero.
  if (used == 0 || used > 5 || cap > 0xFFFF || 1 + used >= n || b[1 + used] != kSep) {
    LogText("Twain_Put improperly formed arguments 2");
    return 0;
  }
  const uint8_t* value = b + 2 + used;
  size_t valueLength = n - 2 - used;
  if (valueLength > 0 && value[valueLength - 1] == kClose) --valueLength;
  // Asking for the mechanism already in force succeeds without troubling the source.
  if (cap == ICAP_XFERMECH && valueLength > 0 && value[0] == '0' + Session.transferMechanism) {
    LogText("Twain_Put file transfer already set");
    return n;
  }
  if (!SetTwainValue((uint16_t)cap, value, valueLength, "Twain_Put")) return 0;
  return n;
}

// Sets the area to scan from a frame in list form. An empty argument instead resets the layout to
// the source's default and answers 0 whether or not that worked.
uint32_t DoRead(uint8_t* b, uint32_t n, uint32_t) {
  if (!Session.sourceOpen) {
    LogText("Twain_Read no device is open");
    return 0;
  }
  TW_IMAGELAYOUT layout = {};
  if (n == 0) {
    TW_UINT16 rc = CallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &layout);
    if (rc != TWRC_SUCCESS) {
      LogFailure("Twain_Read reset image layout failed. Last error", rc, true);
      return 0;
    }
    rc = CallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    if (rc != TWRC_SUCCESS) LogFailure("Twain_Read set image layout failed. Last error", rc, true);
    return 0;
  }
  if (!ParseTwainItem(TWTY_FRAME, b, n, (uint8_t*)&layout.Frame, sizeof layout.Frame)) {
    LogText("Twain_Read frame is not a list");
    return 0;
  }
  layout.DocumentNumber = layout.PageNumber = layout.FrameNumber = 1;
  TW_UINT16 rc = CallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
  // TWRC_CHECKSTATUS means the source took the frame but adjusted it to what it can do, so the
  // argument is still echoed.
  if (rc != TWRC_SUCCESS && rc != TWRC_CHECKSTATUS) {
    LogFailure("Twain_Read set image layout failed. Last error", rc, true);
    return 0;
  }
  return n;
}

// Shows the manager's selection dialog and answers the chosen product name. It does not open the
// source; a cancelled dialog is logged and answers 0 like a failure.
uint32_t DoSelect(uint8_t* b, uint32_t, uint32_t room) {
  EnsureTwainWindow();
  if (!Session.managerOpen) {
    LogText("Twain_Select DSM is not open");
    return 0;
  }
  TW_IDENTITY id = {};
  TW_UINT16 rc = CallManager(DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id);
  if (rc != TWRC_SUCCESS) {
    LogFailure("Twain_Select user select failed. Last error", rc, false);
    return 0;
  }
  return Answer(b, room, Field(id.ProductName, sizeof id.ProductName), "Twain_Select");
}

// Chooses the parent window by region letter, in either case. This is refused while the window is
// shown, so DoWindow must hide it first.
uint32_t DoThereWindow(uint8_t* b, uint32_t n, uint32_t) {
  if (Window.shown) {
    LogText("Twain_ThereWindow window is shown");
    return 0;
  }
  if (n == 0) return 0;
  char letter = (char)toupper(b[0]);
  if (letter < 'A' || letter > 'Z') return 0;
  // The range check above keeps the index within 0 to 25. Without the region service the table is
  // all null and only B, H, F and M can be found, from the windows given at initialisation.
  HWND w = Env.regionWindows[letter - 'A'];
  if (!w) {
    w = letter == 'B' ? Env.windowB : letter == 'H' ? Env.windowH : letter == 'F' ? Env.windowF
        : letter == 'M' ? Env.windowM : nullptr;
  }
  if (!w) {
    LogNameChar("Twain_ThereWindow no window for region", letter);
    return 0;
  }
  if (!InitChangeRegions()) LogText("Twain_ThereWindow InitChangeRegions failed");
  Window.parent = w;
  return n;
}

uint32_t DoUpdate(uint8_t* b, uint32_t n, uint32_t) {
  if (n == 0 || memchr(b, 0, n)) {
    LogText("Twain_Update no . in argument");
    return 0;
  }
  std::string path((const char*)b, n);
  return WriteBitmapFile(path.c_str()) ? n : 0;
}

// Fetches an image by native transfer and answers its list. A failed transfer or an empty list
// aborts what is pending, so that the source is not left waiting.
uint32_t DoViewer(uint8_t* b, uint32_t, uint32_t room) {
  if (!Session.sourceOpen) {
    LogText("Twain_Viewer no device is open");
    return 0;
  }
  std::string list;
  if (!TransferNative(&list) || list.empty()) {
    if (list.empty()) LogText("Twain_Viewer - infosize==0. Aborting transfer");
    AbortPendingXfer();
    return 0;
  }
  return Answer(b, room, list, "Twain_Viewer");
}

// A non-empty argument shows the window and an empty one hides it. Hiding answers 0 even though it
// worked.
uint32_t DoWindow(uint8_t*, uint32_t n, uint32_t) {
  EnsureTwainWindow();
  if (!Window.window) return 0;
  if (n == 0) {
    ShowWindow(Window.window, SW_HIDE);
    Window.shown = false;
    return 0;
  }
  ShowWindow(Window.window, SW_SHOW);
  Window.shown = true;
  UpdateWindow(Window.window);
  return n;
}

// Answers the condition code as decimal text, from the source when one is open, otherwise from the
// manager. A code of 0 gives the one-character answer "0", which differs from the empty answer of
// a failed query.
uint32_t DoZerror(uint8_t* b, uint32_t, uint32_t room) {
  TW_STATUS st = {};
  TW_UINT16 rc = Session.sourceOpen ? CallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &st)
                                    : CallManager(DG_CONTROL, DAT_STATUS, MSG_GET, &st);
  if (rc != TWRC_SUCCESS) {
    LogNameNumber("Twain_Zerror - Get status failed. Last Error", rc);
    return 0;
  }
  return Answer(b, room, std::to_string(st.ConditionCode), "Twain_Zerror");
}

typedef uint32_t (*Body)(uint8_t*, uint32_t, uint32_t);

// Common path of single and grouped commands. The exit line logs the buffer after the body has
// run, so it shows the answer, or the echoed argument. A null entry text leaves out the entry
// lines.
uint32_t Run(const char* entry, const char* exit, Body body, uint8_t* b, uint32_t n, uint32_t room) {
  if (!g_initialised) return 0;
  if (entry) {
    LogBlank();
    LogNameBuffer(entry, b, n);
  }
  uint32_t r = body(b, n, room);
  LogNameBuffer(exit, b, r);
  return r;
}

// Stops a C++ exception from reaching the runtime across the export; the caller just sees an empty
// answer.
uint32_t Guarded(const char* entry, const char* exit, Body body, uint8_t* b, uint32_t n) {
  try {
    return Run(entry, exit, body, b, n, Room(b, n));
  } catch (...) {
    return 0;
  }
}

// ---- Grouped commands ------------------------------------------------------

struct GroupCommand {
  char letter;
  const char* entry;
  const char* exit;
  Body body;
  const char* failure;  // logged when the answer is empty
};

// The commands a group may hold. G, H and V have no failure text, so an empty answer from them
// adds no further log line.
const GroupCommand kGroup[] = {
    {'C', "Twain_Close Entry", "Twain_Close Exit", DoClose, "Twain_XecuteGroup - C failed or null ARG"},
    {'E', "Twain_End Entry", "Twain_End Exit", DoEnd, "Twain_XecuteGroup - E failed or null ARG"},
    {'G', "Twain_Get Entry", "Twain_Get Exit", DoGet, nullptr},
    {'H', "Twain_Handle Entry", "Twain_Handle Exit", DoHandle, nullptr},
    {'P', "Twain_Put Entry", "Twain_Put Exit", DoPut, "Twain_XecuteGroup - P failed"},
    {'U', "Twain_Update Entry", "Twain_Update Exit", DoUpdate, "Twain_XecuteGroup - U failed"},
    {'V', "Twain_Viewer Entry", "Twain_Viewer Exit", DoViewer, nullptr},
};

// Walks the list; with run false it only checks the bounds (and logs what is
// cut off), so that nothing runs from a list that does not end.
bool WalkGroup(const std::vector<uint8_t>& a, bool run, uint8_t* scratch, uint32_t room, std::string* out) {
  size_t n = a.size(), pos = 1;
  while (true) {
    if (pos >= n) {
      LogText("Twain_XecuteGroup - bounds failure. returning 0");
      return false;
    }
    uint8_t c = a[pos];
    if (c == kClose) return true;
    if (c == kSep) {
      ++pos;
      continue;
    }
    // Such an element gets no place in the answer, unlike a list with an unknown letter, which
    // leaves an empty one.
    if (c != kOpen) {
      // Not a list: not a command; skip to the next element.
      while (pos < n && a[pos] != kSep && a[pos] != kClose) {
        if (a[pos] == kOpen) break;
        ++pos;
      }
      continue;
    }
    // The element's end: its matching close.
    size_t end = pos;
    int depth = 0;
    for (; end < n; ++end) {
      // Nesting is counted so that an argument which is itself a list, as P needs, stays whole.
      // Open and close bytes inside an argument are counted too and must balance.
      if (a[end] == kOpen) ++depth;
      else if (a[end] == kClose && --depth == 0) break;
    }
    if (pos + 1 >= n) {
      LogText("Twain_XecuteGroup - command out of bounds");
      pos = n;
      continue;
    }
    if (end >= n) {
      size_t sep = pos + 2;
      if (sep < n && a[sep] == kSep)
        LogText("Twain_XecuteGroup - GETDATA out of bounds");
      else
        LogText("Twain_XecuteGroup - data out of bounds");
      // Moving to the end makes the next turn report the bounds failure and return false.
      pos = n;
      continue;
    }
    char letter = (char)a[pos + 1];
    // The argument runs from after the first separator to the close; without a separator it stays
    // empty.
    size_t argStart = end, argEnd = end;
    if (letter != (char)kClose) {
      size_t s = pos + 2;
      while (s < end && a[s] != kSep) ++s;
      if (s < end) argStart = s + 1;
    }
    if (run) {
      LogNameChar("Twain_XecuteGroup - Command", letter);
      std::string element;
      for (const GroupCommand& g : kGroup) {
        if (g.letter != letter) continue;
        size_t len = argEnd - argStart;
        // Keeps one byte for the terminator written after the argument. A command that does not
        // fit is not run and leaves an empty answer.
        if (len + 1 > room) break;
        memcpy(scratch, a.data() + argStart, len);
        scratch[len] = 0;
        uint32_t r = Run(g.entry, g.exit, g.body, scratch, (uint32_t)len, room);
        if (r == 0 && g.failure) LogText(g.failure);
        // The answer is copied out at once, because the next command's argument overwrites the
        // same scratch area.
        element.assign((const char*)scratch, r);
        break;
      }
      *out += element;
      out->push_back((char)kSep);
    }
    pos = end + 1;
  }
}

uint32_t DoXecuteGroup(uint8_t* b, uint32_t n, uint32_t room) {
  if (n == 0 || b[0] != kOpen) {
    LogText("Twain_XecuteGroup - argument is not a list");
    return 0;
  }
  // With the argument copied, the whole data area is free for each
  // sub-command's argument and answer.
  std::vector<uint8_t> a(b, b + n);
  // WalkGroup puts a separator after each answer, and the last one is turned into the close below.
  // An empty list has none, so the close is appended and the answer is open, close.
  std::string out(1, (char)kOpen);
  if (!WalkGroup(a, false, nullptr, 0, nullptr)) return 0;
  if (!WalkGroup(a, true, b, room, &out)) return 0;
  if (out.size() > 1)
    out.back() = (char)kClose;
  else
    out.push_back((char)kClose);
  return Answer(b, room, out, "Twain_XecuteGroup");
}

// Takes back a partly finished Twain_InitDLL. Twain_CleanupDLL cannot do this, as it returns early
// while g_initialised is false. The log closes last.
void UndoInit() {
  if (Session.library) FreeLibrary(Session.library);
  Session.library = nullptr;
  Session.entry = nullptr;
  ZToolCleanup();
  if (Window.memoryDc) DeleteDC(Window.memoryDc);
  Window.memoryDc = nullptr;
  LogClose();
}

}  // namespace
}  // namespace skenvo

using namespace skenvo;

// Defines an export that passes its body to Guarded; the log texts are built from the export's
// name.
#define SKENVO_COMMAND(name, body)                                                             \
  extern "C" uint32_t __stdcall name(uint8_t* buffer, uint32_t length) {                        \
    return Guarded(#name " Entry", #name " Exit", body, buffer, length);                        \
  }

SKENVO_COMMAND(Twain_Abort, DoAbort)
SKENVO_COMMAND(Twain_Begin, DoBegin)
SKENVO_COMMAND(Twain_Close, DoClose)
SKENVO_COMMAND(Twain_Disable, DoDisable)
SKENVO_COMMAND(Twain_End, DoEnd)
SKENVO_COMMAND(Twain_File, DoFile)
SKENVO_COMMAND(Twain_Get, DoGet)
SKENVO_COMMAND(Twain_Handle, DoHandle)
SKENVO_COMMAND(Twain_ImageInfo, DoImageInfo)
SKENVO_COMMAND(Twain_List, DoList)
SKENVO_COMMAND(Twain_More, DoMore)
SKENVO_COMMAND(Twain_Open, DoOpen)
SKENVO_COMMAND(Twain_Put, DoPut)
SKENVO_COMMAND(Twain_Read, DoRead)
SKENVO_COMMAND(Twain_Select, DoSelect)
SKENVO_COMMAND(Twain_ThereWindow, DoThereWindow)
SKENVO_COMMAND(Twain_Update, DoUpdate)
SKENVO_COMMAND(Twain_Viewer, DoViewer)
SKENVO_COMMAND(Twain_Window, DoWindow)
SKENVO_COMMAND(Twain_XecuteGroup, DoXecuteGroup)

extern "C" uint32_t __stdcall Twain_Zerror(uint8_t* buffer, uint32_t length) {
  return Guarded(nullptr, "Twain_Zerror Exit", DoZerror, buffer, length);
}

// Answers a constant without going through Run, so it also works before initialisation.
extern "C" uint32_t __stdcall Twain_UIThreadcallflag(uint8_t*, uint32_t) { return VORKA_DLL_FLAGS_MASK; }

extern "C" uint32_t __stdcall Twain_InitDLL(uint8_t* block, uint32_t size) {
  try {
    if (g_initialised) {
      // One session per process: a second slot would reload the manager over
      // the live session and either clean-up would destroy the other's window.
      LogText("Twain_InitDLL already initialised in this process");
      return 0;
    }
    // Clean-up leaves Env as it was, so values from an earlier session are dropped here.
    Env = Environment();
    const uint32_t* w = (const uint32_t*)block;
    // A word beyond the given size, or any word of a null block, reads as 0, so a shorter block
    // simply leaves those settings empty.
    auto word = [&](uint32_t i) -> uint32_t { return block && VORKA_ENV_HAS_WORD(size, i) ? w[i] : 0; };
    Env.mainWindow = (HWND)(uintptr_t)word(VORKA_ENV_MAIN_WINDOW);
    Env.windowH = (HWND)(uintptr_t)word(VORKA_ENV_WINDOW_H);
    Env.windowB = (HWND)(uintptr_t)word(VORKA_ENV_WINDOW_B);
    Env.windowM = (HWND)(uintptr_t)word(VORKA_ENV_WINDOW_M);
    Env.windowF = (HWND)(uintptr_t)word(VORKA_ENV_WINDOW_F);
    Env.highWaterMark = (uint8_t*)(uintptr_t)word(VORKA_ENV_HIGH_WATER_MARK);
    Env.pluginKey = word(VORKA_ENV_PLUGIN_KEY);
    if (size > 56) Env.keyboardMessage = word(VORKA_ENV_KEYBOARD_MESSAGE);
    if (size > 72) {
      uint32_t hs = word(VORKA_ENV_HOST_SERVICE);
      // Both 0 and all bits set mean that there is no host service.
      if (hs && hs != 0xFFFFFFFFu) Env.hostService = (VorkaDllHostServiceFn)(uintptr_t)hs;
    }
    LogOpen();
    LogBlank();
    Window = WindowState();
    Window.memoryDc = CreateCompatibleDC(nullptr);
    if (!Window.memoryDc) LogNameNumber("Twain_InitDLL CreateCompatibleDC failed. Last error", GetLastError());
    ZToolInitialize(0);
    Session = TwainSessionState();
    // Loads the manager but does not open it: managerOpen stays false, and the commands that need
    // it call EnsureTwainWindow before testing it.
    Session.library = LoadLibraryA("Twain_32.dll");
    if (!Session.library) {
      LogNameNumber("Twain_InitDLL Load twain32.dll failed. Last error", GetLastError());
      UndoInit();
      return 0;
    }
    Session.entry = (DSMENTRYPROC)(void*)GetProcAddress(Session.library, "DSM_Entry");
    if (!Session.entry) {
      LogNameNumber("Twain_InitDLL Get DSMEntry address failed. Last error", GetLastError());
      UndoInit();
      return 0;
    }
    FillApplicationIdentity();
    Window.parent = Env.windowB ? Env.windowB : Env.mainWindow;
    // The service confirms that it knows a request by answering the request's own number; only
    // then are the 26 region windows read. Region 0 stands for the main window.
    if (Env.hostService && Env.hostService(VORKA_HS_QUERY, VORKA_HS_REGION_WINDOW, 0, 0) == VORKA_HS_REGION_WINDOW) {
      Env.haveRegionService = true;
      for (int i = 0; i < 26; ++i)
        Env.regionWindows[i] = (HWND)(uintptr_t)(uint32_t)Env.hostService(VORKA_HS_REGION_WINDOW, 'A' + i, 0, 0);
      HWND main = (HWND)(uintptr_t)(uint32_t)Env.hostService(VORKA_HS_REGION_WINDOW, 0, 0, 0);
      if (main) Env.mainWindow = main;
      // Window B is kept as parent only if the service also knows region B; otherwise the main
      // window takes over.
      Window.parent = Env.regionWindows['B' - 'A'] && Env.windowB ? Env.windowB : Env.mainWindow;
    }
    g_initialised = true;
    g_initSize = size;
    LogNameNumber("Twain_InitDLL Init successful. PID", GetCurrentProcessId());
    return size;
  } catch (...) {
    return 0;
  }
}

extern "C" uint32_t __stdcall Twain_CleanupDLL(uint8_t*, uint32_t size) {
  try {
    // Nothing to undo counts as success, so a repeated clean-up answers the size as well.
    if (!g_initialised) return size;
    LogBlank();
    LogText("Twain_CleanupDLL Entry");
    InitChangeRegions();
    // Windows refuses to unregister a class while a window of it exists, so this has to follow
    // InitChangeRegions.
    if (Window.classRegistered) UnregisterClassA("Skenvo", GetModuleHandleA(nullptr));
    if (Window.memoryDc) {
      // The original bitmap goes back first, because a bitmap still selected into a device context
      // cannot be deleted.
      if (Window.originalBitmap) SelectObject(Window.memoryDc, Window.originalBitmap);
      DeleteDC(Window.memoryDc);
    }
    Window = WindowState();
    if (Session.library) FreeLibrary(Session.library);
    // Also drops the entry pointer, which would otherwise point into the unloaded library.
    Session = TwainSessionState();
    ZToolCleanup();
    LogText("Twain_CleanupDLL Exit");
    LogClose();
    g_initialised = false;
    return size;
  } catch (...) {
    return 0;
  }
}
