#include "common.h"
namespace common {
void RegisterForeignVerbs(NameTable<VerbHandler>&) {}
void CreateForeignTable() {}
void ReleaseForeignTable() {}
}  // namespace common
