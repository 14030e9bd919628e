// Built-ins FM, MM, IM and RM: members removed from, moved between, inserted
// into and converted as wholes.
#pragma once

namespace vorka {
void InstallMemberTransfers();
}
