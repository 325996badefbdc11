// Reading, composing and writing a large imported profile: about 10 MB with 5,000 proxies (every tenth
// anchored and merged into the next nine), 100 groups and 50,000 rules. The baseline is a bare libyaml
// event parse of the same bytes in the same run; the composer (parse, checks, overlay, write, and the
// read back of the composed text) should stay within 3 times it, and its peak heap within 4 times the
// input.
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/mihomo/compose/profile_overlay_compose.h"
#include "internal/base/files.h"
#include "testing/benchkit/heap_meter.h"

namespace {

using namespace nimbrel;

// The text is built by a lambda that initializes a function-local static, so it is generated on
// the first call and then shared by the benchmarks that call this. They fetch it before their
// timing loops, which keeps the generation cost out of the measured time. The content depends only
// on loop counters, so two runs of the program parse identical bytes.
const std::string& LargeProfile() {
  static const std::string text = [] {
    std::string s;
    // 11 << 20 is 11,534,336 bytes, reserved up front so that the many small appends do not keep
    // reallocating and copying a growing string.
    s.reserve(11 << 20);
    s += "# generated profile\nmixed-port: 7890\nproxies:\n";
    for (int i = 0; i < 5000; i++) {
      s += fmt::format("  # node {}\n", i);
      if (i % 10 == 0) {
        // Doubled braces are fmt escapes for literal YAML flow braces. The products with unsigned
        // constants wrap modulo 2^32, which is well defined, and because the multipliers are odd,
        // different values of i give different hex words.
        s += fmt::format(
            "  - &node{} {{name: \"node-{:05d}\", type: vmess, server: server-{}.example.net, port: 443, uuid: "
            "\"{:08x}-1234-4abc-8def-0123456789ab\", alterId: 0, cipher: auto, udp: true, tls: true, "
            "skip-cert-verify: false, servername: cdn-{}.example.org, network: ws, client-fingerprint: chrome, "
            "alpn: [h2, http/1.1], ws-opts: {{path: \"/ws/{:08x}/stream?ed=2048\", headers: {{Host: "
            "cdn-{}.example.org, User-Agent: \"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
            "(KHTML, like Gecko) Version/17.0 Safari/605.1.15\"}}}}, smux: {{enabled: true, protocol: h2mux, "
            "max-connections: 4, min-streams: 4, padding: true}}}}\n",
            i, i, i, i * 2654435761u, i, i * 40503u, i);
      } else {
        // i - i % 10 names the anchor that opens the current block of ten: node 27 merges *node20
        // and gets port 10027. An anchor must stand earlier in the text than its alias, which
        // holds because the anchored node is written first. Keys written beside the merge, such as
        // uuid and ws-opts, take precedence over the merged ones.
        s += fmt::format("  - name: node-{:05d}\n    <<: *node{}\n    server: server-{}.example.net\n    port: {}\n"
                         "    uuid: \"{:08x}-5678-4abc-8def-0123456789ab\"\n    servername: cdn-{}.example.org\n"
                         "    ws-opts:\n      path: \"/ws/{:08x}/stream?ed=2048\"\n      headers:\n"
                         "        Host: cdn-{}.example.org\n        User-Agent: \"Mozilla/5.0 (Macintosh; Intel Mac "
                         "OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15\"\n"
                         "    reality-opts: {{public-key: \"{:08x}{:08x}{:08x}{:08x}\", short-id: \"{:08x}\"}}\n",
                         i, i - i % 10, i, 10000 + i, i * 2654435761u, i, i * 40503u, i, i * 7u, i * 13u,
                         i * 17u, i * 19u, i * 23u);
        s += fmt::format("    description: \"Relay {} in region {} with a long operator note that users paste from "
                         "their provider's portal, kept as written\"\n    http-opts:\n      method: GET\n"
                         "      path: [/, /video, /api/v{}]\n      headers:\n",
                         i, i % 37, i % 5);
        // Twelve headers per node, each a one-item sequence, add many small nodes and scalars to
        // the tree rather than just bytes.
        for (int h = 0; h < 12; h++) {
          s += fmt::format("        X-Header-{}: [\"value-{}-{:08x}-abcdefghijklmnopqrstuvwxyz\"]\n", h, h, i * 31u + h);
        }
      }
    }
    s += "proxy-groups:\n";
    for (int g = 0; g < 100; g++) {
      s += fmt::format("  - name: group-{}\n    type: select\n    proxies: [", g);
      // Each group takes the next 50 nodes: group 0 lists node-00000 to node-00049 and group 99
      // ends at 99 * 50 + 49 = 4999, so each node is in exactly one group. The five-digit padding
      // has to match the one used for the proxy names, or the references would not resolve.
      for (int k = 0; k < 50; k++) s += fmt::format("{}node-{:05d}", k ? ", " : "", (g * 50 + k) % 5000);
      s += "]\n";
    }
    s += "rule-providers:\n";
    for (int r = 0; r < 20; r++) {
      s += fmt::format("  set-{}: {{type: http, behavior: domain, url: \"https://rules.example.com/{}.yaml\", "
                       "path: ./rules/set-{}.yaml, interval: 86400}}\n",
                       r, r, r);
    }
    s += "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n  nameserver: [https://1.1.1.1/dns-query, 8.8.8.8]\n";
    s += "rules:\n";
    for (int r = 0; r < 50000; r++) {
      if (r % 100 == 0) {
        // Every hundredth rule refers to a rule set, cycling through the 20 providers: r = 2100
        // gives 21 % 20, so set-1. As r is a multiple of 100 here, r % 100 is 0 and these rules
        // all point to group-0.
        s += fmt::format("  - RULE-SET,set-{},group-{}\n", r / 100 % 20, r % 100);
      } else {
        s += fmt::format("  - DOMAIN-SUFFIX,d{}.example-domain.com,group-{}\n", r, r % 100);
      }
    }
    // The closing MATCH gives the overlay's append-before-match rule a place to go.
    s += "  - MATCH,group-0\n";
    return s;
  }();
  return text;
}

mihomo::ProfileOverlayDocument Overlay() {
  // This overlay touches several sections in one composition: rules at both ends, a new proxy, a
  // group patch and both dns operations. The patch of group-1 appends "extra", which the same
  // overlay adds, so the two have to be kept in step.
  auto d = mihomo::ParseProfileOverlay(R"(schema-version: 1
enabled: true
rules: {prepend: ["DOMAIN,intranet.example,DIRECT"], append-before-match: ["GEOIP,CN,DIRECT"]}
proxies: {add: [{name: extra, type: direct}]}
proxy-groups: {patch: [{name: group-1, append-proxies: [extra]}]}
dns: {merge: {nameserver-policy: {"+.corp": [10.0.0.1]}}, append: {fallback: [9.9.9.9]}}
)");
  if (!d.ok()) std::abort();
  return *d;
}

// Runs libyaml's event parser to the end of the stream without building a tree. The parser reads
// straight from the caller's buffer, so text has to stay alive until the parser is deleted.
void BareParse(const std::string& text) {
  yaml_parser_t p;
  if (!yaml_parser_initialize(&p)) std::abort();
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  size_t events = 0;
  yaml_event_t e;
  while (yaml_parser_parse(&p, &e)) {
    // The event type is read before yaml_event_delete, which clears the event. The delete itself
    // is needed for each event, since scalars and tags are heap allocations owned by it.
    bool end = e.type == YAML_STREAM_END_EVENT;
    if (e.type == YAML_SCALAR_EVENT) benchmark::DoNotOptimize(e.data.scalar.value);
    events++;
    yaml_event_delete(&e);
    if (end) break;
  }
  yaml_parser_delete(&p);
  benchmark::DoNotOptimize(events);
}

// A steady clock cannot jump when the system time is adjusted, so the difference is never
// negative.
double Seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProfileBareLibyamlParse(benchmark::State& state) {
  const std::string& text = LargeProfile();
  for (auto _ : state) BareParse(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / (1 << 20);
}
BENCHMARK(BM_ProfileBareLibyamlParse)->Unit(benchmark::kMillisecond);

void BM_ProfileComposeOverlay(benchmark::State& state) {
  const std::string& text = LargeProfile();
  mihomo::ProfileOverlayDocument overlay = Overlay();
  // Baseline of the same run: the best of three bare parses.
  double bare = 1e9;
  // Interference from the rest of the system can only make a parse slower, so the minimum is the
  // steadiest estimate. The starting value of 1e9 seconds is simply larger than any real run.
  for (int i = 0; i < 3; i++) bare = std::min(bare, Seconds([&] { BareParse(text); }));

  // Created after the input text, the overlay and the bare parses, so their allocations come
  // before the metering starts.
  benchkit::HeapPeak heap;
  size_t out_size = 0;
  std::vector<double> runs;
  for (auto _ : state) {
    runs.push_back(Seconds([&] {
      // The result is local to the timed lambda, so releasing the composed text counts towards the
      // time and no result survives into the next iteration. Only its size is carried out.
      auto r = mihomo::ComposeProfileOverlay(text, overlay);
      if (!r.ok()) {
        std::fprintf(stderr, "%s\n", r.error().Message().c_str());
        std::abort();
      }
      out_size = r->ProfileYAML.size();
    }));
  }
  double peak = static_cast<double>(heap.Bytes());
  // The first composition touches its memory for the first time, as the first one in a process does;
  // the later ones reuse what the allocator kept of it. Both are shown; the first is the figure held
  // to the aim.
  double first = runs.front();
  std::vector<double> later(runs.begin() + 1, runs.end());
  std::sort(later.begin(), later.end());
  // With five iterations, later holds four sorted times and index 2 picks the upper of the two
  // middle ones: 10, 11, 12 and 13 ms give 12 ms. With a single iteration it falls back to the
  // first time.
  double again = later.empty() ? first : later[later.size() / 2];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["output_MB"] = static_cast<double>(out_size) / (1 << 20);
  state.counters["x_bare_parse"] = first / bare;
  state.counters["x_bare_parse_again"] = again / bare;
  state.counters["peak_heap_MB"] = peak / (1 << 20);
  state.counters["heap_x_input"] = peak / static_cast<double>(text.size());
  std::printf("Profile composition of %.1f MB: %.1f ms, bare parse %.1f ms, ratio x%.2f (aim <= 3; composed again: "
              "%.1f ms, x%.2f); peak heap %.1f MB, x%.2f the input (aim <= 4)\n",
              static_cast<double>(text.size()) / (1 << 20), first * 1e3, bare * 1e3, first / bare, again * 1e3,
              again / bare, peak / (1 << 20), peak / static_cast<double>(text.size()));
}
// A fixed iteration count keeps the library from calling the function repeatedly to find one,
// which would repeat the baseline and the printed summary and would leave the "first" run no
// longer the first.
BENCHMARK(BM_ProfileComposeOverlay)->Iterations(5)->Unit(benchmark::kMillisecond);

// The reader alone (tree with comments, tags and checks), for comparison with the bare parse.
void BM_ProfileReadTree(benchmark::State& state) {
  // Unlike the composition benchmark, this one reports the mean of its iterations against the
  // baseline, not the first run.
  const std::string& text = LargeProfile();
  double bare = 1e9;
  for (int i = 0; i < 3; i++) bare = std::min(bare, Seconds([&] { BareParse(text); }));
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    total += Seconds([&] {
      auto r = mihomo::parseImportedProfile(text);
      if (!r.ok()) std::abort();
    });
    runs++;
  }
  state.counters["x_bare_parse"] = (total / static_cast<double>(runs)) / bare;
}
BENCHMARK(BM_ProfileReadTree)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {
// The reader's tree alone, without the profile checks.
void BM_ProfileDecodeTree(benchmark::State& state) {
  // Nothing is compared with the bare parse here. The distance between this time and that of
  // BM_ProfileReadTree shows what the profile checks cost on top of the tree.
  const std::string& text = LargeProfile();
  for (auto _ : state) {
    auto r = nimbrel::yaml::decodeYAMLDocuments(text, 1);
    if (!r.ok()) std::abort();
  }
}
BENCHMARK(BM_ProfileDecodeTree)->Unit(benchmark::kMillisecond);
}  // namespace

namespace {
// Profiles users actually import (about 10 KB each), from the stand-in core's test data: small inputs,
// where fixed costs of the composition weigh most. Each is composed with an overlay that adds a node and
// a first rule, many times over, against as many bare parses of it in the same run.
std::filesystem::path SourceDir() {
  // The environment variable wins, for a binary that was moved out of its build tree. Otherwise
  // the path is derived from /proc/self/exe, which exists on Linux: the five ".." steps climb from
  // compose through mihomo, internal and the preset to build, and then to the source root. Moving
  // the program to another depth means changing that count.
  if (const char* s = std::getenv("NIMBREL_SOURCE_DIR")) return s;
  // build/<preset>/internal/mihomo/compose/<program>
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "../../../../..";
}

void BM_RealProfileCompose(benchmark::State& state) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened gives an empty range instead
  // of an exception, and the empty list is then reported as a skipped benchmark.
  for (const auto& e : std::filesystem::directory_iterator(SourceDir() / "testing/stubcore/testdata/profiles", ec)) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  // Directory order is unspecified, so sorting is what makes each benchmark argument select the
  // same file from run to run.
  std::sort(files.begin(), files.end());
  if (files.empty()) {
    state.SkipWithError("no profiles under testing/stubcore/testdata/profiles");
    return;
  }
  // The modulo lets the registered arguments work with fewer files: with a single profile,
  // argument 1 selects index 0 again. The check for an empty list has to come first, as the modulo
  // would otherwise divide by zero.
  const std::filesystem::path file = files[static_cast<size_t>(state.range(0)) % files.size()];
  std::string text = nimbrel::base::ReadFile(file.string(), 1 << 20).value_or("");
  auto overlay = nimbrel::mihomo::ParseProfileOverlay(R"(schema-version: 1
enabled: true
rules: {prepend: ["DOMAIN,intranet.example,DIRECT"]}
proxies: {add: [{name: extra, type: direct}]}
)");
  if (!overlay.ok()) std::abort();
  // One composition of a small file is too short to time well, so both the baseline and the
  // measured loop time 200 rounds. The ratio needs no correction, while the printed times are
  // divided by kRounds: 0.4 s for a batch is 2000 us per composition.
  constexpr int kRounds = 200;
  double bare = 1e9;
  for (int i = 0; i < 3; i++) {
    bare = std::min(bare, Seconds([&] {
      for (int r = 0; r < kRounds; r++) BareParse(text);
    }));
  }
  nimbrel::benchkit::HeapPeak heap;
  double total = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    total += Seconds([&] {
      for (int r = 0; r < kRounds; r++) {
        auto c = nimbrel::mihomo::ComposeProfileOverlay(text, *overlay);
        if (!c.ok()) {
          std::fprintf(stderr, "%s: %s\n", file.c_str(), c.error().Message().c_str());
          std::abort();
        }
      }
    });
    runs++;
  }
  double compose = total / static_cast<double>(runs);
  // The peak is set against one input, not 200, because each result is destroyed at the end of its
  // round and the results do not pile up.
  double peak = static_cast<double>(heap.Bytes());
  state.SetLabel(file.filename().string());
  state.counters["x_bare_parse"] = compose / bare;
  state.counters["heap_x_input"] = peak / static_cast<double>(text.size());
  std::printf("Profile composition of %s (%.1f KB): %.1f us, bare parse %.1f us, ratio x%.2f; peak heap %.1f KB, "
              "x%.2f the input\n",
              file.filename().c_str(), static_cast<double>(text.size()) / 1024, compose / kRounds * 1e6,
              bare / kRounds * 1e6, compose / bare, peak / 1024, peak / static_cast<double>(text.size()));
}
BENCHMARK(BM_RealProfileCompose)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
