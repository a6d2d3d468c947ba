// What every command body answers: one value or one error text for the user.
#pragma once

#include <string>

#include "host/app_handle.hpp"
#include "records/records.hpp"
#include "util/expected.hpp"

namespace vvt {

template <class T>
using CommandResult = Expected<T, std::string>;

}  // namespace vvt
