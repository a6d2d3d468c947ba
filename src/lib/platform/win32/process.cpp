// Child processes and threads on Windows.
#include "platform/win32/wide.hpp"

#include <process.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/common/nul.hpp"
#include "platform/platform.hpp"

namespace vvt::platform {

using win32::Handle;
using win32::to_wide;

namespace {

// Our end of a child's pipe, opened for overlapped reads: a read waits for
// its data or for a stop, so another thread can end it, and the handle is
// closed only when no read is using it.
class HandlePipe : public ReadPipe {
 public:
  struct Stop : PipeStop {
    std::mutex mutex;
    Handle pipe;
    Handle io_done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Handle stop_event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    bool stopped = false;
    bool reading = false;

    void stop() override {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      stopped = true;
      if (reading) {
        SetEvent(stop_event.get());
      } else {
        pipe.reset();
      }
    }
  };

  explicit HandlePipe(Handle h) : s_(std::make_shared<Stop>()) { s_->pipe = std::move(h); }
  ~HandlePipe() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->stopped = true;
    s_->pipe.reset();
  }

  OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    HANDLE h;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      if (s_->stopped || !s_->pipe.valid()) return std::size_t{0};
      if (!s_->io_done.valid() || !s_->stop_event.valid()) return unexpected(last_os_error());
      s_->reading = true;
      h = s_->pipe.get();
    }
    auto result = overlapped_read(h, buffer, size);
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->reading = false;
    if (s_->stopped) {
      s_->pipe.reset();
      if (!result) return std::size_t{0};
    }
    return result;
  }

  std::shared_ptr<PipeStop> stopper() const { return s_; }

 private:
  OsResult<std::size_t> overlapped_read(HANDLE h, char* buffer, std::size_t size) {
    OVERLAPPED ov{};
    ov.hEvent = s_->io_done.get();
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(h, buffer, want, nullptr, &ov)) {
      const DWORD e = GetLastError();
      // The writer has gone: the end of the stream.
      if (e == ERROR_BROKEN_PIPE) return std::size_t{0};
      if (e != ERROR_IO_PENDING) return unexpected(os_error_from_code(static_cast<int>(e)));
    }
    HANDLE waits[] = {s_->io_done.get(), s_->stop_event.get()};
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIoEx(h, &ov);
    // Waits for the read (or its cancelling) to finish: the buffer is in use until then.
    DWORD got = 0;
    if (GetOverlappedResult(h, &ov, &got, TRUE)) return static_cast<std::size_t>(got);
    const DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_OPERATION_ABORTED) return std::size_t{0};
    return unexpected(os_error_from_code(static_cast<int>(e)));
  }

  std::shared_ptr<Stop> s_;
};

// An anonymous pipe cannot be read with a wait that another thread can end,
// so a child's output is a named pipe of our own, one instance, with only
// our end overlapped: the child sees an ordinary pipe.
OsResult<std::pair<Handle, Handle>> child_output_pipe() {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\vvt-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(serial.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
#ifdef PIPE_REJECT_REMOTE_CLIENTS
  mode |= PIPE_REJECT_REMOTE_CLIENTS;
#endif
  // First instance only: a pipe of that name made by another program fails here.
  Handle read_end(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   mode, 1, 0, 65536, 0, nullptr));
  if (!read_end.valid()) return unexpected(last_os_error());
  Handle write_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) return unexpected(last_os_error());
  return std::pair<Handle, Handle>(std::move(read_end), std::move(write_end));
}

// Inheritable handles exist only while this is held, so a child started
// from another thread at the same moment cannot pick up our pipe ends.
std::mutex& spawn_mutex() {
  static std::mutex m;
  return m;
}

OsResult<Handle> inheritable_copy(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    // A standard handle that cannot be copied (none attached): the child gets none.
    return Handle();
  }
  return Handle(copy);
}

OsResult<Handle> open_null(bool for_reading) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", for_reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(last_os_error());
  return Handle(h);
}

// The child's end of one standard stream; our end of a pipe goes to `ours`.
OsResult<Handle> child_stream(Stdio mode, DWORD std_id, bool is_input, Handle* ours) {
  switch (mode) {
    case Stdio::Inherit:
      return inheritable_copy(GetStdHandle(std_id));
    case Stdio::Null:
      return open_null(is_input);
    case Stdio::Piped: {
      if (is_input || ours == nullptr) return open_null(true);  // no input pipe is offered: empty input
      auto ends = child_output_pipe();
      if (!ends) return unexpected(ends.error());
      *ours = std::move(ends->first);
      return inheritable_copy(ends->second.get());
    }
  }
  return Handle();
}

// A bare name is looked for in the system folder, the Windows folder and on
// PATH, never in the current folder (or the tool's own), where CreateProcessW
// would look first: a program of that name left there must not run instead.
bool is_bare_name(std::string_view program) { return program.find_first_of("\\/:") == std::string_view::npos; }

