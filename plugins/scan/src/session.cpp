// The TWAIN session: identities, the calls through the source manager, the
// chains that move a source down its states, capabilities, the two transfer
// kinds, the guarded close and the BMP writer.
#include <cstring>

#include "foldkeep/ztool.h"
#include "internal.h"
#include "items.h"
#include "skenvo.h"

namespace skenvo {

// Shared by the transfer code and the window procedure. The flags mirror how far up the TWAIN
// states the source is: managerOpen, sourceOpen, acquireEnabled, then transferReady (an image
// waits) and imageRequested (an ENDXFER is owed). The functions that move down test their own
// flag, so calling them in a lower state does no harm beyond a log line.
TwainSessionState Session;

namespace {

// The memset supplies the closing zero, as strncpy writes at most room - 1 characters and adds
// none to a text that long. room must be at least 1.
void CopyText(char* field, size_t room, const char* text) {
  memset(field, 0, room);
  strncpy(field, text, room - 1);
}

}  // namespace

void FillApplicationIdentity() {
  TW_IDENTITY& a = Session.app;
  memset(&a, 0, sizeof a);
  // The source manager assigns the id when it is opened, so it starts at 0.
  a.Id = 0;
  a.Version.MajorNum = 1;
  a.Version.MinorNum = 24;
  a.Version.Language = 13;
  a.Version.Country = 1;
  a.ProtocolMajor = 1;
  a.ProtocolMinor = 7;
  a.SupportedGroups = DG_SUPPORTED_CONTROL_IMAGE;
  CopyText(a.Manufacturer, sizeof a.Manufacturer, "TALVORIN");
  CopyText(a.ProductFamily, sizeof a.ProductFamily, "Skenvo");
  CopyText(a.ProductName, sizeof a.ProductName, "Skenvo");
}

// The null destination addresses the manager itself. Without an entry point the answer is
// TWRC_FAILURE, so callers take their normal error path.
TW_UINT16 CallManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!Session.entry) return TWRC_FAILURE;
  return Session.entry(&Session.app, nullptr, dg, dat, msg, data);
}

// Session.source is the destination here, so it must hold the identity of the opened source.
TW_UINT16 CallSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  if (!Session.entry) return TWRC_FAILURE;
  return Session.entry(&Session.app, &Session.source, dg, dat, msg, data);
}

