/*
 * Returns the two build-time macros as text, with no check or parsing.
 */
#include "modules/repo/builtin.h"

namespace quillmere::modules::repo {

std::string_view BuiltinOfficialKeyText() { return QM_MODULES_OFFICIAL_KEY; }

std::string_view BuiltinOfficialURL() { return QM_MODULES_OFFICIAL_URL; }

}  // namespace quillmere::modules::repo
