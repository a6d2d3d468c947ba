#include "host/render_state.hpp"

namespace vvt {

PoisonMutex<RenderState>& shared_render_state() {
  // A function-local static is initialised exactly once, also under races;
  // it is never destroyed so late users at exit still find it.
  static auto* state = new PoisonMutex<RenderState>();
  return *state;
}

}  // namespace vvt
