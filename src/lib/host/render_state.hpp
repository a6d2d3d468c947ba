// The process-wide record of the running test render, behind the program's
// one lock.
#pragma once

#include <cstdint>
#include <optional>

#include "util/poison_mutex.hpp"

namespace vvt {

struct RenderState {
  std::optional<std::uint32_t> process_id;
  bool stop_requested = false;
};

// Created on first use (once, whichever thread comes first); never freed.
PoisonMutex<RenderState>& shared_render_state();

}  // namespace vvt
