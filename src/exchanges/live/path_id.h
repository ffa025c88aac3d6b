#pragma once
// Identifiers that a connector writes into a request path (account, order and reply
// ids) are checked before anything is sent, so that no id can change which resource a
// request reaches.
#include <string_view>

namespace vt::live {

// True when `id` is non-empty and holds only ASCII letters, digits, "-" and "_".
bool is_path_id(std::string_view id);

// Throws EngineError::Exchange "<venue>: <field> is empty" or
// "<venue>: invalid characters in <field>". The field's name is shown, never its value.
void check_path_id(std::string_view venue, std::string_view field, std::string_view id);

}  // namespace vt::live