// Call this directly after the failing operation: TWAIN reports the condition code of the latest
// one, and another call in between would replace it. toSource picks who is asked and must match
// who failed.
void LogFailure(const char* text, TW_UINT16 rc, bool toSource) {
  LogNameNumber(text, rc);
  TW_STATUS status = {};
  TW_UINT16 r = toSource ? CallSource(DG_CONTROL, DAT_STATUS, MSG_GET, &status)
                         : CallManager(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
  if (r == TWRC_SUCCESS)
    LogNameNumber("LogStatus - DSM/DS Status Code", status.ConditionCode);
  else
    LogNameNumber("LogError - Get status failed. Last Error", r);
}

void EndCurrentXfer() {
  if (!Session.imageRequested) {
    LogText("EndCurrentXfer no image requested");
    return;
  }
  // Both flags drop before the call, so an ENDXFER that fails is not sent a second time by the
  // chain below.
  Session.imageRequested = false;
  Session.transferReady = false;
  TW_PENDINGXFERS p = {};
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
  LogNameTwo("EndCurrentXfer ENDXFER return and count", rc, p.Count);
  // A count other than 0 means more images wait. After the first of three sheets the count may be
  // 2, and transferReady goes up again for the next transfer.
  if (rc == TWRC_SUCCESS && p.Count != 0) {
    LogText("EndCurrentXfer image still waiting");
    Session.transferReady = true;
  }
}

void AbortPendingXfer() {
  // The order matters: RESET is meant for a source that has an image waiting but no transfer in
  // progress, so an open transfer is ended first. That may set transferReady again, which is why
  // the flag is tested afterwards.
  if (Session.imageRequested) EndCurrentXfer();
  if (!Session.transferReady) {
    LogText("AbortPendingXfer no image waiting");
    return;
  }
  Session.transferReady = false;
  TW_PENDINGXFERS p = {};
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
  LogNameNumber("AbortPendingXfer RESET return", rc);
}

void DisableSource() {
  // Pending images must be gone before the source can be disabled.
  AbortPendingXfer();
  if (!Session.acquireEnabled) {
    LogText("DisableSource no acquire active");
    return;
  }
  // Cleared before the call, so TwainWindowProc no longer offers the source any messages that
  // arrive while it shuts its interface.
  Session.acquireEnabled = false;
  Session.closeRequested = false;
  TW_USERINTERFACE ui = {};
  ui.ShowUI = 1;
  ui.hParent = Window.window;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  LogNameNumber("DisableSource DISABLEDS return", rc);
}

// ---- Guarded close -------------------------------------------------------

namespace {

// The three events that tie CloseSource to its watcher. ready: the watcher runs. closeDone: the
// source has returned. watcherDone: the watcher has finished its work. The object lives on
// CloseSource's stack, so the thread has to be joined before that function returns.
struct CloseWatch {
  HANDLE ready = nullptr, closeDone = nullptr, watcherDone = nullptr;
};

void ReportHangToEventLog() {
  HANDLE src = RegisterEventSourceA(nullptr, "Skenvo");
  // Without a handle the report is skipped, and the caller still ends the process.
  if (!src) return;
  const char* text = "Skenvo: the TWAIN source did not return from closing; the process is ended.";
  ReportEventA(src, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, &text, nullptr);
  DeregisterEventSource(src);
}

// Every wait is bounded, so the closing thread can always join this thread:
// it is never terminated from outside (it may be inside a log write, holding
// the log's lock).
DWORD WINAPI CloseWatcher(LPVOID p) {
  // Log lines allocate strings and may throw. An exception leaving a thread procedure would bring
  // down the process, so it stops here.
  try {
    CloseWatch* w = (CloseWatch*)p;
    SetEvent(w->ready);
    // Two stages: a close longer than SKENVO_CLOSE_WAIT_MS is only logged as a hang, and the
    // source then gets a further SKENVO_CLOSE_HANG_LIMIT_MS before the process is ended.
    DWORD r = WaitForSingleObject(w->closeDone, SKENVO_CLOSE_WAIT_MS);
    if (r == WAIT_TIMEOUT) {
      LogText("CloseSource hang detected");
      r = WaitForSingleObject(w->closeDone, SKENVO_CLOSE_HANG_LIMIT_MS);
      if (r == WAIT_TIMEOUT) {
        // The GUI thread is stuck inside the source for good: end in an
        // orderly way rather than leave the runtime hanging for ever.
        LogText("CloseSource source never returned. Ending the process");
        // Both reports come before TerminateProcess, because nothing in this process runs after
        // it.
        ReportHangToEventLog();
        TerminateProcess(GetCurrentProcess(), SKENVO_EXIT_CLOSE_HANG);
      }
      LogText("CloseSource source returned after the hang");
    } else {
      LogText("KillThread No hang detected. Exiting thread");
    }
    SetEvent(w->watcherDone);
  } catch (...) {
  }
  return 0;
}

}  // namespace

void CloseSource() {
  // Brings the source down from whatever state it is in, since it can be closed only once
  // disabled.
  DisableSource();
  if (!Session.sourceOpen) {
    LogText("CloseSource no source is open");
    return;
  }
  // Lowered before the close is tried, so a repeated call returns above and a failed close is not
  // retried.
  Session.sourceOpen = false;
  // The next source starts from native transfer, the TWAIN default, until SetTwainValue records
  // another mechanism.
  Session.transferMechanism = TWSX_NATIVE;
  CloseWatch w;
  // The events reset themselves and start unsignalled. Each is set once and waited for by one
  // side.
  w.ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  w.closeDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  w.watcherDone = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE thread = nullptr;
  // The watch is optional: when an event or the thread cannot be made, the source is still closed,
  // just without a time limit.
  if (w.ready && w.closeDone && w.watcherDone) {
    thread = CreateThread(nullptr, 0, CloseWatcher, &w, 0, nullptr);
    if (!thread) {
      LogNameNumber("CloseSource Hang prevention thread failed to start. Last error", GetLastError());
    } else if (WaitForSingleObject(w.ready, SKENVO_CLOSE_WAIT_MS) == WAIT_OBJECT_0) {
      LogText("CloseSource hang prevention thread successfully initialized");
    } else {
      LogText("CloseSource hang prevention thread failed to initialize");
    }
  } else {
    LogNameNumber("CloseSource Hang prevention thread failed to start. Last error", GetLastError());
  }
  // This call may block inside the source, and this thread can do nothing about it. The watcher is
  // counting meanwhile.
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &Session.source);
  if (thread) {
    // Must follow the source's return at once: until it is set, the watcher moves towards ending
    // the process.
    SetEvent(w.closeDone);
    if (WaitForSingleObject(w.watcherDone, SKENVO_CLOSE_WAIT_MS) != WAIT_OBJECT_0) {
      LogText("CloseSource hang prevention thread did not complete. Joining");
    }
    // The watcher still reads w and may be writing to the log, so its exit is awaited before the
    // events are closed.
    WaitForSingleObject(thread, SKENVO_CLOSE_HANG_LIMIT_MS);
    CloseHandle(thread);
  }
  if (w.ready) CloseHandle(w.ready);
  if (w.closeDone) CloseHandle(w.closeDone);
  if (w.watcherDone) CloseHandle(w.watcherDone);
  if (rc == TWRC_SUCCESS)
    LogText("CloseSource close successful");
  else
    LogFailure("CloseSource failed. LastError", rc, false);
}

