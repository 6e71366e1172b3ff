// What parsing a packet with one long list costs in memory beyond the values it builds: the
// peak resident size above the start while the packet is parsed and its values are dropped, and
// what the thread keeps afterwards. Lists of half a million one-digit numbers, written on one line
// as a server writes them and, for comparison, in block form (one value a line), where the YAML
// parser holds next to nothing. Figures in MiB as counters.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include "net/serde.h"

namespace nolv {
namespace {

constexpr int kValues = 500'000;

std::string one_line_list() {
  std::string text = "[draw, 1, [";
  for (int i = 0; i < kValues; ++i) text += i == 0 ? "0" : ",0";
  return text + "]]";
}

std::string block_form_list() {
  std::string text = "- draw\n- 1\n-\n";
  for (int i = 0; i < kValues; ++i) text += "  - 0\n";
  return text;
}

std::int64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  }
  return -1;
}

void reset_peak() {
  std::FILE* refs = std::fopen("/proc/self/clear_refs", "w");
  if (refs == nullptr) return;
  std::fputs("5", refs);
  std::fclose(refs);
}

// The peak is the largest of the runs, the first one included, where the parser grows; what is
// kept is counted from before the first run.
void measure(benchmark::State& state, const std::string& text) {
  double peak_mib = 0;
  double values_mib = 0;
  malloc_trim(0);
  const auto heap_before = static_cast<double>(mallinfo2().uordblks);
  for (auto _ : state) {
    malloc_trim(0);
    reset_peak();
    const std::int64_t start = status_kib("VmRSS:");
    {
      Result<ParsedItems> items = parse_packet_items(text);
      if (!items) {
        state.SkipWithError(items.message().c_str());
        return;
      }
      values_mib = static_cast<double>(items->memory) / (1 << 20);
    }
    peak_mib = std::max(peak_mib, static_cast<double>(status_kib("VmHWM:") - start) / 1024);
  }
  state.counters["peak_above_start_MiB"] = peak_mib;
  state.counters["values_charged_MiB"] = values_mib;
  state.counters["heap_kept_MiB"] =
      (static_cast<double>(mallinfo2().uordblks) - heap_before) / (1 << 20);
}

void BM_OneLineList(benchmark::State& state) {
  static const std::string text = one_line_list();
  measure(state, text);
}
BENCHMARK(BM_OneLineList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlockFormList(benchmark::State& state) {
  static const std::string text = block_form_list();
  measure(state, text);
}
BENCHMARK(BM_BlockFormList)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace nolv

BENCHMARK_MAIN();
