/*
 * Checks LogQueue and LogWriter. LogQueue is a queue capped by the bytes of its lines. A push that
 * would go over the cap fails, and the loss rides on the next entry popped as dropped_before. pop
 * hands out entries, written() reports one done, wait_drained tells whether nothing is owed, and
 * close ends pops once the queue is empty. LogWriter drives a queue into a sink, and
 * StoppedTerminal stands in for a sink that blocks until released.
 */
#include "util/log_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nolv {
namespace {

TEST(LogQueue, AFullQueueDropsAndCountsWhereTheLinesWentMissing) {
  // The cap is 10 bytes of line text. "aaaa" and "bbbb" use 8, so "cccc" would need 12 and fails.
  LogQueue queue(10);
  EXPECT_TRUE(queue.push("aaaa"));
  EXPECT_TRUE(queue.push("bbbb"));
  EXPECT_FALSE(queue.push("cccc"));  // 12 bytes would not fit
  EXPECT_TRUE(queue.push("dd"));     // 10 do
  auto a = queue.pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->line, "aaaa");
  EXPECT_EQ(a->dropped_before, 0u);
  queue.written();
  // The queue now holds "bbbb" and "dd", 6 bytes, so the 7 of "eeeeeee" do not fit.
  EXPECT_FALSE(queue.push("eeeeeee"));  // 6 + 7 > 10
  EXPECT_TRUE(queue.push("ff"));
  // "dd" carries the 1 for "cccc", and "ff" carries a fresh 1 for "eeeeeee", so a count is reset
  // once it is handed out.
  const std::pair<std::string, std::uint64_t> want[] = {{"bbbb", 0}, {"dd", 1}, {"ff", 1}};
  for (const auto& [line, dropped_before] : want) {
    auto entry = queue.pop();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->line, line);
    EXPECT_EQ(entry->dropped_before, dropped_before) << line;
  }
}

TEST(LogQueue, TheCountIsToldOnceTheQueueRunsDryAndALongLineAloneStillGoes) {
  LogQueue queue(4);
  EXPECT_TRUE(queue.push("a"));
  EXPECT_FALSE(queue.push("bbbbbbbb"));
  auto a = queue.pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->line, "a");
  queue.written();
  // A loss with no later line to carry it keeps the queue from counting as drained. The next pop
  // yields an entry with an empty line that holds only the count.
  EXPECT_FALSE(queue.wait_drained(std::chrono::milliseconds(0)));  // the count is still owed
  auto count = queue.pop();
  ASSERT_TRUE(count);
  EXPECT_EQ(count->line, "");
  EXPECT_EQ(count->dropped_before, 1u);
  queue.written();
  EXPECT_TRUE(queue.wait_drained(std::chrono::milliseconds(0)));
  // An empty queue takes a line longer than its whole cap.
  EXPECT_TRUE(queue.push("a line longer than the queue"));
  queue.close();
  auto longer = queue.pop();
  ASSERT_TRUE(longer);  // closing still hands out what waits
  EXPECT_EQ(longer->line, "a line longer than the queue");
  EXPECT_FALSE(queue.pop());
}

// A terminal that reads nothing until it is let go.
class StoppedTerminal {
 public:
  // wait releases the mutex while blocked, so resume can take it, and the line is stored only once
  // open_ is true.
  void write(std::string_view line) {
    std::unique_lock lock(mutex_);
    reading_.wait(lock, [&] { return open_; });
    lines_.emplace_back(line);
  }
  void resume() {
    {
      std::lock_guard lock(mutex_);
      // open_ is set under the lock, so a writer cannot check the predicate and then miss the
      // notify.
      open_ = true;
    }
    reading_.notify_all();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reading_;
  bool open_ = false;
  std::vector<std::string> lines_;
};

TEST(LogWriter, ATerminalThatStopsReadingNeverHoldsTheLoggerAndTheLossIsToldInOrder) {
  StoppedTerminal terminal;
  constexpr int kLines = 20000;
  {
    // The 1000-byte cap means most of the 20000 lines are dropped while the terminal blocks, and
    // the last argument turns each loss count into its line.
    LogWriter writer(
        1000, [&](std::string_view line) { terminal.write(line); },
        [](std::uint64_t dropped) { return "dropped " + std::to_string(dropped); });
    // Were a single write to wait for the terminal, this would never return.
    for (int i = 0; i < kLines; ++i) writer.write("line " + std::to_string(i));
    // The terminal still blocks, so a zero timeout cannot see everything written.
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(0)));
    terminal.resume();
    EXPECT_TRUE(writer.flush(std::chrono::seconds(60)));
    writer.write("after");
  }
  const std::vector<std::string> lines = terminal.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "after");
  // Written lines keep their order, each count stands where its lines went missing (never two
  // in a row), and every line is either written or counted.
  std::uint64_t written = 0;
  std::uint64_t counted = 0;
  int last = -1;
  // The bound i + 1 stops before the final "after" line, which was checked on its own.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("dropped ")) {
      EXPECT_FALSE(i > 0 && lines[i - 1].starts_with("dropped ")) << i;
      // substr(8) skips "dropped " to reach the number.
      counted += std::stoull(lines[i].substr(8));
      continue;
    }
    ASSERT_TRUE(lines[i].starts_with("line ")) << lines[i];
    const int n = std::stoi(lines[i].substr(5));
    EXPECT_GT(n, last);
    last = n;
    ++written;
  }
  EXPECT_GT(counted, 0u);
  EXPECT_EQ(written + counted, static_cast<std::uint64_t>(kLines));
}

}  // namespace
}  // namespace nolv
