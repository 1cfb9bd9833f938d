// hosts_get_all through the dispatcher (row reading, credential opening, coverage projection)
// up to the reply text the page receives, against a bare SQLCipher SELECT of the same 5,000
// rows on the same keyed file; how both grow at 500, 5,000 and 50,000 hosts; and opening a
// keyed database (apply_key: reopen, key, probe, migrate).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/models/host.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/database/database.hpp"
#include "app/services/registry/registry.hpp"
#include "app/services/registry/registry_hooks.hpp"
#include "bench/support/ratio_reporter.hpp"

namespace {

constexpr int kHosts = 5000;
constexpr int kGrowthSizes[] = {500, 5000, 50000};

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}

struct Fixture {
  int hosts;
  std::filesystem::path dir;
  kt::AppState state;
  kt::HeadlessShell shell;
  kt::Dispatcher d{state, shell};

  explicit Fixture(int n) : hosts(n) {
    dir = std::filesystem::temp_directory_path() /
          ("kt-db-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    state.db = *kt::DatabaseService::create((dir / "data.db").string());
    (void)state.db->migrate_to_encrypted(bench_key());
    (void)state.db->with_conn([n](const kt::db::Conn& c) -> kt::Status {
      TRY(c.exec("BEGIN"));
      auto st = TRY(kt::db::Stmt::prepare(
          c,
          "INSERT INTO hosts(id,label,address,port,ssh_username,ssh_password,tags,notes,created_at,updated_at,"
          "startup_command,os,sync_status,extra) VALUES(?1,?2,?3,22,'root','pw','[\"prod\",\"web\"]','n',1,2,"
          "'uptime','linux',0,'{\"theme\":\"dark\"}')"));
      for (int i = 0; i < n; ++i) {
        st.reset();
        st.bind(1, "host-" + std::to_string(i)).bind(2, "Host " + std::to_string(i));
        st.bind(3, "10.0." + std::to_string(i % 250) + ".1");
        TRY(st.run());
      }
      return c.exec("COMMIT");
    });
    state.registry =
        std::make_shared<kt::RegistryService>(state.db, nullptr, state.tracker, std::make_shared<kt::RegistryHooks>());
    kt::register_registry_commands(d);
  }
  ~Fixture() {
    state.db.reset();
    std::filesystem::remove_all(dir);
  }
};

// One keyed file per size, made on first use and kept for the run.
Fixture& fixture(int n = kHosts) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[n];
  if (!f) f = std::make_unique<Fixture>(n);
  return *f;
}

// The baseline: the same rows and columns read straight from the engine into strings.
struct BareDb {
  sqlite3* h = nullptr;
  int hosts;
  explicit BareDb(Fixture& f) : hosts(f.hosts) {
    sqlite3_open_v2((f.dir / "data.db").c_str(), &h, SQLITE_OPEN_READWRITE, nullptr);
    auto key = "PRAGMA key = \"x'" + kt::hex_encode(bench_key()) + "'\"";
    sqlite3_exec(h, key.c_str(), nullptr, nullptr, nullptr);
  }
  ~BareDb() { sqlite3_close(h); }
  std::size_t select() const {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h,
                       "SELECT id, label, address, port, group_id, identity_id, ssh_username, ssh_password, "
                       "ssh_private_key, ssh_passphrase, ssh_keepalive, tags, notes, created_at, updated_at, "
                       "startup_snippet_id, vault_protected, host_type, sync_status, startup_command, extra, os FROM "
                       "hosts WHERE sync_status NOT IN (2,4)",
                       -1, &s, nullptr);
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(hosts) * 22);
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < 22; ++c) {
        auto* t = sqlite3_column_text(s, c);
        cells.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(cells);
    return cells.size();
  }
};

void BM_BareSelect(benchmark::State& st) {
  BareDb bare(fixture());
  for (auto _ : st) bare.select();
}
BENCHMARK(BM_BareSelect)->Unit(benchmark::kMillisecond);

// The whole reply path the window runs: the command on an executor worker, its reply handed
// back, and the text the bridge passes to the page.
std::string hosts_get_all_text(Fixture& f) {
  std::promise<std::string> done;
  f.d.call("hosts_get_all", kt::Json::object(),
           [&done](kt::CommandReply r) { done.set_value(kt::page_reply_text(std::move(r))); });
  return done.get_future().get();
}

