/*
 * Turns log records into timestamped lines and sends them to standard output through a LogWriter's
 * queue. install_process_logger builds that writer and a Logger once and publishes both through
 * atomic pointers. log_enabled, log_write and flush_log read those pointers from any thread.
 * Before installation, records are discarded and flushing succeeds at once.
 */
#include "util/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/fatal.h"
#include "util/format.h"
#include "util/log_queue.h"

namespace nolv {

namespace {

// Both tables are indexed by LogLevel's numeric value, 1 to 5; slot 0 is unused because no level
// has the value 0. TRACE has no colour.
constexpr std::string_view kLevelNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::string_view kLevelColours[] = {"",         "\x1b[31m", "\x1b[33m",
                                              "\x1b[36m", "\x1b[35m", ""};

// Set once by install_process_logger; read by every logging thread.
std::atomic<const Logger*> installed{nullptr};

// Set once with the logger; never destroyed, for the same reason.
std::atomic<LogWriter*> stdout_writer{nullptr};

}  // namespace

std::string format_log_line(bool colour, const LogRecord& record,
                            std::chrono::system_clock::time_point now) {
  const auto number = static_cast<std::uint8_t>(record.level);
  const std::string_view name = kLevelNames[number];
  // The padding to five characters sits inside the colour codes, so the reset comes after it and
  // columns line up with or without colour.
  const std::string level = colour && !kLevelColours[number].empty()
                                ? fmt::format("{}{:<5}\x1b[0m", kLevelColours[number], name)
                                : fmt::format("{:<5}", name);
  // log_write passes an empty module_path, so a record from it always shows its target.
  const std::string_view target = !record.target.empty() ? record.target : record.module_path;
  // Only the message is escaped here; the level and timestamp are built by this code.
  return fmt::format("{} {} [{}] {}\n", log_timestamp(now), level, target,
                     escape_controls(record.message));
}

Logger::Logger(std::uint8_t max_level, bool colour, Writer write, LogHook hook)
    : max_level_(max_level), colour_(colour), write_(std::move(write)), hook_(std::move(hook)) {}

std::string log_timestamp(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // The time is floored to milliseconds, the day is split off, and the remainder becomes the time
  // of day. For example, 09:05:03.042 gives subseconds 42, printed as "042".
  const auto ms = floor<milliseconds>(now);
  const auto days = floor<std::chrono::days>(ms);
  const year_month_day ymd{days};
  const hh_mm_ss hms{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

void Logger::log(const LogRecord& record) const {
  const auto number = static_cast<std::uint8_t>(record.level);
  // max_level only filters the output line; the hook sees the record either way. Records from
  // log_write were already filtered by enabled in log_at.
  if (number <= max_level_) {
    write_(format_log_line(colour_, record, std::chrono::system_clock::now()));
  }
  if (hook_) hook_(record);
}

void Logger::flush() const {
  // This waits on the process-wide writer, not on this logger's own Writer, for at most
  // kLogFlushWait.
  flush_log(kLogFlushWait);
}

bool flush_log(std::chrono::milliseconds timeout) {
  LogWriter* writer = stdout_writer.load(std::memory_order_acquire);
  // With no writer installed there is nothing pending, so the wait succeeds.
  return writer == nullptr || writer->flush(timeout);
}

std::string dropped_lines_notice(std::uint64_t dropped) {
  // A count of 1 gives "1 log line was dropped: ..." and 3 gives "3 log lines were dropped: ...".
  return fmt::format("{} log {} dropped: standard output was not being read", dropped,
                     dropped == 1 ? "line was" : "lines were");
}

bool stdout_wants_colour() {
  // isatty returns 1 only for a terminal; a pipe or file gets no colour codes.
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return std::getenv("NO_COLOR") == nullptr;  // set to anything, the empty text included
}

void install_process_logger(std::uint8_t max_level, LogHook hook) {
  // Never destroyed: detached threads (reader, decode) may log while the process exits, after
  // static destructors have begun.
  static std::atomic<bool> done{false};
  // exchange sets the flag and returns its old value, so only the first call passes.
  if (done.exchange(true)) fatal("failed to install the logger");
  const bool colour = stdout_wants_colour();
  // The writer is released to a raw pointer and never deleted, so its thread is never joined and
  // keeps serving late loggers.
  auto* writer =
      std::make_unique<LogWriter>(
          kLogQueueBytes, write_stdout_fully,
          [colour](std::uint64_t dropped) {
            // The notice is formatted directly as a Warn line on the writer thread. It does not go
            // through the Logger, so max_level and the hook do not apply to it.
            return format_log_line(
                colour, LogRecord{LogLevel::Warn, "nolv", {}, dropped_lines_notice(dropped)},
                std::chrono::system_clock::now());
          })
          .release();
  // The writer is published before the logger, so any thread that sees the logger also sees the
  // writer that flush_log waits on.
  stdout_writer.store(writer, std::memory_order_release);
  auto* logger = std::make_unique<Logger>(
                     max_level, colour, [writer](std::string_view line) { writer->write(line); },
                     std::move(hook))
                     .release();
  installed.store(logger, std::memory_order_release);
}

bool log_enabled(LogLevel level) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level);
}

void log_write(LogLevel level, std::string_view target, std::string_view message) {
  const Logger* logger = installed.load(std::memory_order_acquire);
  // An empty module_path makes format_log_line show `target`.
  if (logger != nullptr) logger->log(LogRecord{level, target, {}, message});
}

}  // namespace nolv