std::wstring system_folder(UINT(WINAPI* get)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = get(buffer, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

std::vector<std::wstring> program_folders() {
  std::vector<std::wstring> folders{system_folder(GetSystemDirectoryW), system_folder(GetWindowsDirectoryW)};
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  path.resize(size > 0 ? GetEnvironmentVariableW(L"PATH", path.data(), size) : 0);
  for (std::size_t begin = 0; begin <= path.size();) {
    std::size_t end = path.find(L';', begin);
    if (end == std::wstring::npos) end = path.size();
    std::wstring folder = path.substr(begin, end - begin);
    folder.erase(std::remove(folder.begin(), folder.end(), L'"'), folder.end());
    folders.push_back(std::move(folder));
    begin = end + 1;
  }
  return folders;
}

OsResult<std::wstring> find_program(std::string_view name) {
  std::wstring file = to_wide(name);
  if (file.find(L'.') == std::wstring::npos) file += L".exe";
  for (std::wstring folder : program_folders()) {
    if (folder.empty()) continue;
    if (folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    const std::wstring candidate = folder + file;
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
  }
  return unexpected(os_error_from_code(ERROR_FILE_NOT_FOUND));
}

ExitStatus status_of(DWORD code) {
  ExitStatus s;
  s.code = static_cast<std::int32_t>(code);
  return s;
}

}  // namespace

struct Child::Impl {
  Handle process;
  DWORD pid = 0;
  std::optional<ExitStatus> status;
  std::unique_ptr<ReadPipe> out;
  std::unique_ptr<ReadPipe> err;
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Child::~Child() { release(); }

std::uint32_t Child::id() const { return impl_ ? impl_->pid : 0; }

OsResult<std::optional<ExitStatus>> Child::try_wait() {
  if (impl_->status) return impl_->status;
  const DWORD r = WaitForSingleObject(impl_->process.get(), 0);
  if (r == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (r != WAIT_OBJECT_0) return unexpected(last_os_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return unexpected(last_os_error());
  impl_->status = status_of(code);
  return impl_->status;
}

OsStatus Child::kill() {
  if (impl_->status) return {};
  if (TerminateProcess(impl_->process.get(), 1)) return {};
  const OsError e = last_os_error();
  // Refused because it has ended already: nothing left to do.
  if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  return unexpected(e);
}

OsResult<ExitStatus> Child::wait() {
  if (impl_->status) return *impl_->status;
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) return unexpected(last_os_error());
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code)) return unexpected(last_os_error());
  impl_->status = status_of(code);
  return *impl_->status;
}

std::unique_ptr<ReadPipe> Child::take_stdout() { return impl_ ? std::move(impl_->out) : nullptr; }
std::unique_ptr<ReadPipe> Child::take_stderr() { return impl_ ? std::move(impl_->err) : nullptr; }

namespace {

OsStatus read_to_end(ReadPipe& pipe, std::string& sink) {
  char buffer[65536];
  for (;;) {
    auto n = pipe.read(buffer, sizeof buffer);
    if (!n) return unexpected(n.error());
    if (*n == 0) return {};
    sink.append(buffer, *n);
  }
}

}  // namespace

OsResult<Output> Child::collect_output() {
  Output output;
  std::unique_ptr<ReadPipe> out = std::move(impl_->out);
  std::unique_ptr<ReadPipe> err = std::move(impl_->err);
  // Anonymous pipes cannot be waited on together: standard error gets a thread.
  OsStatus err_result;
  std::thread err_reader;
  if (err) err_reader = std::thread([&] { err_result = read_to_end(*err, output.stderr_bytes); });
  OsStatus out_result;
  if (out) out_result = read_to_end(*out, output.stdout_bytes);
  if (err_reader.joinable()) err_reader.join();
  if (!out_result) return unexpected(out_result.error());
  if (!err_result) return unexpected(err_result.error());
  auto status = wait();
  if (!status) return unexpected(status.error());
  output.status = *status;
  return output;
}

void Child::release() {
  if (!impl_) return;
  impl_->out.reset();
  impl_->err.reset();
  impl_->process.reset();
}

OsResult<Child> spawn_child_process(const Command& command) {
  if (detail::command_holds_nul(command)) return unexpected(detail::nul_in_command_error());
  // The lines printed so far come before anything the child writes to the
  // same console.
  flush_console();
  std::wstring application;
  if (is_bare_name(command.program)) {
    auto found = find_program(command.program);
    if (!found) return unexpected(found.error());
    application = std::move(*found);
  }
  std::wstring line = to_wide(windows_command_line(command));
  std::wstring cwd = command.working_dir ? to_wide(*command.working_dir) : std::wstring();

  Handle out_read, err_read;
  PROCESS_INFORMATION pi{};
  {
    std::lock_guard<std::mutex> lock(spawn_mutex());
    auto in = child_stream(command.stdin_mode, STD_INPUT_HANDLE, true, nullptr);
    if (!in) return unexpected(in.error());
    auto out = child_stream(command.stdout_mode, STD_OUTPUT_HANDLE, false, &out_read);
    if (!out) return unexpected(out.error());
    auto err = child_stream(command.stderr_mode, STD_ERROR_HANDLE, false, &err_read);
    if (!err) return unexpected(err.error());

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in->get();
    si.StartupInfo.hStdOutput = out->get();
    si.StartupInfo.hStdError = err->get();
    // The child inherits its three streams and nothing else: the window's
    // libraries leave handles inheritable, and a program that outlives the
    // tool would hold them open.
    std::vector<HANDLE> inherited;
    for (HANDLE h : {in->get(), out->get(), err->get()})
      if (h != nullptr && h != INVALID_HANDLE_VALUE) inherited.push_back(h);
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return unexpected(last_os_error());
    struct ListEnd {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~ListEnd() { DeleteProcThreadAttributeList(list); }
    } list_end{list};
    if (!inherited.empty() && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                         inherited.size() * sizeof(HANDLE), nullptr, nullptr))
      return unexpected(last_os_error());
    si.lpAttributeList = list;
    // A path is started as given; a bare name by the full path found above.
    if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                        !inherited.empty(), command.creation_flags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        command.working_dir ? cwd.c_str() : nullptr, &si.StartupInfo, &pi))
      return unexpected(last_os_error());
    // The child's ends close here, so our reads see the end when it exits.
  }
  CloseHandle(pi.hThread);
  auto impl = std::make_unique<Child::Impl>();
  impl->process = Handle(pi.hProcess);
  impl->pid = pi.dwProcessId;
  if (out_read.valid()) impl->out = std::make_unique<HandlePipe>(std::move(out_read));
  if (err_read.valid()) impl->err = std::make_unique<HandlePipe>(std::move(err_read));
  return Child(std::move(impl));
}

