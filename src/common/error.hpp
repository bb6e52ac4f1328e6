// The text of the C library's error numbers.
#pragma once

#include <string>

namespace xoq {

// The C library's description of an error number followed by the number,
// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// os_error_text(errno), read at the call.
std::string last_os_error();

} // namespace xoq
