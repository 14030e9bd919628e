// A program delivered inside a copy of the runtime: its start codeset is
// raw-data resource 2000, its resource index (a listset whose member 0 lists
// {file name relative to the runtime folder, lower case | resource number})
// is 2001, and every set the index names is the resource of that number.
// Without resource 2000 everything comes from files.
#include "resources/program_resources.h"

#include <windows.h>

#include <cstring>

#include "chartables/char_tables.h"
#include "dispatch/member_functions.h"
#include "eval/evaluator.h"
#include "eval/raise.h"
#include "eval/restart.h"
#include "sets/codeset_io.h"
#include "sets/set_registry.h"
#include "startup/startup.h"
#include "values/decimal.h"

namespace vorka {

uint32_t ResourceIndexSet = 0;

namespace {

constexpr int kStartResource = 2000;
constexpr int kIndexResource = 2001;
constexpr uint32_t kKeyLimit = 1024;
const char kBadStart[] = "Bad argument to exe: Initial codeset is invalid";

enum ResourceAnswer { kNoResource, kResourceFound, kResourceBroken };

ResourceAnswer FindProgramResource(uint32_t id, const Byte** image, uint32_t* size) {
  HMODULE self = RuntimeModule ? RuntimeModule : GetModuleHandleA(nullptr);
  HRSRC found = FindResourceA(self, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(10));  // RT_RCDATA
  if (!found) return kNoResource;
  DWORD n = SizeofResource(self, found);
  HGLOBAL loaded = n ? LoadResource(self, found) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return kResourceBroken;
  *image = static_cast<const Byte*>(bytes);
  *size = n;
  return kResourceFound;
}

// The start codeset and the index, at every evaluator start (a restart
// begins from an empty registry). A broken one ends the process.
bool LoadCodesetResource() {
  ResourceIndexSet = 0;
  const Byte* image = nullptr;
  uint32_t size = 0;
  ResourceAnswer start = FindProgramResource(kStartResource, &image, &size);
  if (start == kNoResource) return false;
  if (start == kResourceBroken) EvaluatorFatalError(kBadStart);
  int32_t set = CodesetReadMemory(image, size, 'C');
  if (set < 0) EvaluatorFatalError(kBadStart);
  ResourceAnswer index = FindProgramResource(kIndexResource, &image, &size);
  if (index == kResourceBroken) EvaluatorFatalError(kBadStart);
  if (index == kResourceFound) {
    int32_t indexSet = CodesetReadMemory(image, size, 'C');
    if (indexSet < 0) EvaluatorFatalError(kBadStart);
    ResourceIndexSet = static_cast<uint32_t>(indexSet);
  }
  CurrentCodeset = static_cast<uint32_t>(set);
  return true;
}

// The index key of a set name: relative to the runtime folder when the name
// lies inside it (the folder compared without case, followed by "\"),
// else the whole name; lowered through the active tables; as {key}.
uint32_t BuildIndexKey(const Byte* name, uint32_t length, Byte* key) {
  uint32_t folder = static_cast<uint32_t>(std::strlen(RuntimeFolder));
  if (folder && length > folder && name[folder] == '\\' &&
      CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, reinterpret_cast<const char*>(name), folder, RuntimeFolder,
                     folder) == CSTR_EQUAL) {
    name += folder + 1;
    length -= folder + 1;
  }
  if (length == 0 || length + 2 > kKeyLimit) return 0;
  const uint8_t* lower = CharTables.lowerCase;
  key[0] = kListOpen;
  for (uint32_t i = 0; i < length; ++i) key[i + 1] = lower ? lower[name[i]] : name[i];
  key[length + 1] = kListClose;
  return length + 2;
}

// The resource number of the first index pair the key matches (member Y's
// rule), read straight from member 0 of the index: the program's opened
// listsets are not touched.
bool FindIndexEntry(const Byte* key, uint32_t keyLength, uint32_t* id) {
  SetMember* m = GetSetMember(ResourceIndexSet, 0);
  if (!m) return false;
  const Byte* data = m->kind == 'a' ? reinterpret_cast<AtomicMember*>(m)->data : m->data;
  uint32_t length = m->length;
  if (!data || length < 2 || data[0] != kListOpen) return false;
  const Byte* end = data + length;
  const Byte* e = data + 1;
  while (e < end) {
    // One element at depth 0.
    const Byte* eEnd = e;
    uint32_t depth = 0;
    while (eEnd < end) {
      Byte b = *eEnd;
      if (depth == 0 && (b == kListSeparator || b == kListClose)) break;
      if (b == kListOpen) ++depth;
      else if (b == kListClose) --depth;
      ++eEnd;
    }
    if (KeyMatchesElement(e, eEnd, key, key + keyLength, true)) {
      // {key|n}: the field after the first separator inside the pair.
      const Byte* bar = static_cast<const Byte*>(std::memchr(e, kListSeparator, eEnd - e));
      if (!bar || e[0] != kListOpen) return false;
      *id = ParseDecimal(bar + 1, eEnd);
      return true;
    }
    if (eEnd >= end || *eEnd == kListClose) break;
    e = eEnd + 1;
  }
  return false;
}

// The sets' resource seam: a set the index names comes from its resource; a
// named resource that is missing or empty is error 17. The start codeset
// (no name) is LoadCodesetResource's.
bool LookupSetResource(const Byte* name, uint32_t length, const Byte** image, uint32_t* size) {
  if (!name || ResourceIndexSet == 0) return false;
  Byte key[kKeyLimit];
  uint32_t keyLength = BuildIndexKey(name, length, key);
  uint32_t id = 0;
  if (!keyLength || !FindIndexEntry(key, keyLength, &id)) return false;
  if (id == 0 || id > 0xFFFF || FindProgramResource(id, image, size) != kResourceFound) RaiseError(17);
  return true;
}

}  // namespace

void InstallProgramResources() {
  Services.resource_start_codeset = LoadCodesetResource;
  SetSetResourceLookup(LookupSetResource);
}

}  // namespace vorka