// ---- Capabilities ----------------------------------------------------------

bool GetTwainData(uint16_t cap, std::string* out) {
  if (!Session.sourceOpen) return false;
  TW_CAPABILITY c = {};
  c.Cap = cap;
  // Leaves the choice of container to the source. FormatContainer then follows the ConType that
  // comes back.
  c.ConType = TWON_DONTCARE16;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c);
  if (rc != TWRC_SUCCESS) {
    LogFailure("GetTwainData get capability failed. Last error", rc, true);
    return false;
  }
  if (!c.hContainer) {
    LogText("GetTwainData container is null");
    return false;
  }
  // The source allocated the block, but under TWAIN the application frees it. From here on each
  // path does so, including the failed lock.
  HGLOBAL h = (HGLOBAL)c.hContainer;
  const uint8_t* p = (const uint8_t*)GlobalLock(h);
  if (!p) {
    LogNameNumber("GetTwainData GlobalLock failed. Last error", GetLastError());
    GlobalFree(h);
    return false;
  }
  // GlobalSize gives the real extent of the block, so counts inside the container are checked
  // against memory rather than believed.
  bool ok = FormatContainer(c.ConType, p, GlobalSize(h), out);
  if (!ok) LogNameNumber("GetTwainData container malformed or does not fit its block. Type", c.ConType);
  GlobalUnlock(h);
  GlobalFree(h);
  return ok;
}

