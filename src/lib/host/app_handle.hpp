// What command bodies may ask of the host that runs them: the real window,
// or the headless driver and test doubles.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vvt {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to every listener of the page
  // (of the document whose call runs the command, where one does, as its
  // answer goes there). Callable from any thread; false when it could not
  // be sent.
  virtual bool emit_to_page(std::string_view event, const std::string& payload_json) = 0;
  // The same for an event whose newest payload replaces the earlier ones in
  // the page: one not yet delivered when the next is sent may be dropped.
  virtual bool emit_latest_to_page(std::string_view event, const std::string& payload_json) {
    return emit_to_page(event, payload_json);
  }

  // An embedded page file's decompressed bytes by path, with the page
  // lookup's fall-backs (ending at "index.html"), or none.
  virtual std::optional<std::string> resolve_embedded_asset(std::string_view path) = 0;
  // The embedded file with exactly this path (one leading "/" supplied), or
  // none: for callers to whom no other file may stand in.
  virtual std::optional<std::string> embedded_file(std::string_view path) = 0;

  // Whether a window with this label (and its web view) exists.
  virtual bool has_window(std::string_view label) = 0;

  // Shows a native file-open dialog (no title, folder, file name or owner).
  // `deliver` is called exactly once, on a thread of the dialog facility,
  // with the chosen path or none when cancelled; a dialog facility that
  // fails drops `deliver` without calling it.
  using PickedFile = std::function<void(std::optional<std::string>)>;
  virtual void pick_file(std::vector<FileFilter> filters, PickedFile deliver) = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace vvt
