// Cost of putting the client's headers on the signed ones
// (mergeClientHeaders) for the usual 5 to 15 client headers and for 40,
// beside the pairwise merge the handler used for up to 16 headers before it
// kept a single way (copied here as the reference). Each run starts from a
// copy of the signed headers; that copy alone is measured too and taken off
// in the ratios printed at the end (medians over the repetitions: the
// machine is shared, and a mean takes in every stall).
//
//   zrs_bench_headers [--benchmark_repetitions=5 ...]
#include "common/headers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cpu_reporter.h"
#include "proxy/proxy.h"

namespace {

using proxy::HeaderMap;

// What signing sets with every header switched on.
HeaderMap signedHeaders() {
  HeaderMap out;
  for (const char* name : {"X-Vorna-Token", "X-Zel-Resource-Qon", "X-Zel-Instance", "X-Vorna-Auth", "Content-Type",
                           "X-Vorna-Date", "X-Vorna-Msg", "X-Zel-Request-Id"})
    out.set(name, std::string(40, 'v'));
  return out;
}

// A remote-write client's headers first, then made-up ones; one repeated and
// one that replaces a signed header, as clients send.
HeaderMap clientHeaders(int count) {
  static const char* const kUsual[] = {"Host",
                                       "User-Agent",
                                       "Content-Length",
                                       "Content-Type",
                                       "Content-Encoding",
                                       "X-Prometheus-Remote-Write-Version",
                                       "Accept-Encoding",
                                       "X-Scope-Orgid",
                                       "Authorization",
                                       "Connection"};
  HeaderMap client;
  for (int i = 0; i < count; ++i) {
    const int usual = static_cast<int>(std::size(kUsual));
    client.add(i < usual ? kUsual[i] : "X-Extra-" + std::to_string(i), "value-" + std::to_string(i));
  }
  if (count >= 5) client.add("User-Agent", "again");
  return client;
}

// The former pairwise merge, verbatim but for its name.
bool skipped(const std::string& name, bool gateOn) {
  if (name == "Host" || name == "X-Forwarded-For" || name == "Content-Length") return true;
  if (gateOn && name == "Authorization") return true;
  return proxy::isHopByHopHeader(name) || name == "Expect";
}

void pairwiseMerge(HeaderMap& out, const HeaderMap& client, bool gateOn) {
  const auto& inbound = client.entries();
  for (size_t i = 0; i < inbound.size(); ++i) {
    const std::string& name = inbound[i].first;
    if (skipped(name, gateOn)) continue;
    bool seen = false;
    for (size_t k = 0; k < i && !seen; ++k) seen = inbound[k].first == name;
    if (seen) continue;
    size_t last = i;
    for (size_t j = i + 1; j < inbound.size(); ++j)
      if (inbound[j].first == name) last = j;
    if (out.has(name)) {
      out.set(name, inbound[last].second);
    } else {
      out.add(name, inbound[last].second);
    }
  }
}

void BM_CopyOnly(benchmark::State& state) {
  const HeaderMap signedOnes = signedHeaders();
  for (auto _ : state) {
    HeaderMap out = signedOnes;
    benchmark::DoNotOptimize(out);
  }
}

void BM_Merge(benchmark::State& state) {
  const HeaderMap signedOnes = signedHeaders();
  const HeaderMap client = clientHeaders(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HeaderMap out = signedOnes;
    HeaderMap taken = client;  // merging takes the client's headers
    proxy::mergeClientHeaders(out, std::move(taken), false);
    benchmark::DoNotOptimize(out);
  }
}

void BM_PairwiseMerge(benchmark::State& state) {
  const HeaderMap signedOnes = signedHeaders();
  const HeaderMap client = clientHeaders(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    HeaderMap out = signedOnes;
    HeaderMap taken = client;  // as above, so both pay the same copy
    pairwiseMerge(out, taken, false);
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_CopyOnly);
BENCHMARK(BM_Merge)->Arg(5)->Arg(10)->Arg(15)->Arg(40);
BENCHMARK(BM_PairwiseMerge)->Arg(5)->Arg(10)->Arg(15)->Arg(40);

}  // namespace

int main(int argc, char** argv) {
  zrsbench::CpuTimeReporter reporter("median");
  if (!zrsbench::runBenchmarks(argc, argv, reporter)) return 1;
  const double copy = reporter.ns("BM_CopyOnly");
  std::printf("\nMerge alone (copy of the signed headers taken off), CPU time, same run:\n");
  for (const char* n : {"5", "10", "15", "40"}) {
    const double kept = reporter.ns(std::string("BM_Merge/") + n) - copy;
    const double pairwise = reporter.ns(std::string("BM_PairwiseMerge/") + n) - copy;
    if (kept <= 0 || pairwise <= 0) continue;
    std::printf("  %2s client headers: kept %6.0f ns  pairwise %6.0f ns  kept / pairwise %.2fx\n", n, kept, pairwise,
                kept / pairwise);
  }
  return 0;
}
