#include "app/dispatch.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include "commands/commands.hpp"
#include "host/runtime.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace vvt {

using nlohmann::json;

const std::string_view kCommandNames[17] = {
    "scan_lvx_installations",      "collect_data_and_launch_app", "preference_reset_test",
    "revert_preference_reset",     "run_commandline_render",      "stop_render",
    "open_render_output_folder",   "open_desktop_and_highlight_folder",
    "delete_license_file",         "launch_license_selection",    "launch_commandline_renderer",
    "get_os_username",             "get_user_profile_path",       "get_home_dir_path",
    "generate_system_info_windows", "generate_system_info_mac",   "browse_for_file",
};

namespace {

// Answers a call exactly once. A call whose task ends without answering
// (it should not happen) is rejected rather than left pending forever.
class Answer {
 public:
  Answer(std::string command, std::shared_ptr<Responder> responder)
      : command_(std::move(command)), responder_(std::move(responder)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (!answered_) reject("The command " + command_ + " ended without an answer.");
  }

  void resolve(std::string json_value) {
    if (std::exchange(answered_, true) || !responder_) return;
    responder_->resolve(std::move(json_value));
  }
  void reject(const std::string& text) {
    if (std::exchange(answered_, true) || !responder_) return;
    responder_->reject(write_json_string(text));
  }
  bool answered() const { return answered_; }

 private:
  std::string command_;
  std::shared_ptr<Responder> responder_;
  bool answered_ = false;
};

// An argument that could not be read; the text is the whole rejection.
struct ArgumentError {
  std::string text;
};

class Args {
 public:
  Args(const std::string& command, const std::optional<json>& args) : command_(command), args_(args) {}

  std::string text(const char* key) {
    const json& v = required(key);
    if (!v.is_string()) fail(key, "invalid type: " + describe_json_value(v) + ", expected a string");
    return v.get<std::string>();
  }

  std::optional<std::string> optional_text(const char* key) {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "invalid type: " + describe_json_value(*v) + ", expected a string");
    return v->get<std::string>();
  }

  bool boolean(const char* key) {
    const json& v = required(key);
    if (!v.is_boolean()) fail(key, "invalid type: " + describe_json_value(v) + ", expected a boolean");
    return v.get<bool>();
  }

  LvxInstallation installation() {
    const char* key = "installation";
    auto record = read_installation(required(key));
    if (!record) fail(key, record.error());
    return std::move(*record);
  }

 private:
  [[noreturn]] void fail(const char* key, const std::string& reason) {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason};
  }

  const json* find(const char* key) {
    if (!args_) {
      fail(key, "command " + command_ + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    if (!args_->is_object()) return nullptr;
    auto it = args_->find(key);
    return it == args_->end() ? nullptr : &*it;
  }

  const json& required(const char* key) {
    const json* v = find(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + key);
    return *v;
  }

  const std::string& command_;
  const std::optional<json>& args_;
};

std::string to_json(const std::string& text) { return write_json_string(text); }
std::string to_json(const MessageResult& r) { return write_message_result_json(r); }
std::string to_json(const FolderMessageResult& r) { return write_folder_message_result_json(r); }
std::string to_json(const std::vector<LvxInstallation>& list) { return write_installation_list_json(list); }

template <class T>
void deliver(Answer& answer, CommandResult<T> result) {
  if (result) {
    answer.resolve(to_json(*result));
  } else {
    answer.reject(result.error());
  }
}

// Reads the arguments, runs the body and answers. A body that fails by an
// internal fault is answered with a rejection; the host keeps serving.
void run_body(const std::string& name, Answer& answer, const std::function<void()>& body) {
  try {
    body();
  } catch (const ArgumentError& e) {
    answer.reject(e.text);
  } catch (const std::exception& e) {
    platform::print_stdout("[ERROR] Command " + name + " failed: " + e.what());
    answer.reject("The command " + name + " failed unexpectedly: " + e.what());
  } catch (...) {
    platform::print_stdout("[ERROR] Command " + name + " failed");
    answer.reject("The command " + name + " failed unexpectedly.");
  }
  platform::flush_console();  // a command's lines are out when it has ended
}

void command_task(const AppHandlePtr& app, const InvokeCall& call) {
  Answer answer(call.name, call.responder);
  Args args(call.name, call.args);
  const std::string& name = call.name;
  run_body(name, answer, [&] {
    if (name == "scan_lvx_installations") {
      deliver(answer, scan_lvx_installations(app));
    } else if (name == "collect_data_and_launch_app") {
      auto installation = args.installation();
      auto target = args.text("targetPath");
      deliver(answer, collect_data_and_launch_app(app, installation, target));
    } else if (name == "preference_reset_test") {
      deliver(answer, preference_reset_test(args.installation()));
    } else if (name == "revert_preference_reset") {
      deliver(answer, revert_preference_reset());
    } else if (name == "run_commandline_render") {
      auto installation = args.installation();
      auto file_path = args.text("filePath");
      bool force = args.boolean("forceStandardOutput");
      deliver(answer, run_commandline_render(app, installation, file_path, force));
    } else if (name == "stop_render") {
      deliver(answer, stop_render());
    } else if (name == "open_render_output_folder") {
      deliver(answer, open_render_output_folder());
    } else if (name == "open_desktop_and_highlight_folder") {
      auto folder = args.text("folderName");
      auto desktop = args.optional_text("desktopPath");
      deliver(answer, open_desktop_and_highlight_folder(folder, desktop));
    } else if (name == "delete_license_file") {
      deliver(answer, delete_license_file(args.installation()));
    } else if (name == "launch_license_selection") {
      deliver(answer, launch_license_selection(args.installation()));
    } else if (name == "launch_commandline_renderer") {
      deliver(answer, launch_commandline_renderer(args.installation()));
    }
  });
}

bool is_synchronous(std::string_view name) {
  return name == "get_os_username" || name == "get_user_profile_path" || name == "get_home_dir_path" ||
         name == "generate_system_info_windows" || name == "generate_system_info_mac" ||
         name == "browse_for_file";
}

void run_synchronous(const AppHandlePtr& app, const InvokeCall& call) {
  Answer answer(call.name, call.responder);
  const std::string& name = call.name;
  run_body(name, answer, [&] {
    if (name == "get_os_username") {
      deliver(answer, get_os_username());
    } else if (name == "get_user_profile_path") {
      deliver(answer, get_user_profile_path());
    } else if (name == "get_home_dir_path") {
      deliver(answer, get_home_dir_path());
    } else if (name == "generate_system_info_windows") {
      deliver(answer, generate_system_info_windows());
    } else if (name == "generate_system_info_mac") {
      deliver(answer, generate_system_info_mac());
    } else if (name == "browse_for_file") {
      deliver(answer, browse_for_file(app));
    }
  });
}

}  // namespace

bool dispatch_command(const AppHandlePtr& app, InvokeCall call) {
  bool known = false;
  for (auto name : kCommandNames) known = known || name == call.name;
  if (!known) return false;

  if (is_synchronous(call.name)) {
    run_synchronous(app, call);
    return true;
  }
  Runtime::shared().spawn([app, call = std::move(call)] { command_task(app, call); });
  return true;
}

}  // namespace vvt
