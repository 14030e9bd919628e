// Child runtimes and programs: the shared block a runtime hands to the
// runtimes it starts (vorka/child_link.h), the child slots, the parent link,
// the service mode an outside program drives, and running ordinary programs.
#pragma once
#include <cstdint>

namespace vorka {

// The runtime's one inherited-data pointer (environment-block word 12 and
// host service 22 of the plug-ins point here): the block a parent handed
// over, or the block the client/server library keeps.
void** InheritedDataPointerAddress();

// Start-up: when the command line ends in the child tail, cuts the tail off
// the process command line (*commandLine is replaced by a private copy),
// reads the block and sets the parent's CHILD event.
void OpenChildLink(const char** commandLine);
// Shut-down: closes the slots' handles, forgets the parent link, frees the
// inherited copy.
void ReleaseChildLink();
// The first working value the parent handed over; false for a runtime that
// is no child (the command line then gives it). Called on the evaluator
// thread at each start; the first also receives the parent's record sets
// (80 when they cannot be read).
bool ChildFirstValue(const uint8_t** value, uint32_t* length);

// Service mode: the state set by the debugger channel (0 off, 1 load a
// codeset, 2 run members); false when the runtime is not in service mode.
bool ServiceModeActive();
void SetServiceState(uint32_t state);

// Starts a child runtime as built-in OX does, for the error path: never
// raises and touches no evaluator state. Answers the length of the answer
// (a LocalAlloc copy of the start value when the child started, else 0).
uint32_t RunErrorHandlerChild(const uint8_t* value, uint32_t length, uint8_t** answer);

// OX, QX, CX, Cx, XD into the built-in tables.
void RegisterChildBuiltins();

}  // namespace vorka
