// The two opened-listset stacks (upper: errors 30, lower: errors 29) and their
// wild-member stacks. Every routine raises on refusal and never returns then.
#pragma once
#include <cstdint>
#include <string>

#include "sets/set_registry.h"

namespace vorka {

// Open modes: 0 normal (member positions reset), 3 keep positions (the only
// mode for the shared exchange set, which it marks busy).
constexpr int kOpenNormal = 0;
constexpr int kOpenKeepPositions = 3;
// Close modes: 1 normal, 2 delete the closed set, 4 keep positions (and
// release the shared exchange set).
constexpr int kCloseNormal = 1;
constexpr int kCloseDelete = 2;
constexpr int kCloseKeepPositions = 4;

OpenedListsetStack& ListsetStack(int lower);
void OpenListset(int lower, int mode, uint32_t set);
void CloseListset(int lower, int mode);
// ML/MU: push the current wild member and make n current; pop back.
void PushWildMember(int lower, uint32_t member);
void PopWildMember(int lower);

// Built-in KS: {upper saved|lower saved}, each from the most recent saved
// number to the oldest but one, nil when at most one is saved. Written at
// out; answers the end.
Byte* WriteOpenedStacksList(Byte* out);
// The same as bytes; mode 0 (error snapshots) adds the two traces:
// {upper saved|lower saved|upper trace|lower trace}, nil for a trace that is
// off or empty. Never raises.
std::string OpenedStacksList(int mode);

// Listset traces (Im option Zk): 'U' starts the upper trace, 'L' the lower
// one (each starts as nil), 'u' and 'l' stop them and free their buffers;
// error 4 for any other letter. While a trace is on, every open of that stack
// appends {set|code position} and every close removes the last entry, so
// the trace lists the open sets, oldest first, with where each was opened.
void ListsetTraceControl(Byte letter);
// The trace's bytes; empty while it is off.
const std::string& ListsetTrace(int lower);

// At an error, before the evaluator restarts: keeps both current listset
// numbers and OpenedStacksList(0). Never raises.
void SnapshotOpenedStacks();
// Built-in Zk: the list kept at the last error, empty when none.
const std::string& OpenedStacksSnapshot();
// Built-in Zq: {upper|lower} current listsets kept at the last error, an
// empty element for none.
std::string CurrentListsetsAtError();

}  // namespace vorka
