// Turning the command-line renderer's output into texts for the user: frame
// numbers and progress lines while it runs, one message when it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vvt {

// The page recognises licence failures by this prefix and offers to apply a
// licence method.
inline constexpr std::string_view kLicenceErrorPrefix = "LICENSE_ERROR: ";

// An optional "+", then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> parse_u32(std::string_view text);

std::optional<std::uint32_t> extract_frame_number(std::string_view line);

// The short text for the page's progress line, or none for a line that
// says nothing the user needs. last_frame is read only when frame_known.
std::optional<std::string> parse_render_progress(std::string_view line, std::string_view version, bool frame_known,
                                                 std::uint32_t last_frame);

// The message for a renderer that exited with a code other than 0, from its
// standard error and its console log (which may be missing).
std::string classify_render_error(std::string_view error_output, const std::string& log_path);

// Empty when the log file is missing, else a sentence beginning with a blank
// that says where the log lies.
std::string log_folder_hint(const std::string& log_path);

// Licensing phase of a render: a line that shows the renderer got past
// licensing, and one that shows it has no usable licence. `lower` is the
// line's lower-case form.
bool is_licensing_done_line(std::string_view line, std::string_view lower);
bool is_licence_problem_line(std::string_view lower);

// The last run of non-white-space characters (Unicode White_Space), or none.
std::optional<std::string_view> last_whitespace_token(std::string_view text);

// The last component of a path read the Windows way ("\" and "/" both
// separators, drive and UNC prefixes); none for a bare root or drive, or a
// path ending in "..".
std::optional<std::string_view> windows_path_file_name(std::string_view path);

}  // namespace vvt
