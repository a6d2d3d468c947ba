// UTF-8 at the platform boundary, UTF-16 inside the Win32 implementation.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace vvt::platform::win32 {

std::wstring to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string from_wide(std::wstring_view text);
bool has_unpaired_surrogate(std::wstring_view text);

// Closes a handle when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vvt::platform::win32
