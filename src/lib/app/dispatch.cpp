#include "app/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>

#include "commands/commands.hpp"
#include "host/runtime.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace vvt {

using nlohmann::json;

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

 private:
  std::string command_;
  std::shared_ptr<Responder> responder_;
  bool answered_ = false;
};

// An argument that could not be read; the text is the whole rejection.
struct ArgumentError {
  std::string text;
};

// What the argument readers read from: the call and the host's own handle.
struct CallArgs {
  const AppHandlePtr& app;
  const std::string& command;
  const std::optional<json>& args;

  [[noreturn]] void fail(const char* key, const std::string& reason) const {
    throw ArgumentError{"invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason};
  }

  const json* find(const char* key) const {
    if (!args) {
      fail(key, "command " + command + " expected a value for key " + key +
                    " but the IPC call used a bytes payload");
    }
    if (!args->is_object()) return nullptr;
    auto it = args->find(key);
    return it == args->end() ? nullptr : &*it;
  }

  const json& required(const char* key) const {
    const json* v = find(key);
    if (!v) fail(key, "command " + command + " missing required key " + key);
    return *v;
  }

  [[noreturn]] void wrong_type(const char* key, const json& v, const char* wanted) const {
    fail(key, "invalid type: " + describe_json_value(v) + ", expected " + wanted);
  }
};

// An argument's key, as a template argument of its reader.
template <std::size_t N>
struct Key {
  char text[N];
  constexpr Key(const char (&key)[N]) { std::copy_n(key, N, text); }
};

// The argument readers. A page-sent appHandle is never looked at.
AppHandlePtr extract_app_handle_arg(const CallArgs& a) { return a.app; }

LvxInstallation read_installation_arg(const CallArgs& a) {
  const char* key = "installation";
  auto record = read_installation(a.required(key));
  if (!record) a.fail(key, record.error());
  return std::move(*record);
}

template <Key K>
std::string extract_string_arg(const CallArgs& a) {
  const json& v = a.required(K.text);
  if (!v.is_string()) a.wrong_type(K.text, v, "a string");
  return v.get<std::string>();
}

template <Key K>
std::optional<std::string> extract_optional_string_arg(const CallArgs& a) {
  const json* v = a.find(K.text);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) a.wrong_type(K.text, *v, "a string");
  return v->get<std::string>();
}

template <Key K>
bool extract_bool_arg(const CallArgs& a) {
  const json& v = a.required(K.text);
  if (!v.is_boolean()) a.wrong_type(K.text, v, "a boolean");
  return v.get<bool>();
}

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

// Reads the arguments in the order of Read (a braced list is evaluated left
// to right, so the first that fails is the first declared), runs the body
// and answers. A body that fails by an internal fault is answered with a
// rejection; the host keeps serving.
template <auto Body, auto... Read>
void run_command(const AppHandlePtr& app, const InvokeCall& call) {
  const std::string& name = call.name;
  Answer answer(name, call.responder);
  try {
    [[maybe_unused]] const CallArgs args{app, name, call.args};
    deliver(answer, std::apply(Body, std::tuple{Read(args)...}));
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

// A command's name is its body's name.
#define VVT_COMMAND(body, thread, ...) \
  Command { #body, CommandThread::thread, &run_command<&body __VA_OPT__(, ) __VA_ARGS__> }

// One entry per command: its name, where it runs and its body with the
// arguments it reads, in the order they are read.
constexpr Command kCommandTable[] = {
    VVT_COMMAND(scan_lvx_installations, Background, extract_app_handle_arg),
    VVT_COMMAND(collect_data_and_launch_app, Background, extract_app_handle_arg, read_installation_arg,
                extract_string_arg<"targetPath">),
    VVT_COMMAND(preference_reset_test, Background, read_installation_arg),
    VVT_COMMAND(revert_preference_reset, Background),
    VVT_COMMAND(run_commandline_render, Background, extract_app_handle_arg, read_installation_arg,
                extract_string_arg<"filePath">, extract_bool_arg<"forceStandardOutput">),
    VVT_COMMAND(stop_render, Background),
    VVT_COMMAND(open_render_output_folder, Background),
    VVT_COMMAND(open_desktop_and_highlight_folder, Background, extract_string_arg<"folderName">,
                extract_optional_string_arg<"desktopPath">),
    VVT_COMMAND(delete_license_file, Background, read_installation_arg),
    VVT_COMMAND(launch_license_selection, Background, read_installation_arg),
    VVT_COMMAND(launch_commandline_renderer, Background, read_installation_arg),
    VVT_COMMAND(get_os_username, Main),
    VVT_COMMAND(get_user_profile_path, Main),
    VVT_COMMAND(get_home_dir_path, Main),
    VVT_COMMAND(generate_system_info_windows, Main),
    VVT_COMMAND(generate_system_info_mac, Main),
    VVT_COMMAND(browse_for_file, Main, extract_app_handle_arg),
};

#undef VVT_COMMAND

}  // namespace

const std::span<const Command> kCommands{kCommandTable};

const std::vector<std::string_view> kCommandNames = [] {
  std::vector<std::string_view> names;
  for (const Command& command : kCommands) names.push_back(command.name);
  return names;
}();

bool dispatch_command(const AppHandlePtr& app, InvokeCall call) {
  const auto command = std::find_if(kCommands.begin(), kCommands.end(),
                                    [&](const Command& c) { return c.name == call.name; });
  if (command == kCommands.end()) return false;

  if (command->thread == CommandThread::Main) {
    command->run(app, call);
    return true;
  }
  // The call's command_task: it holds the whole call until it has answered.
  Runtime::shared().spawn([app, call = std::move(call), run = command->run] { run(app, call); });
  return true;
}

}  // namespace vvt
