#include "common.h"
namespace common {
void RegisterStoreVerbs(NameTable<VerbHandler>&) {}
}  // namespace common