// ------------------------------------- a child's pipes and exit, with bounds

OsResult<std::shared_ptr<PipeStop>> make_pipe_stoppable(ReadPipe& pipe) {
  auto* handle_pipe = dynamic_cast<HandlePipe*>(&pipe);
  if (handle_pipe == nullptr) return unexpected(os_error_from_code(ERROR_INVALID_PARAMETER));
  return handle_pipe->stopper();
}

// By id: while the Child holds its process handle, the id cannot pass to
// another process.
OsResult<bool> wait_child_for(Child& child, std::chrono::milliseconds timeout) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, child.id()));
  if (!process.valid()) return unexpected(last_os_error());
  const auto ms = std::clamp<long long>(timeout.count(), 0, INFINITE - 1);
  const DWORD r = WaitForSingleObject(process.get(), static_cast<DWORD>(ms));
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  return unexpected(last_os_error());
}

bool child_has_ended(std::uint32_t id) {
  Handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
  return process.valid() && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

// ---------------------------------------------------------------- threads

namespace {

struct ThreadState {
  std::function<void()> body;
  std::atomic<bool> ok{false};
};

unsigned __stdcall thread_main(void* arg) {
  // The thread holds its own reference, so a dropped handle frees nothing early.
  std::unique_ptr<std::shared_ptr<ThreadState>> state(static_cast<std::shared_ptr<ThreadState>*>(arg));
  bool ok = false;
  try {
    (*state)->body();
    ok = true;
  } catch (...) {
  }
  (*state)->ok.store(ok);
  return 0;
}

}  // namespace

struct Thread::Impl {
  Handle handle;
  bool joinable = true;
  std::shared_ptr<ThreadState> state;
};

Thread::Thread(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;
Thread::~Thread() = default;  // closing the handle detaches

bool Thread::join() {
  if (!impl_ || !impl_->joinable) return false;
  WaitForSingleObject(impl_->handle.get(), INFINITE);
  impl_->joinable = false;
  impl_->handle.reset();
  return impl_->state->ok.load();
}

OsResult<Thread> spawn_thread_with_stack(std::size_t stack_size, std::function<void()> body) {
  auto impl = std::make_unique<Thread::Impl>();
  impl->state = std::make_shared<ThreadState>();
  impl->state->body = std::move(body);
  auto* arg = new std::shared_ptr<ThreadState>(impl->state);
  // The size reserves the stack rather than committing it all at once.
  const uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_main, arg,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    delete arg;
    return unexpected(last_os_error());
  }
  impl->handle = Handle(reinterpret_cast<HANDLE>(h));
  return Thread(std::move(impl));
}

}  // namespace vvt::platform
