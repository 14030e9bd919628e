// Media items of display images: sound and video files played through MCI
// inside region windows. One device per window and item (keyed by the
// item's name text) lives from the layout that opens it until its window
// is refreshed, closed or reset; video is placed over the item's box and
// playback starts after the window was painted. Main thread only, but for
// CloseAllMedia at shut-down.
#pragma once
#include <windows.h>

#include <cstdint>

namespace vorka {

// The two media kinds of a display image: play once, play repeatedly.
constexpr uint32_t kMediaOnce = 13, kMediaRepeat = 14;
// Added to a record's kind when its device has no video.
constexpr uint32_t kMediaSoundOnly = 0x100;

struct MediaSize {
  uint32_t width, height;
};

// Measure pass: opens the file an item names for the window being laid out
// (null or not a region window: opened only to be measured, then closed)
// and answers the box to reserve: the video's size, 1 x 1 for sound or a
// file that does not open, 0 x 0 while the runtime is ending.
MediaSize OpenAndPlayMedia(HWND window, uint32_t kind, const uint8_t* name, uint32_t length);
// Place pass: the kind of the item's record (with kMediaSoundOnly) once
// the item's region is marked as having media; 0 when the window has no
// record for it (nothing is painted then).
uint32_t RegisterMediaItem(HWND window, const uint8_t* name, uint32_t length);
// Paint of a media item: moves the video to the item's box in the window,
// or, when it is already there, keeps the paint off the playing video.
void PlaceVideo(HWND window, const uint8_t* name, uint32_t length, const RECT& box);
// After a region window's paint: the boxes of playing video that the paint
// must not cover are cut out of the window DC's clip, once.
void ExcludePlayingVideo(HWND window, HDC dc);
// After a paint: starts (or continues) every device of the window.
void PlayWindowMedia(HWND window);
// Closes the devices of one window; null closes those of every region
// window.
void CloseWindowMedia(HWND window);
// Shut-down and restart: every MCI device of the process, those a program
// opened with WY included.
void CloseAllMedia();

}  // namespace vorka
