// The plain records the host answers with, and their JSON forms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "util/expected.hpp"

namespace vvt {

enum class LaunchType { LVX, CWServer, CWClient };

std::string_view launch_type_name(LaunchType t);   // "LVX", "CWServer", "CWClient"
std::string_view long_label(LaunchType t);         // "Lumivex", "Crewcast Server", "Crewcast Client"
std::string_view short_label(LaunchType t);        // "LVX", "CW Server", "CW Client"

struct LvxInstallation {
  std::string version;
  std::string executable_path;
  std::string app_data_path;
  LaunchType launch_type = LaunchType::LVX;
  bool operator==(const LvxInstallation&) const = default;
};

struct MessageResult {
  std::string message;
};

struct FolderMessageResult {
  std::string message_part1;
  std::string folder_name;
  std::string message_part2;
};

// A JSON string; the one writer of them (platform/common/json_string.cpp).
using platform::write_json_string;
// Compact JSON objects with their members in field order.
std::string write_installation_json(const LvxInstallation& installation);
std::string write_installation_list_json(const std::vector<LvxInstallation>& list);
std::string write_message_result_json(const MessageResult& result);
std::string write_folder_message_result_json(const FolderMessageResult& result);

// The object or array form; the error is the refusal text.
Expected<LvxInstallation, std::string> read_installation(const nlohmann::json& value);
Expected<LaunchType, std::string> read_launch_type(const nlohmann::json& value);

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// A text in double quotes with debug escaping.
std::string debug_quote(std::string_view text);
// LvxInstallation { version: "2025", executable_path: "...", app_data_path: "", launch_type: LVX }
std::string installation_debug_text(const LvxInstallation& installation);

}  // namespace vvt
