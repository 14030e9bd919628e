#include "common.h"
namespace common {
void RegisterJobVerbs(NameTable<VerbHandler>&) {}
void CreateJobTables() {}
void ReleaseJobs() {}
void ReleaseMutexes() {}
}  // namespace common
