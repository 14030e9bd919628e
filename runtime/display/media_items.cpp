// Media items: the table of open devices (one per region window and item
// name), their opening during the measure pass, the video's placement
// during the paint, playback after it, and closing on refresh, close,
// reset and shut-down.
#include "media_items.h"

#include <mmsystem.h>
#include <digitalv.h>

#include <string>
#include <utility>
#include <vector>

#include "event_queue.h"
#include "gui_request.h"
#include "region_windows.h"

namespace vorka {

namespace {

// The longest file name handed to MCI.
constexpr size_t kMediaNameMax = 259;

struct MediaRecord {
  HWND window = nullptr;  // null: free
  std::string key;        // the item's name text in the region's image
  MCIDEVICEID device = 0;
  uint32_t kind = 0;      // kMediaOnce or kMediaRepeat, + kMediaSoundOnly
  int lastX = -1, lastY = -1;
  uint32_t width = 0, height = 0;
};

// Grows by one record at a time after the first four; trailing free
// records are dropped when devices close.
std::vector<MediaRecord> g_media;
// One bit per region index (id / 4) whose window has media.
uint32_t g_media_mask = 0;
// Boxes of video already in place that the running paint must not cover.
std::vector<std::pair<HWND, RECT>> g_keep_off;

std::string FileName(const uint8_t* name, uint32_t length) {
  std::string file;
  for (uint32_t k = 0; k < length && file.size() < kMediaNameMax; ++k)
    if (name[k] > 0x1F) file += static_cast<char>(name[k]);
  return file;
}

bool RuntimeEnding() { return *ExitRequestedAddress() != 0; }

bool IsRegionWindow(HWND window) { return window && WindowRegion(window) >= 0; }

void CloseDevice(MCIDEVICEID device) {
  if (device) mciSendCommandA(device, MCI_CLOSE, MCI_WAIT, 0);
}

// The window's record of the key, else a free one (appended when none is
// left); null without a current window.
MediaRecord* FindMediaRecord(HWND window, const std::string& key) {
  if (!IsRegionWindow(window)) return nullptr;
  MediaRecord* free = nullptr;
  for (MediaRecord& r : g_media) {
    if (r.window == window && r.key == key) return &r;
    if (!r.window && !free) free = &r;
  }
  if (free) return free;
  if (g_media.capacity() < 4) g_media.reserve(4);
  else if (g_media.size() == g_media.capacity()) g_media.reserve(g_media.size() + 1);
  g_media.emplace_back();
  return &g_media.back();
}

MediaRecord* RecordOf(HWND window, const uint8_t* name, uint32_t length) {
  if (!window) return nullptr;
  std::string key(reinterpret_cast<const char*>(name), length);
  for (MediaRecord& r : g_media)
    if (r.window == window && r.device && r.key == key) return &r;
  return nullptr;
}

void MarkRegion(HWND window, bool on) {
  int32_t id = WindowRegion(window);
  if (id < 0) return;
  if (on) g_media_mask |= 1u << (id / 4);
  else g_media_mask &= ~(1u << (id / 4));
}

}  // namespace

MediaSize OpenAndPlayMedia(HWND window, uint32_t kind, const uint8_t* name, uint32_t length) {
  if (RuntimeEnding()) return {0, 0};
  std::string file = FileName(name, length);
  std::string key(reinterpret_cast<const char*>(name), length);
  MediaRecord* record = FindMediaRecord(window, key);
  if (record && record->window && record->device) return {record->width, record->height};
  if (record && record->device) {
    CloseDevice(record->device);
    record->device = 0;
  }
  MCI_OPEN_PARMSA open = {};
  open.lpstrElementName = file.c_str();
  if (file.empty() || mciSendCommandA(0, MCI_OPEN, MCI_OPEN_ELEMENT | MCI_WAIT, reinterpret_cast<DWORD_PTR>(&open)) ||
      !open.wDeviceID)
    return {1, 1};
  MCIDEVICEID device = open.wDeviceID;
  MCI_GETDEVCAPS_PARMS caps = {};
  caps.dwItem = MCI_GETDEVCAPS_HAS_VIDEO;
  bool video = mciSendCommandA(device, MCI_GETDEVCAPS, MCI_GETDEVCAPS_ITEM | MCI_WAIT,
                               reinterpret_cast<DWORD_PTR>(&caps)) == 0 &&
               caps.dwReturn;
  MediaSize size = {1, 1};
  if (!video) {
    kind += kMediaSoundOnly;
  } else {
    // Only a region window takes the video; measured alone it keeps the
    // device's own window, which is never shown before the close below.
    if (record) {
      MCI_DGV_WINDOW_PARMSA win = {};
      win.hWnd = window;
      mciSendCommandA(device, MCI_WINDOW, MCI_DGV_WINDOW_HWND, reinterpret_cast<DWORD_PTR>(&win));
      MCI_GENERIC_PARMS realize = {};
      mciSendCommandA(device, MCI_REALIZE, MCI_DGV_REALIZE_BKGD, reinterpret_cast<DWORD_PTR>(&realize));
    }
    MCI_DGV_RECT_PARMS where = {};
    if (mciSendCommandA(device, MCI_WHERE, MCI_DGV_WHERE_SOURCE, reinterpret_cast<DWORD_PTR>(&where)) == 0 &&
        where.rc.right > 0 && where.rc.bottom > 0)
      size = {static_cast<uint32_t>(where.rc.right), static_cast<uint32_t>(where.rc.bottom)};
  }
  if (!record) {
    CloseDevice(device);
    return size;
  }
  record->window = window;
  record->key = std::move(key);
  record->device = device;
  record->kind = kind;
  record->lastX = record->lastY = -1;
  record->width = size.width;
  record->height = size.height;
  return size;
}

uint32_t RegisterMediaItem(HWND window, const uint8_t* name, uint32_t length) {
  MediaRecord* record = RecordOf(window, name, length);
  if (!record) return 0;
  MarkRegion(window, true);
  return record->kind;
}

void PlaceVideo(HWND window, const uint8_t* name, uint32_t length, const RECT& box) {
  if (RuntimeEnding() || !window) return;
  MediaRecord* record = RecordOf(window, name, length);
  if (!record || (record->kind & kMediaSoundOnly)) return;
  if (record->lastX == box.left && record->lastY == box.top) {
    // The video plays there already: the paint leaves its box alone.
    ValidateRect(window, &box);
    // Once per box: paints that end elsewhere (snapshots) add nothing more.
    for (const auto& kept : g_keep_off)
      if (kept.first == window && EqualRect(&kept.second, &box)) return;
    g_keep_off.push_back({window, box});
    return;
  }
  record->lastX = box.left;
  record->lastY = box.top;
  MCI_DGV_PUT_PARMS put = {};
  // MCI reads the rectangle's right and bottom as its width and height.
  put.rc = {box.left, box.top, static_cast<LONG>(record->width), static_cast<LONG>(record->height)};
  mciSendCommandA(record->device, MCI_PUT, MCI_DGV_PUT_DESTINATION | MCI_DGV_RECT | MCI_WAIT,
                  reinterpret_cast<DWORD_PTR>(&put));
}

void ExcludePlayingVideo(HWND window, HDC dc) {
  for (size_t k = 0; k < g_keep_off.size();) {
    if (g_keep_off[k].first == window) {
      const RECT& r = g_keep_off[k].second;
      if (dc) ExcludeClipRect(dc, r.left, r.top, r.right, r.bottom);
      g_keep_off.erase(g_keep_off.begin() + static_cast<std::ptrdiff_t>(k));
    } else {
      ++k;
    }
  }
}

void PlayWindowMedia(HWND window) {
  int32_t id = WindowRegion(window);
  if (id < 0 || !(g_media_mask & (1u << (id / 4)))) return;
  for (MediaRecord& r : g_media) {
    if (r.window != window || !r.device) continue;
    MCI_PLAY_PARMS play = {};
    DWORD flags = (r.kind & 0xFF) == kMediaRepeat ? MCI_DGV_PLAY_REPEAT : 0;
    mciSendCommandA(r.device, MCI_PLAY, flags, reinterpret_cast<DWORD_PTR>(&play));
  }
}

void CloseWindowMedia(HWND window) {
  for (size_t k = g_media.size(); k-- > 0;) {
    MediaRecord& r = g_media[k];
    if (!r.window) continue;
    if (window ? r.window != window : !IsRegionWindow(r.window)) continue;
    CloseDevice(r.device);
    r = MediaRecord();
  }
  while (!g_media.empty() && !g_media.back().window) g_media.pop_back();
  if (window) {
    MarkRegion(window, false);
    ExcludePlayingVideo(window, nullptr);
  } else {
    g_media_mask = 0;
    g_keep_off.clear();
  }
}

namespace {

int32_t CloseTableDevices(void*) {
  for (size_t k = g_media.size(); k-- > 0;) CloseDevice(g_media[k].device);
  g_media.clear();
  g_media_mask = 0;
  g_keep_off.clear();
  return 0;
}

}  // namespace

void CloseAllMedia() {
  // A video device goes with the window MCI made for it on the main thread:
  // closed from another thread it stays open, and closing every device
  // then never ends (measured under Wine). The items' devices are closed
  // there first; whatever else is open (WY's) goes together.
  if (!g_media.empty()) RequestGuiRoutine(CloseTableDevices, nullptr);
  mciSendCommandA(MCI_ALL_DEVICE_ID, MCI_CLOSE, MCI_WAIT, 0);
}

}  // namespace vorka
