// Ending the process on a programming fault inside the wire module.
#pragma once

namespace xoq::wire_detail {

[[noreturn]] void fault(const char *what);

} // namespace xoq::wire_detail
