// The render's reader thread against a scripted pipe: which lines pass, in
// which order, that none waits for the renderer's next output, and that the
// reader lets go once the render has dropped its end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "commands/render_internal.hpp"

namespace vvt {
namespace {

using namespace std::chrono_literals;

// Hands out the chunks it is given, one a read; with none left it waits for
// more, or ends the stream once told so; `endless` repeats a chunk forever.
class ScriptedPipe : public platform::ReadPipe {
 public:
  struct Script {
    std::mutex mutex;
    std::condition_variable more;
    std::deque<std::string> chunks;
    bool ended = false;
    std::string endless;
    int reads = 0;
  };
  explicit ScriptedPipe(std::shared_ptr<Script> s) : s_(std::move(s)) {}

  platform::OsResult<std::size_t> read(char* buffer, std::size_t size) override {
    std::unique_lock lock(s_->mutex);
    ++s_->reads;
    s_->more.wait(lock, [&] { return !s_->chunks.empty() || s_->ended || !s_->endless.empty(); });
    if (!s_->endless.empty()) {
      std::size_t n = std::min(size, s_->endless.size());
      std::memcpy(buffer, s_->endless.data(), n);
      return n;
    }
    if (s_->chunks.empty()) return std::size_t{0};
    std::string& chunk = s_->chunks.front();
    std::size_t n = std::min(size, chunk.size());
    std::memcpy(buffer, chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) s_->chunks.pop_front();
    return n;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Reader {
  std::shared_ptr<ScriptedPipe::Script> script = std::make_shared<ScriptedPipe::Script>();
  std::optional<Channel<std::string>::Receiver> lines;
  std::thread thread;

  Reader() {
    auto [tx, rx] = Channel<std::string>::make();
    lines.emplace(std::move(rx));
    thread = std::thread([pipe = std::make_unique<ScriptedPipe>(script), tx = std::move(tx)]() mutable {
      forward_pipe_lines(platform::LineReader(std::move(pipe), 64), std::move(tx));
    });
  }
  ~Reader() {
    end();
    lines.reset();
    thread.join();
  }
  void write(std::string chunk) {
    std::lock_guard lock(script->mutex);
    script->chunks.push_back(std::move(chunk));
    script->more.notify_all();
  }
  void end() {
    std::lock_guard lock(script->mutex);
    script->ended = true;
    script->more.notify_all();
  }
  // Every line handed over within the time, split from its batches.
  std::vector<std::string> take(std::size_t count) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::string batch;
      auto status = lines->try_recv(batch);
      if (status == RecvStatus::Disconnected) break;
      if (status == RecvStatus::Empty) {
        lines->wait_for(100ms);
        continue;
      }
      EXPECT_EQ(batch.back(), '\n');
      for (std::size_t at = 0; at < batch.size();) {
        auto nl = batch.find('\n', at);
        out.push_back(batch.substr(at, nl - at));
        at = nl + 1;
      }
    }
    return out;
  }
};

TEST(RenderReader, PassesTextLinesInOrderAndSkipsTheOthers) {
  Reader reader;
  // Line ends of both kinds, lines cut across reads, a line that is not
  // UTF-8, an empty line, and a last line without its line feed.
  reader.write("one\r\ntw");
  reader.write("o\nbad \xff\xfe\n\nlong " + std::string(100, 'x') + "\nlast");
  reader.end();
  EXPECT_EQ(reader.take(6), (std::vector<std::string>{"one", "two", "", "long " + std::string(100, 'x'), "last"}));
  std::string none;
  EXPECT_EQ(reader.lines->try_recv(none), RecvStatus::Disconnected);
}

TEST(RenderReader, NoLineWaitsForTheRenderersNextOutput) {
  Reader reader;
  reader.write("first\nsecond\n");
  // The renderer writes nothing more for now: both lines must still come.
  EXPECT_EQ(reader.take(2), (std::vector<std::string>{"first", "second"}));
  reader.write("half of a li");
  reader.write("ne\n");
  EXPECT_EQ(reader.take(1), (std::vector<std::string>{"half of a line"}));
}

TEST(RenderReader, LinesThatComeOneAtATimeAreQueuedInTheRoomTheyTake) {
  // Behind a slow loop they stay queued: a batch's room for each line would
  // make the memory many times the lines.
  Reader reader;
  for (int i = 0; i < 50; ++i) {
    reader.write("Progress: " + std::to_string(i) + "%\n");
    std::string batch;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reader.lines->try_recv(batch) != RecvStatus::Value && std::chrono::steady_clock::now() < deadline)
      reader.lines->wait_for(100ms);
    ASSERT_EQ(batch, "Progress: " + std::to_string(i) + "%\n");
    EXPECT_LE(batch.capacity(), 2 * batch.size() + 32);
  }
}

TEST(RenderReader, StopsReadingOnceTheRenderHasDroppedItsEnd) {
  Reader reader;
  // Whether or not the reader is already waiting for its first read.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(reader.script->mutex);
    reader.script->endless = "Progress: 50%\n";
    reader.script->more.notify_all();
  }
  EXPECT_FALSE(reader.take(1000).empty());
  reader.lines->close();
  reader.thread.join();  // would hang if the reader read on
  reader.thread = std::thread([] {});
}

}  // namespace
}  // namespace vvt
