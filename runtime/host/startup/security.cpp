// Security descriptions for the runtime's named objects, threads and files.
#include <windows.h>
#include <aclapi.h>

#include "startup.h"

namespace vorka {

// Builds three security descriptions at start-up and hands out pointers to the attributes that
// carry them. CreateObjectSecurity must run before CreateEveryoneFileSecurity, which needs the SID
// made there. A step that fails leaves its attributes with a null descriptor, which Windows treats
// as a request for default security. SelectFileSecurity then only moves one shared pointer, which
// FileSecurityAttributes returns.
SECURITY_ATTRIBUTES ObjectSecurityAttributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};

namespace {

SECURITY_DESCRIPTOR g_object_sd;
SECURITY_DESCRIPTOR g_inherit_sd;
SECURITY_DESCRIPTOR g_everyone_sd;
PACL g_object_acl = nullptr;
PACL g_everyone_acl = nullptr;
PSID g_everyone_sid = nullptr;
PSID g_system_sid = nullptr;
// Holds a copy, because the SID that the token query returns lies in a local buffer of
// TokenUserSid.
BYTE g_user_sid[SECURITY_MAX_SID_SIZE];

SECURITY_ATTRIBUTES g_file_inherit = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
SECURITY_ATTRIBUTES g_file_everyone = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
SECURITY_ATTRIBUTES* g_file_selected = &g_file_inherit;

bool TokenUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // The query writes the SID behind the TOKEN_USER that points to it, so the buffer has room for
  // both.
  BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  bool ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
            CopySid(sizeof g_user_sid, g_user_sid, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return ok;
}

void FillAccess(EXPLICIT_ACCESSA* e, PSID sid, DWORD mask, DWORD inheritance, TRUSTEE_TYPE type) {
  ZeroMemory(e, sizeof *e);
  e->grfAccessPermissions = mask;
  e->grfAccessMode = SET_ACCESS;
  e->grfInheritance = inheritance;
  e->Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e->Trustee.TrusteeType = type;
  // With TRUSTEE_IS_SID this field is read as a SID pointer, not as a string; the SID must stay
  // valid until the list is built.
  e->Trustee.ptstrName = static_cast<LPSTR>(sid);
}

// The descriptor keeps the pointer, not a copy, so the list must outlive it. A null list here
// would grant everyone full access; both callers come here only after SetEntriesInAclA succeeded.
bool DescriptorWithAcl(SECURITY_DESCRIPTOR* sd, PACL acl) {
  return InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) && SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE);
}

}  // namespace

void CreateObjectSecurity() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &g_everyone_sid))
    g_everyone_sid = nullptr;
  // No DACL is set, so a new file takes its access entries from its parent folder.
  if (InitializeSecurityDescriptor(&g_inherit_sd, SECURITY_DESCRIPTOR_REVISION)) g_file_inherit.lpSecurityDescriptor = &g_inherit_sd;

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &g_system_sid))
    g_system_sid = nullptr;
  if (g_system_sid && TokenUserSid()) {
    EXPLICIT_ACCESSA entries[2];
    FillAccess(&entries[0], g_user_sid, GENERIC_ALL, NO_INHERITANCE, TRUSTEE_IS_USER);
    FillAccess(&entries[1], g_system_sid, GENERIC_ALL, NO_INHERITANCE, TRUSTEE_IS_USER);
    // The list is built from nothing, so accounts other than the user and the system get no access
    // through it.
    if (SetEntriesInAclA(2, entries, nullptr, &g_object_acl) == ERROR_SUCCESS &&
        DescriptorWithAcl(&g_object_sd, g_object_acl))
      ObjectSecurityAttributes.lpSecurityDescriptor = &g_object_sd;
  }
}

// The "E" description; built while the exception policy is set.
void CreateEveryoneFileSecurity() {
  if (!g_everyone_sid) return;
  EXPLICIT_ACCESSA entry;
  FillAccess(&entry, g_everyone_sid, 0x1F01FF, SUB_CONTAINERS_AND_OBJECTS_INHERIT, TRUSTEE_IS_WELL_KNOWN_GROUP);
  if (SetEntriesInAclA(1, &entry, nullptr, &g_everyone_acl) == ERROR_SUCCESS &&
      DescriptorWithAcl(&g_everyone_sd, g_everyone_acl))
    g_file_everyone.lpSecurityDescriptor = &g_everyone_sd;
  g_file_selected = &g_file_inherit;
}

SECURITY_ATTRIBUTES* FileSecurityAttributes() { return g_file_selected; }

void SelectFileSecurity(char which) {
  // The match is case-sensitive: 'e', like any other unknown letter, selects the inheriting
  // description.
  if (which == 'E') g_file_selected = &g_file_everyone;
  else if (which == 'S') g_file_selected = &ObjectSecurityAttributes;
  else g_file_selected = &g_file_inherit;
}

void FreeObjectSecurity() {
  // The descriptors point into the lists: the attributes stop carrying them first.
  ObjectSecurityAttributes.lpSecurityDescriptor = nullptr;
  g_file_everyone.lpSecurityDescriptor = nullptr;
  // SetEntriesInAclA allocates its lists with LocalAlloc, while the SIDs need FreeSid.
  if (g_object_acl) LocalFree(g_object_acl);
  if (g_everyone_acl) LocalFree(g_everyone_acl);
  if (g_everyone_sid) FreeSid(g_everyone_sid);
  if (g_system_sid) FreeSid(g_system_sid);
  // Cleared so that a second call finds nothing to free.
  g_object_acl = g_everyone_acl = nullptr;
  g_everyone_sid = g_system_sid = nullptr;
}

}  // namespace vorka