// Sets a capability from text in two steps: a MSG_GET shows which item type the source uses, then
// the text is parsed as that type and sent as a TWON_ONEVALUE. A capability that cannot be read
// can therefore not be set. who is the prefix of the log lines.
bool SetTwainValue(uint16_t cap, const uint8_t* value, size_t length, const char* who) {
  std::string w(who);
  TW_CAPABILITY c = {};
  c.Cap = cap;
  c.ConType = TWON_DONTCARE16;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &c);
  if (rc != TWRC_SUCCESS) {
    LogFailure((w + " Get capability failed. Last error").c_str(), rc, true);
    return false;
  }
  if (!c.hContainer) {
    LogText((w + " twhnd is null ptr").c_str());
    return false;
  }
  HGLOBAL got = (HGLOBAL)c.hContainer;
  const uint8_t* gp = (const uint8_t*)GlobalLock(got);
  if (!gp) {
    LogNameNumber((w + " GlobalLock failed. Last error").c_str(), GetLastError());
    GlobalFree(got);
    return false;
  }
  // The containers handled here begin with the item type, low byte first. A block too small to
  // hold one yields 0xFFFF, which the size check below turns away.
  uint16_t type = GlobalSize(got) >= 2 ? (uint16_t)(gp[0] | gp[1] << 8) : 0xFFFF;
  GlobalUnlock(got);
  GlobalFree(got);
  if (TwainItemSize(type) == 0) {
    LogNameNumber((w + " unknown item type").c_str(), type);
    return false;
  }
  // GHND zero-fills the block. 4096 bytes are ample for the 2-byte type and the largest item of
  // 256 bytes.
  HGLOBAL h = GlobalAlloc(GHND, 4096);
  if (!h) {
    LogNameNumber((w + " GlobalAlloc failed. Last error").c_str(), GetLastError());
    return false;
  }
  uint8_t* p = (uint8_t*)GlobalLock(h);
  if (!p) {
    LogNameNumber((w + " GlobalLock failed. Last error").c_str(), GetLastError());
    GlobalFree(h);
    return false;
  }
  p[0] = (uint8_t)type;
  p[1] = (uint8_t)(type >> 8);
  bool parsed = ParseTwainItem(type, value, length, p + 2, 4096 - 2);
  // Read while the block is still locked, for use after the set. If parsing failed it is not used.
  uint16_t first = (uint16_t)(p[2] | p[3] << 8);
  GlobalUnlock(h);
  if (!parsed) {
    LogText((w + " value does not fit its field").c_str());
    GlobalFree(h);
    return false;
  }
  c.Cap = cap;
  c.ConType = TWON_ONEVALUE;
  c.hContainer = h;
  rc = CallSource(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
  // The application keeps ownership of a container it sends, so it is freed whether or not the
  // source accepted the value.
  GlobalFree(h);
  if (rc != TWRC_SUCCESS) {
    LogFailure((w + " Set capability failed. Last error").c_str(), rc, true);
    return false;
  }
  // Recorded only once the source has accepted it, so the session does not name a mechanism the
  // source refused.
  if (cap == ICAP_XFERMECH) Session.transferMechanism = first;
  return true;
}

bool GetImageInfo(std::string* out) {
  // Both answers are collected before out is written, so a failure leaves the caller's string as
  // it was.
  TW_IMAGELAYOUT layout = {};
  TW_UINT16 rc = CallSource(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout);
  if (rc != TWRC_SUCCESS) {
    LogFailure("GetImageInfo get image layout failed. Last error", rc, true);
    return false;
  }
  TW_IMAGEINFO info = {};
  rc = CallSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
  if (rc != TWRC_SUCCESS) {
    LogFailure("GetImageInfo get image info failed. Last error", rc, true);
    return false;
  }
  *out = FormatImageList(layout, info);
  return true;
}

// ---- Transfers ---------------------------------------------------------------

bool TransferFile(const uint8_t* path, uint32_t length, uint16_t format) {
  // Raised before the first call. If a step fails it stays up, and EndCurrentXfer, directly or
  // through AbortPendingXfer, still sends the source its ENDXFER.
  Session.imageRequested = true;
  TW_SETUPFILEXFER s = {};
  // No length check happens here: the caller must pass a path shorter than FileName, so that the
  // zeroed struct keeps its closing zero.
  memcpy(s.FileName, path, length);
  s.Format = format;
  TW_UINT16 rc = CallSource(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &s);
  if (rc != TWRC_SUCCESS) {
    LogFailure("Twain_File setup file transfer failed. Last error", rc, true);
    return false;
  }
  rc = CallSource(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr);
  // A finished transfer answers TWRC_XFERDONE, not TWRC_SUCCESS, so even a plain success counts as
  // failure here.
  if (rc != TWRC_XFERDONE) {
    LogFailure("Twain_File image file transfer failed. Last error", rc, true);
    return false;
  }
  EndCurrentXfer();
  return true;
}

