// What a failed fetch's error output costs before its reason is stored: the redaction of every
// URL's credentials and the bound on the stored text, on 1 MB of text a hostile remote could
// print. Each input is one that a reading that is not linear pays for with every byte after it.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "bench_support.h"
#include "common/sync/failure.h"

namespace orvo::bench {
namespace {

std::string hostile(std::string_view unit) {
  std::string text = "user@host: Permission denied (publickey).\n";
  while (text.size() < (std::size_t{1} << 20)) text += unit;
  return text + "\nfatal: Could not read from remote repository.\n";
}

void reason_of(benchmark::State& state, std::string_view unit) {
  const std::string text = hostile(unit);
  for (auto _ : state) {
    std::string reason = sync::bounded_reason(sync::redact_url_credentials(text));
    benchmark::DoNotOptimize(reason);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Passwords with a '/' and no '@' after them: each URL once read to the end of the text.
void redaction_passwords(benchmark::State& state) { reason_of(state, "a://b:c/"); }
// Schemes and authorities without an end, and '@'s that end nothing.
void redaction_schemes(benchmark::State& state) { reason_of(state, "a.b+c-d://e:f@"); }

BENCHMARK(redaction_passwords)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMillisecond);
BENCHMARK(redaction_schemes)->UseRealTime()->MinTime(0.3)->Unit(benchmark::kMillisecond);

const bool registered = [] {
  add_comparison({.title = "stored reason of 1 MB of hostile remote text (\"a://b:c/\")",
                  .measured = "redaction_passwords",
                  .goal = 10});
  add_comparison(
      {.title = "  the same, \"a.b+c-d://e:f@\"", .measured = "redaction_schemes", .goal = 10});
  return true;
}();

}  // namespace
}  // namespace orvo::bench