void BM_HostsGetAll(benchmark::State& st) {
  auto& f = fixture();
  std::size_t bytes = 0;
  for (auto _ : st) {
    std::string text = hosts_get_all_text(f);
    if (text.size() < static_cast<std::size_t>(f.hosts) * 100) {
      st.SkipWithError(("hosts_get_all failed: " + text.substr(0, 200)).c_str());
      break;
    }
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["reply_bytes"] = static_cast<double>(bytes);
}
// The command runs on a worker: wall time is what the page waits.
BENCHMARK(BM_HostsGetAll)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Paired {
  double median = 0, lo = 0, hi = 0, ours_ms = 0, bare_ms = 0;
};

// Turn about: each round takes the best of five of the bare SELECT and then of hosts_get_all,
// so both sides see the same moment's load; median and spread of the rounds' ratios, and the
// median times of each side.
Paired paired_ratio(Fixture& f, int rounds) {
  BareDb bare(f);
  using clock = std::chrono::steady_clock;
  auto best_of = [](int n, auto&& fn) {
    double best = 1e300;
    for (int i = 0; i < n; ++i) {
      auto t0 = clock::now();
      fn();
      best = std::min(best, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    return best;
  };
  std::vector<double> ratios, ours, bares;
  for (int r = 0; r < rounds; ++r) {
    bares.push_back(best_of(5, [&] { bare.select(); }));
    ours.push_back(best_of(5, [&] { benchmark::DoNotOptimize(hosts_get_all_text(f)); }));
    ratios.push_back(ours.back() / bares.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  return {median(ratios), *lo, *hi, median(ours), median(bares)};
}

// The headline figure at 5,000 hosts.
void print_paired_ratio(int rounds) {
  auto p = paired_ratio(fixture(), rounds);
  std::printf(
      "hosts_get_all (5000 hosts) up to the page's reply text vs bare SELECT, %d rounds turn about: "
      "median %.2f (%.2f..%.2f), median %.2f ms vs %.2f ms (aim <= 2)\n",
      rounds, p.median, p.lo, p.hi, p.ours_ms, p.bare_ms);
}

// How the cost grows with the registry: each size beside the bare SELECT of the same rows, and
// each step's growth of both sides (ours should grow no faster than the bare read).
void print_growth(int rounds) {
  std::printf("hosts_get_all growth, %d rounds turn about at each size:\n", rounds);
  std::optional<Paired> prev;
  for (int n : kGrowthSizes) {
    auto p = paired_ratio(fixture(n), rounds);
    std::printf("  %6d hosts: ours %9.2f ms  bare %9.2f ms  ratio %.2f (%.2f..%.2f)", n, p.ours_ms, p.bare_ms, p.median,
                p.lo, p.hi);
    if (prev)
      std::printf("  growth ours x%.1f, bare x%.1f", p.ours_ms / prev->ours_ms, p.bare_ms / prev->bare_ms);
    std::printf("\n");
    prev = p;
  }
}

// Where the time of hosts_get_all goes: walking the rows (the column views the listing writes
// from), and writing host records as reply text; beside it, building, dumping and freeing a tree
// of them (how the reply was made before it was written as text).
void BM_RowsOnly(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    std::size_t bytes = 0;
    auto walked = f.state.db->for_each_visible_host_row([&](const kt::HostRowView& r) -> kt::Status {
      bytes += r.id.size() + r.label.size() + r.address.size() + (r.extra ? r.extra->size() : 0);
      return kt::ok();
    });
    if (!walked) st.SkipWithError(walked.error().message.c_str());
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RowsOnly)->Unit(benchmark::kMillisecond);

void BM_ReplyTextOnly(benchmark::State& st) {
  auto& f = fixture();
  auto hosts = *f.state.db->get_all_hosts();
  for (auto _ : st) {
    kt::json::JsonWriter w(hosts.size() * 700);
    w.begin_array();
    for (const auto& h : hosts) kt::write_json(w, h);
    w.end_array();
    benchmark::DoNotOptimize(w.text());
  }
}
BENCHMARK(BM_ReplyTextOnly)->Unit(benchmark::kMillisecond);

void BM_ReplyTreeOnly(benchmark::State& st) {
  auto& f = fixture();
  auto hosts = *f.state.db->get_all_hosts();
  for (auto _ : st) {
    kt::Json out = kt::Json::array();
    for (const auto& h : hosts) out.push_back(kt::to_document(h));
    std::string text = out.dump();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReplyTreeOnly)->Unit(benchmark::kMillisecond);

// Last: a thousand reopens leave the process slower at reading rows afterwards, so nothing
// measured after it would be comparable.
void BM_OpenKeyed(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    auto r = f.state.db->apply_key(bench_key());
    if (!r) st.SkipWithError(r.error().message.c_str());
  }
  std::ifstream maps("/proc/self/maps");
  st.counters["maps"] = static_cast<double>(std::count(std::istreambuf_iterator<char>(maps), {}, '\n'));
}
BENCHMARK(BM_OpenKeyed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kt::bench::RatioReporter reporter;
  // Before the reopen benchmark, which leaves row reading slower in this process.
  print_paired_ratio(9);
  print_growth(5);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("  walking the rows", "BM_RowsOnly", "BM_BareSelect");
  reporter.print_ratio("  writing those records as reply text", "BM_ReplyTextOnly", "BM_BareSelect");
  reporter.print_ratio("  (a tree of them, dumped and freed)", "BM_ReplyTreeOnly", "BM_BareSelect");
  std::printf("open keyed database: %.2f ms\n", reporter.time_of("BM_OpenKeyed"));  // in the unit set above
  benchmark::Shutdown();
  return 0;
}
