/*
 * Decides whether a page's window may run a command: label_matches is a glob matcher for window
 * labels, and acl_admits lets a call through as soon as any one capability admits it.
 */
#include <algorithm>

#include "framework/context.hpp"

namespace vvt::fw {

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with backtracking to the last "*".
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a '*', the star takes one more label character and matching resumes
      // after it: "a*c" against "abbc" backtracks twice before the final 'c' matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool acl_admits(const std::vector<Capability>& capabilities, std::string_view window_label,
                bool from_app_page, std::string_view command) {
  for (const Capability& cap : capabilities) {
    if (cap.local_only && !from_app_page) continue;
    const bool window_ok = std::any_of(cap.windows.begin(), cap.windows.end(),
                                       [&](const std::string& w) { return label_matches(w, window_label); });
    // binary_search expects each capability's commands to be sorted.
    if (window_ok && std::binary_search(cap.commands.begin(), cap.commands.end(), command)) return true;
  }
  return false;
}

}  // namespace vvt::fw
