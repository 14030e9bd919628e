// The engine switch, the evaluator's context in the DAVO 3 engine and the
// bounded read of a serialised set into it (files and hand-over blocks come
// with their end).
#include <new>

#include "eval/raise.h"
#include "sets/records/davo_engine.h"
#include "sets/records/recordset_functions.h"
#include "sets/set_registry.h"

namespace vorka {

uint32_t RecordSetBackEndSwitch = 0;
uint32_t DavoContextId = 0;

const Byte* DavoReadSet(int32_t set, const Byte* p, const Byte* end) {
  const Byte* past = nullptr;
  bool failed = false;
  try {
    past = davo::SetFromBuf(DavoContextId, set, p, end);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // Raised outside the handler, so that no exception stays caught.
  if (failed) RaiseErrorExtra(71, 0);
  return past;
}

namespace {
// The evaluator's context heap is going: the DAVO 3 engine keeps its
// records in memory of its own, so its context goes with the heap.
void ReleaseRecordSetEngine() {
  if (RecordSetBackEndSwitch) DavoContextRemove(DavoContextId);
}
}  // namespace

void InstallRecordSetStorageHook() { RecordSetStorageHook = ReleaseRecordSetEngine; }

}  // namespace vorka
