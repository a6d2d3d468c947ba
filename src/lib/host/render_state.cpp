#include "host/render_state.hpp"

namespace vvt {

RenderRegistration* RenderState::find(std::uint64_t key) {
  for (auto& render : renders)
    if (render.key == key) return &render;
  return nullptr;
}

PoisonMutex<RenderState>& shared_render_state() {
  // A function-local static is initialised exactly once, also under races;
  // it is never destroyed so late users at exit still find it.
  static auto* state = new PoisonMutex<RenderState>();
  return *state;
}

}  // namespace vvt
