// The bodies of the program's 17 commands, each declared beside its own
// source file; the command table (app/dispatch.cpp) says where each runs
// and which arguments it reads.
#pragma once

#include "commands/browse.hpp"
#include "commands/collection.hpp"
#include "commands/explorer.hpp"
#include "commands/licence.hpp"
#include "commands/pref_reset.hpp"
#include "commands/render.hpp"
#include "commands/scan.hpp"
#include "commands/system_info.hpp"
