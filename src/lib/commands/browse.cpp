#include <memory>

#include "commands/browse.hpp"
#include "platform/platform.hpp"
#include "util/channel.hpp"

namespace vvt {

namespace {

using PickedChannel = Channel<std::optional<std::string>>;

// On the dialog facility's thread: hands the one result over, then lets go
// of the sending end so a waiting receiver is never left hanging.
void deliver_picked_file(PickedChannel::Sender& sender, std::optional<std::string> picked) {
  sender.send(std::move(picked));  // a receiver that has gone is not an error
  sender.close();
}

}  // namespace

CommandResult<std::string> browse_for_file(const AppHandlePtr& app) {
  if (!app || !app->has_window("main")) return unexpected(std::string("Failed to get main window"));

  auto [sender, receiver] = PickedChannel::make();
  // Shared, so a facility that drops `deliver` unused also drops the sender.
  auto shared_sender = std::make_shared<PickedChannel::Sender>(std::move(sender));
  app->pick_file({{"Lumivex Files", {"lvx"}}, {"All Files", {"*"}}},
                 [shared_sender](std::optional<std::string> picked) { deliver_picked_file(*shared_sender, std::move(picked)); });
  shared_sender.reset();

  std::optional<std::optional<std::string>> value = receiver.recv();
  if (!value) return unexpected(std::string("Dialog operation failed"));
  if (!*value) return unexpected(std::string("No file selected"));
  return platform::os_text_to_string_lossy(**value);
}

}  // namespace vvt
