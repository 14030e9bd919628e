// Live progress data: the two progress inputs (the program's, set by Wu,
// and the plug-ins', set by host services 2 and 5), the copy of the one in
// force that live items show, and the main loop's repaint of the windows
// that hold live items.
#pragma once
#include <cstdint>

#include "vorka/plugin_abi.h"

namespace vorka {

// The runtime's wiring, once: the address of the main loop's repaint
// event (created later), the plug-in services and the display lock.
void InstallLiveData(void* const* repaintEvent);

// Main loop, repaint request: collects the data without waiting for the
// evaluator (a busy display lock tries again shortly) and, unless the wait
// window is only prepared, lays out and invalidates the live windows.
void RepaintLiveRegions();

// Host services 2 and 5 (any thread): the plug-ins' position and total
// (-1 keeps a value; answers 1) and data (answers 0 for a null pointer or
// more than 4096 bytes, else 1).
int32_t SetProgressPosition(int32_t position, int32_t total);
int32_t SetProgressData(const uint8_t* data, uint32_t length);
constexpr uint32_t kProgressDataMax = VORKA_HS_PROGRESS_DATA_MAX;

// Main thread, the wait window's presentation (timer 11 of the main
// window): collects and answers 100 x position / total rounded (0 without
// a total). When the display lock is taken, the timer is armed again for
// 500 ms and the answer lies above every threshold.
int32_t DeferredProgressPercent(void* mainWindow);

// Evaluator, when the wait window is prepared: a repaint still pending is
// served first (10 checks 10 ms apart), then the program's progress, the
// source flag and the marker are put aside and both inputs start afresh;
// at its close they come back (and are shown again when any progress was
// reported).
void SaveLiveState();
void RestoreLiveState();

// Built-in Wu {position|total|data list}: the program's progress; empty
// gives the source back to the plug-ins.
void FunWu(uint32_t);

// The wait window's state is "prepared", or "shown" (defined with the wait
// window).
bool DeferredWindowPrepared();
bool DeferredWindowShown();

}  // namespace vorka