bool TransferNative(std::string* imageList) {
  Session.imageRequested = true;
  // The description is fetched first, while the image is still current: EndCurrentXfer below moves
  // the source on to the next one.
  if (!GetImageInfo(imageList)) {
    LogText("Twain_Viewer - GetImageInfo failed");
    return false;
  }
  LogNameNumber("Twain_Viewer - image infosize", (long long)imageList->size());
  TW_UINT32 handle = 0;
  TW_UINT16 rc = CallSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &handle);
  if (rc != TWRC_XFERDONE) {
    LogFailure("Twain_Viewer - Transfer Failed. LastError", rc, true);
    return false;
  }
  // Ended before the handle is examined, so a null or undisplayable image does not leave the
  // transfer open.
  EndCurrentXfer();
  HGLOBAL image = (HGLOBAL)(uintptr_t)handle;
  if (!image) {
    LogText("Twain_Viewer - null image handle");
    return false;
  }
  if (!ShowNativeImage(image)) {
    // A DIB that cannot be shown is not kept: nothing later reads it.
    GlobalFree(image);
    return false;
  }
  // The old image is released only after the new one has been shown, so lastImage keeps matching
  // the bitmap in the window. The session owns the handle from here on.
  if (Session.lastImage) GlobalFree(Session.lastImage);
  Session.lastImage = image;
  return true;
}

// Verifies that header, colour table and pixels lie inside the block, and returns the table's
// entry count and the pixel size. p must be locked memory of blockSize bytes. Both outputs are
// written only on success.
bool CheckPackedDib(const uint8_t* p, SIZE_T blockSize, const char* who, uint32_t* colours,
                    uint32_t* imageBytes) {
  std::string w(who);
  if (blockSize < sizeof(BITMAPINFOHEADER)) {
    LogNameNumber((w + " DIB block smaller than its header").c_str(), (long long)blockSize);
    return false;
  }
  BITMAPINFOHEADER h;
  memcpy(&h, p, sizeof h);
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > blockSize) {
    LogNameNumber((w + " DIB header size not supported").c_str(), h.biSize);
    return false;
  }
  // A negative height means rows run top-down and is allowed, but INT32_MIN has no positive
  // counterpart in 32 bits. The colour limit bounds the table to 1024 bytes.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN || h.biPlanes != 1 || h.biClrUsed > 256) {
    LogNameTwo((w + " DIB dimensions or colours out of range").c_str(), h.biWidth, h.biHeight);
    return false;
  }
  uint32_t c = h.biClrUsed;
  // A biClrUsed of 0 stands for the full table of the depth: 256 entries at 8 bits, none at 24.
  if (c == 0) c = h.biBitCount == 1 ? 2 : h.biBitCount == 2 ? 4 : h.biBitCount == 4 ? 16 : h.biBitCount == 8 ? 256 : 0;
  // With the plain 40-byte header the three colour masks follow it and take the place of a table.
  // Larger headers hold the masks themselves.
  if (c == 0 && h.biCompression == BI_BITFIELDS && h.biSize == sizeof(BITMAPINFOHEADER)) c = 3;
  // Rows are padded to 4 bytes: 101 pixels at 24 bits are 2424 bits, which gives 304 bytes. The
  // 64-bit arithmetic keeps a large width from wrapping.
  uint64_t row = ((uint64_t)(uint32_t)h.biWidth * h.biBitCount + 31) / 32 * 4;
  uint64_t rows = (uint64_t)(h.biHeight < 0 ? -(int64_t)h.biHeight : h.biHeight);
  uint64_t bytes = (h.biCompression == BI_RGB || h.biCompression == BI_BITFIELDS || h.biSizeImage == 0)
                       ? row * rows
                       : h.biSizeImage;
  if (h.biSizeImage != 0 && h.biCompression == BI_RGB && h.biSizeImage < bytes) bytes = row * rows;
  // For 100 x 50 pixels at 8 bits: 40 + 1024 + 5000 = 6064 bytes.
  uint64_t need = (uint64_t)h.biSize + 4ull * c + bytes;
  // row is 0 when the header gives a bit depth of 0.
  if (row == 0 || need > blockSize) {
    LogNameTwo((w + " DIB larger than its block").c_str(), (long long)need, (long long)blockSize);
    return false;
  }
  *colours = c;
  *imageBytes = (uint32_t)bytes;
  return true;
}

