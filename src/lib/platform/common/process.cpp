// The parts of child-process handling that are the same on every platform.
#include <cstring>

#include "platform/platform.hpp"

namespace vvt::platform {

namespace {

// The quoting that the Microsoft C runtime's argument parser undoes.
void append_windows_arg(std::string& line, const std::string& arg) {
  // An empty argument is quoted so that it survives as an argument, and one holding a space or tab
  // is quoted so that it is not split; other characters never cause quoting.
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
  if (quote) line += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are only counted here, because the parser treats them as literal unless a double
    // quote follows them.
    if (c == '\\') {
      ++backslashes;
    } else {
      // The n backslashes already appended become 2n+1 before the quote, so the parser yields n
      // backslashes and a literal quote: a\"b is written as a\\\"b.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line += c;
  }
  if (quote) {
    // Trailing backslashes are doubled so the closing quote is not escaped: `my dir\` becomes "my
    // dir\\". Unquoted arguments keep a trailing backslash single, since no quote follows it.
    line.append(backslashes, '\\');
    line += '"';
  }
}

}  // namespace

// The program's own text is not escaped, only wrapped in quotes; each argument follows one space.
std::string windows_command_line(const Command& command) {
  // The program is always quoted so a blank in its path cannot split it.
  std::string line = "\"" + command.program + "\"";
  for (const std::string& arg : command.args) {
    line += ' ';
    append_windows_arg(line, arg);
  }
  return line;
}

std::string ExitStatus::debug_text() const {
  if (signaled) return "ExitStatus(signal: " + std::to_string(signal) + ")";
  return "ExitStatus(exit code: " + std::to_string(code) + ")";
}

// A size of 0 is raised to 1 so that every read has room, since a zero-size read could not be told
// from the end of the stream.
LineReader::LineReader(std::unique_ptr<ReadPipe> pipe, std::size_t buffer_size)
    : pipe_(std::move(pipe)), buffer_(buffer_size == 0 ? 1 : buffer_size) {}

// An error passes through and the end of the stream gives an empty optional, so an empty line
// still arrives as a present, empty string.
OsResult<std::optional<std::string>> LineReader::next_line() {
  std::string line;
  auto got = append_next_line(line);
  if (!got) return unexpected(got.error());
  if (!*got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

OsResult<bool> LineReader::append_next_line(std::string& out) {
  // Lines are appended after whatever `out` already held, so the stripped '\r' and the rollback on
  // error only touch bytes past `start`.
  const std::size_t start = out.size();
  auto drop_cr = [&] {
    if (out.size() > start && out.back() == '\r') out.pop_back();
  };
  bool got_any = false;
  for (;;) {
    // The bytes from begin_ to end_ are what earlier reads left unconsumed, and they are used
    // before any new read.
    if (begin_ < end_) {
      got_any = true;
      const char* from = buffer_.data() + begin_;
      const void* nl = std::memchr(from, '\n', end_ - begin_);
      if (nl != nullptr) {
        const std::size_t n = static_cast<const char*>(nl) - from;
        out.append(from, n);
        // For "ab\r\ncd" with begin_ 0 and end_ 6, the break is at 3, "ab\r" is appended, begin_
        // becomes 4 and drop_cr leaves "ab".
        begin_ += n + 1;
        drop_cr();
        return true;
      }
      // Without a break, the rest of the buffer joins the line and the buffer is emptied, so a
      // line longer than the buffer grows over several reads. A "\r" ending one read is still
      // stripped when the "\n" begins the next, because drop_cr looks at `out`, not at the buffer.
      out.append(from, end_ - begin_);
      begin_ = end_ = 0;
    }
    // A missing pipe behaves like a stream that has ended, and once eof_ is set no further read is
    // made.
    if (eof_ || !pipe_) break;
    auto n = pipe_->read(buffer_.data(), buffer_.size());
    if (!n) {
      out.resize(start);
      return unexpected(n.error());
    }
    if (*n == 0) {
      eof_ = true;
      break;
    }
    begin_ = 0;
    end_ = *n;
  }
  // The last line may lack its line break.
  if (!got_any) return false;
  // A final line without a break still counts; got_any is false only when nothing at all arrived
  // since the call began.
  drop_cr();
  return true;
}

bool LineReader::line_buffered() const {
  // Only the unread part of the buffer is searched, the same test append_next_line makes before it
  // reads.
  return begin_ < end_ && std::memchr(buffer_.data() + begin_, '\n', end_ - begin_) != nullptr;
}

OsResult<Output> run_and_capture_output(Command command) {
  // The caller's modes are overridden on this copy: input is closed and both outputs are piped so
  // collect_output can gather them.
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = Stdio::Piped;
  command.stderr_mode = Stdio::Piped;
  auto child = spawn_child_process(command);
  if (!child) return unexpected(child.error());
  return child->collect_output();
}

OsResult<ExitStatus> run_and_wait_status(const Command& command) {
  // The caller's stdio modes are kept as they are, so inherited output goes straight to this
  // process's console.
  auto child = spawn_child_process(command);
  if (!child) return unexpected(child.error());
  return child->wait();
}

}  // namespace vvt::platform
