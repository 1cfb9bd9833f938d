// Outside text as the logs write it (links, host names, replies, file names): \n, \r, \t,
// \xNN for the other C0 controls, DEL and each byte of ill-formed UTF-8, \u{NN} for a C1
// control in UTF-8 (NEL among them); every other byte as it is. So no message can start a line
// of its own or move a terminal's cursor, and the log stays valid UTF-8. Pure.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// Whether a text holds a control character that append_control_escaped would escape.
bool has_control(std::string_view s);
void append_control_escaped(std::string& out, std::string_view s);

}  // namespace kt
