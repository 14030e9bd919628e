// The shared exchange set: one record member per plug-in slot (member n for
// slot n), its busy mark, and the host services through which plug-ins read
// set members, append records and hand over buffers that become records.
//
// Sets belong to the evaluator thread. A service runs only there, or for a
// plug-in that names the evaluator's thread id (a command running on the GUI
// thread while the evaluator waits); it then holds the evaluator lock for its
// whole run. The services never raise off the evaluator thread: they answer -1.
#pragma once
#include <cstdint>

namespace vorka {

// What the exchange needs of the host process; every member may stay null
// (set tests): no locking, no error state, the current thread counts as the
// evaluator.
struct ExchangeEnvironment {
  void* lock;                      // the evaluator lock (a CRITICAL_SECTION)
  bool (*errorBeingRaised)();      // a runtime error is being handled now
  uint32_t (*evaluatorThreadId)();
};
extern ExchangeEnvironment ExchangeEnv;

// A plug-in in `slot` (0..25) has been initialised: the exchange set exists
// afterwards and member `slot` is an empty record member (room for 2 records).
void PrepareExchangeMember(uint32_t slot);
// The plug-in in `slot` is gone: its member holds no records. Never raises;
// does nothing off the evaluator thread (set storage is being torn down then).
void EmptyExchangeMember(uint32_t slot);

// On: the set is marked busy (error 42 when it already is); off: cleared.
// Error 38 when the set does not exist. Under the evaluator lock.
void SetBusyFlag(bool on, uint32_t set);

// The evaluator lock around member moves that a plug-in must not see half
// done (built-in MM).
void EnterEvaluatorLockForSets();
void LeaveEvaluatorLockForSets();

// Host services 16, 17, 26 and 27 for the plug-in in `slot` (26 = '~').
int32_t HostReadSetMember(uint32_t slot, int32_t target, int32_t operation);
int32_t HostAppendRecord(uint32_t slot, int32_t target, int32_t pair, int32_t threadId);
int32_t HostAllocRecordBuffer(int32_t size, int32_t pair, int32_t threadId);
int32_t HostAttachRecordBuffer(int32_t target, int32_t pair, int32_t threadId);
// One entry for the plug-in layer: the four services by number, -1 for others.
int32_t HostSetService(uint32_t service, uint32_t slot, int32_t a, int32_t b, int32_t c);

// Built-in Lj: the last record of slot's exchange member, copied to `out`
// when it fits `capacity`; answers its length, -1 when there is none.
int64_t LastExchangeRecord(uint32_t slot, uint8_t* out, uint32_t capacity);
// The record's length without copying; -1 when there is none.
int64_t LastExchangeRecordLength(uint32_t slot);

}  // namespace vorka
