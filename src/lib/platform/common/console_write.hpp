// The one system write behind print_stdout and print_stderr.
#pragma once

#include <string_view>

namespace vvt::platform::detail {

// Writes whole lines at once; without a console (or when the stream is gone)
// the text is dropped.
void write_console_bytes(bool to_stderr, std::string_view bytes);

}  // namespace vvt::platform::detail
