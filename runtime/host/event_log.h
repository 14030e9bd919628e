// The runtime's one event-log writer: every entry goes to the application log
// under the source "VorkaJX8" (category 0, event id 0, one string). A sink can
// be attached so that the entries a process writes can be read back where the
// system log keeps nothing (Wine); the entry is still reported to the system.
#pragma once
#include <cstdint>

namespace vorka {

constexpr uint16_t kEventError = 1;        // EVENTLOG_ERROR_TYPE
constexpr uint16_t kEventWarning = 2;      // EVENTLOG_WARNING_TYPE
constexpr uint16_t kEventInformation = 4;  // EVENTLOG_INFORMATION_TYPE

extern const char kEventSourceName[];  // "VorkaJX8"

// Writes the source's registry key (own path as message file, types 7;
// failures ignored) and registers the source.
void RegisterRuntimeEventSource();
void DeregisterRuntimeEventSource();
// Answers true when the system accepted the entry.
bool WriteEventLogEntry(uint16_t type, const char* text);

using EventLogSink = void (*)(uint16_t type, const char* text);
void SetEventLogSink(EventLogSink sink);

}  // namespace vorka
