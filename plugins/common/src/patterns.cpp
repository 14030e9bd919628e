#include "common.h"
namespace common {
void RegisterPatternVerbs(NameTable<VerbHandler>&) {}
}  // namespace common
