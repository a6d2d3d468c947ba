// The process-wide record of the running test renders, behind the program's
// one lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "util/poison_mutex.hpp"

namespace vvt {

// One running render, entered right after its renderer has started and
// left when the render ends, however it ends.
struct RenderRegistration {
  std::uint64_t key = 0;  // the render's own: it leaves only its own entry
  std::uint32_t process_id = 0;
  // Its renderer has been collected and the render reads what is left of its
  // output: the id may belong to another process by now.
  bool exited = false;
  // A stop found the renderer running: the render ends as stopped.
  bool stop_requested = false;
  // A stop came once the renderer had exited: the render ends with the
  // renderer's own outcome without waiting for more of its output.
  bool stopped_after_exit = false;
  // Ends the render's current wait, so it sees a stop at once. Called
  // without the lock held.
  std::function<void()> wake;
};

struct RenderState {
  // Usually one; a page reloaded during a render may start another.
  std::vector<RenderRegistration> renders;
  std::uint64_t next_key = 1;

  RenderRegistration* find(std::uint64_t key);
};

// Created on first use (once, whichever thread comes first); never freed.
PoisonMutex<RenderState>& shared_render_state();

}  // namespace vvt
