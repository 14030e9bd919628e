// The user's session as the built-ins EZ, ZZ, IZ and CZ see it: logoff
// permission, log off, hibernate, lock, file security and the command line.
#pragma once

namespace vorka {

// The session calls, replaceable by tests (logging off would end the test
// session); null restores the platform's.
struct SessionCalls {
  int (*log_off)();
  int (*hibernate)();
  int (*lock)();
};
void SetSessionCalls(const SessionCalls* calls);

// Evaluator start.
void RegisterSessionBuiltins();

}  // namespace vorka