// ---- BMP writer --------------------------------------------------------------

bool WriteBitmapFile(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot) {
    LogText("Twain_Update no . in argument");
    return false;
  }
  if (_strnicmp(dot + 1, "bmp", 3) != 0) {
    LogText("Twain_Update file path is not a bitmap");
    return false;
  }
  if (!Session.lastImage) {
    LogText("Twain_Update no image");
    return false;
  }
  const uint8_t* p = (const uint8_t*)GlobalLock(Session.lastImage);
  if (!p) {
    LogNameNumber("Twain_Update GlobalLock failed. Last error", GetLastError());
    return false;
  }
  BITMAPINFOHEADER h;
  SIZE_T blockSize = GlobalSize(Session.lastImage);
  bool ok = false;
  HANDLE f = INVALID_HANDLE_VALUE;
  // Runs once. Each break leads to the shared clean-up below, so the image is unlocked and an
  // opened file closed on every way out.
  do {
    if (blockSize < sizeof h) {
      LogText("Twain_Update bad values 1");
      break;
    }
    memcpy(&h, p, sizeof h);
    // The file offset below counts on a 40-byte header, so larger kinds are refused even though
    // ShowNativeImage can display them.
    if (h.biSize != 40) {
      LogText("Twain_Update bad values 1");
      break;
    }
    if (h.biPlanes != 1) {
      LogText("Twain_Update bad values 2");
      break;
    }
    if (h.biCompression != BI_RGB) {
      LogText("Twain_Update bad values 3");
      break;
    }
    uint32_t colours = 0, imageBytes = 0;
    if (!CheckPackedDib(p, blockSize, "Twain_Update", &colours, &imageBytes)) break;
    // The header's own size wins when given, to agree with the header that is written. It may
    // exceed what CheckPackedDib counted, hence the second bounds test below.
    if (h.biSizeImage != 0) imageBytes = h.biSizeImage;
    // 14 bytes of file header, 40 of DIB header, then the table: 1078 for 256 colours, 54 for
    // none.
    uint32_t offset = 14 + 40 + 4 * colours;
    uint32_t fileSize = offset + imageBytes;
    if ((uint64_t)40 + 4 * colours + imageBytes > blockSize) {
      LogText("Twain_Update DIB larger than its block");
      break;
    }
    // CREATE_ALWAYS empties an existing file, so it is opened only after the image has passed the
    // checks.
    f = ZToolCreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
      LogNameNumber("Twain_Update INVALID_FILE_HANDLE", GetLastError());
      break;
    }
    uint32_t zero = 0;
    // The first four chunks form the 14-byte file header (2 + 4 + 4 + 4), written singly so that
    // struct padding plays no part. The zero fills its two reserved words. The last chunk is the
    // DIB as it lies in memory, header first.
    struct Chunk {
      const void* data;
      DWORD size;
    } chunks[5] = {{"BM", 2}, {&fileSize, 4}, {&zero, 4}, {&offset, 4}, {p, fileSize - 14}};
    ok = true;
    for (int i = 0; i < 5 && ok; ++i) {
      DWORD written = 0;
      // A short write counts as a failure even when the call itself reports success.
      if (!ZToolWriteFile(f, chunks[i].data, chunks[i].size, &written, nullptr) || written != chunks[i].size) {
        LogText(("Twain_Update write bytes failed " + std::to_string(i + 1)).c_str());
        ok = false;
      }
    }
  } while (false);
  GlobalUnlock(Session.lastImage);
  if (f != INVALID_HANDLE_VALUE) ZToolCloseHandle(f);
  return ok;
}

}  // namespace skenvo
