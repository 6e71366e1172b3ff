// The road of log lines to standard output: whoever logs hands the line over and goes on, and a
// writer thread of its own waits for the terminal. A terminal that stops reading (Ctrl-S, a
// suspended terminal, a pipe nobody drains) then costs dropped lines, never a stalled thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nolv {

// Lines waiting for the terminal. A server can make the client log thousands of lines a second,
// at about 100 bytes each; 1 MiB holds seconds of that, far more than a terminal that reads at
// all falls behind, and is nothing to keep for one that does not.
inline constexpr std::size_t kLogQueueBytes = 1024 * 1024;

// How long an ending process waits for its last lines to reach a terminal that may not read.
inline constexpr std::chrono::milliseconds kLogFlushWait{2000};

// Bounded, thread-safe. The lines taken come out in the order they went in; a line that finds
// the queue full is dropped and counted, and the count comes out where the lines went missing.
class LogQueue {
 public:
  struct Entry {
    std::uint64_t dropped_before = 0;  // lines lost just ahead of this one
    std::string line;                  // empty: only the count, the queue ran dry after it
  };

  explicit LogQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Never blocks. False when the line was dropped. A line larger than the whole queue still
  // goes in when nothing else waits, so that a long line alone is not lost.
  bool push(std::string line);
  // Blocks until there is something to take; none once closed and empty.
  std::optional<Entry> pop();
  // Marks the entry last taken as written: `wait_drained` waits for that.
  void written();
  // True once everything pushed has been written; false when `timeout` passed first.
  bool wait_drained(std::chrono::milliseconds timeout);
  void close();

 private:
  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

// A queue and the thread that writes it out through `sink`, which may block as long as the
// terminal does. `notice` words a count of dropped lines as a line of its own.
class LogWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Notice = std::function<std::string(std::uint64_t dropped)>;

  LogWriter(std::size_t max_bytes, Sink sink, Notice notice);
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  // Writes what is left, then ends the thread.
  ~LogWriter();

  // Never blocks.
  void write(std::string_view line) { (void)queue_.push(std::string(line)); }
  bool flush(std::chrono::milliseconds timeout) { return queue_.wait_drained(timeout); }

 private:
  void run();
  LogQueue queue_;
  Sink sink_;
  Notice notice_;
  std::thread thread_;
};

// Writes all of `line` to standard output, waiting for the terminal; a write error (the reader
// has gone) drops the rest.
void write_stdout_fully(std::string_view line);

}  // namespace nolv
