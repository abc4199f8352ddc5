/*
 * Matches role texts exactly, case included: "Admin" and "" both fail.
 */
#include "identity/identity.h"

namespace quillmere::identity {

bool ValidRole(std::string_view r) { return r == kRoleAdmin || r == kRoleAdult || r == kRoleChild; }

}  // namespace quillmere::identity
