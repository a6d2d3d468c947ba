// The test seam of remove_dir_all: run once a folder has been listed,
// before what was listed is deleted.
#pragma once

#include "platform/platform.hpp"

namespace vvt::platform::detail {

void folder_listed_for_removal(const Path& folder);

}  // namespace vvt::platform::detail
