// Reparse points: telling links from other reparse points, and the data
// that makes a folder a junction.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace vvt::platform::win32 {

// The kind of an entry from its attributes and reparse tag, without following it.
FileKind kind_from_attributes(std::uint32_t attributes, std::uint32_t reparse_tag);
// The FSCTL_SET_REPARSE_POINT input for a junction to a full folder path.
std::vector<unsigned char> junction_reparse_data(std::wstring_view full_target);

}  // namespace vvt::platform::win32
