/*
 * LogWriter owns a LogQueue and a thread that runs run(). Logging threads push lines, and the
 * thread pops each entry, sends it to the sink and then calls written(). A single mutex and
 * condition variable guard the entries, the byte total, the pending drop count and the writing
 * flag. Both pop and wait_drained sleep on that one condition variable.
 */
#include "util/log_queue.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/fatal.h"

namespace nolv {

bool LogQueue::push(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // An empty queue always accepts, so an oversized line can go through on its own. With a 1 MiB
    // limit and 900 KiB queued, a 200 KiB line is dropped and counted.
    if (!entries_.empty() && bytes_ + line.size() > max_bytes_) {
      ++dropped_;
      return false;
    }
    bytes_ += line.size();
    // The drops counted since the last accepted line travel with this line and the counter starts
    // again at zero.
    entries_.push_back(Entry{std::exchange(dropped_, 0), std::move(line)});
  }
  changed_.notify_all();
  return true;
}

std::optional<LogQueue::Entry> LogQueue::pop() {
  std::unique_lock lock(mutex_);
  // pop also wakes for a pending drop count alone, so losses that follow the last queued line are
  // still reported.
  changed_.wait(lock, [&] { return !entries_.empty() || dropped_ > 0 || closed_; });
  if (!entries_.empty()) {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    bytes_ -= entry.line.size();
    // The entry has left the queue but is not written yet; the flag keeps wait_drained from
    // reporting success too early.
    writing_ = true;
    return entry;
  }
  // Everything before was written: the terminal reads again, so the loss can be told.
  if (dropped_ > 0) {
    writing_ = true;
    return Entry{std::exchange(dropped_, 0), {}};
  }
  return std::nullopt;
}

void LogQueue::written() {
  {
    std::lock_guard lock(mutex_);
    writing_ = false;
  }
  changed_.notify_all();
}

bool LogQueue::wait_drained(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return entries_.empty() && dropped_ == 0 && !writing_; });
}

void LogQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

LogWriter::LogWriter(std::size_t max_bytes, Sink sink, Notice notice)
    : queue_(max_bytes), sink_(std::move(sink)), notice_(std::move(notice)) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  // Closing lets pop hand out the remaining entries before it returns none, so the thread writes
  // what is left and then ends.
  queue_.close();
  thread_.join();
}

void LogWriter::run() {
  set_thread_name("log");
  while (std::optional<LogQueue::Entry> entry = queue_.pop()) {
    // The notice goes out before its line, at the point where lines went missing.
    if (entry->dropped_before > 0) sink_(notice_(entry->dropped_before));
    if (!entry->line.empty()) sink_(entry->line);
    // written() comes only after both sink calls have returned.
    queue_.written();
  }
}

void write_stdout_fully(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
    if (n > 0) {
      // A partial write keeps the unwritten tail and loops.
      line.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // If standard output is non-blocking, the loop waits with no timeout until it becomes
      // writable again.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      (void)::poll(&out, 1, -1);
    } else {
      return;  // no standard output, or its reader has gone: the line is lost
    }
  }
}

}  // namespace nolv
