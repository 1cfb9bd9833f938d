// The sync engine's database-heavy paths against bare SQLCipher writes of the same rows on a
// keyed file: a forced pull that applies 5,000 hosts (request, strict parse, snapshots, row
// upserts, stale check) and a push of 1,000 edited hosts (sealing check, ten batches, results);
// then how the pull grows at 1,000, 10,000 and 50,000 hosts beside the bare writes of as many
// host rows, and of as many host and snapshot rows; then "Sync now" draining 500 queued group,
// identity and snippet edits beside the push of 500 hosts.
// The stand-in serves the endpoint on loopback, so the pull and push figures include HTTPS.
// The stand-in runs in this process on threads of its own: a push spends most of its wall time
// waiting for it (a full pull reply to build before each push, the batches to store), work no
// baseline pays, so the push is also compared on the CPU time of the thread that runs it (our
// side, the HTTPS client included) against the baseline's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/env/api_origin.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "bench/support/bench_host.hpp"
#include "bench/support/ratio_reporter.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/support/queued_edits.hpp"

namespace {

constexpr int kPullHosts = 5000;
constexpr int kPushHosts = 1000;

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}

kt::wire::WireHost host(int i, const std::string& label) { return kt::bench::bench_host(i, label); }

// The stand-in, shared by every account of the run (it is one process-wide endpoint).
struct Cloud {
  kt::standin::Backend backend;
  kt::standin::AuthRoutes routes{backend};
  kt::standin::SyncRoutes cloud{backend, routes};
  Cloud() { backend.export_env(); }
};

Cloud& cloud() {
  static Cloud c;
  return c;
}

// One signed-in device (its keyed database and sync engine) whose account holds `hosts` cloud
// hosts, and a bare keyed file with the same table for the baseline.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<kt::DatabaseService> db;
  std::shared_ptr<kt::AuthService> auth;
  std::shared_ptr<kt::SyncService> sync;
  sqlite3* bare = nullptr;

  explicit Fixture(int hosts) {
    auto& c = cloud();
    const std::string account = "u-" + std::to_string(hosts);
    const std::string email = "bench-" + std::to_string(hosts) + "@example.org";
    dir = std::filesystem::temp_directory_path() /
          ("kt-sync-bench-" + std::to_string(::getpid()) + "-" + std::to_string(hosts));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = *kt::DatabaseService::create((dir / "data.db").string());
    (void)db->migrate_to_encrypted(bench_key());
    c.routes.add_account({account, email, "Bench", std::nullopt, 1, "free"});
    auth = kt::AuthService::create(dir / "session.json");
    (void)auth->set_session(c.routes.create_session(email));
    auth->set_tolven_id(account);
    sync = std::make_shared<kt::SyncService>(db, std::make_shared<kt::VaultService>(db), auth,
                                             kt::canonical_origin(kt::ApiEnv::Prod));
    for (int i = 0; i < hosts; ++i) c.cloud.put_record(account, "hosts", kt::wire::to_json(host(i, "Cloud ")));

    auto other = *kt::DatabaseService::create((dir / "bare.db").string());
    (void)other->migrate_to_encrypted(bench_key());
    other.reset();
    sqlite3_open_v2((dir / "bare.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);
    auto key = "PRAGMA key = \"x'" + kt::hex_encode(bench_key()) + "'\"";
    sqlite3_exec(bare, key.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(bare, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Both sides hold the rows before anything is timed, so each timed run rewrites rows that
    // exist on both (a first run inserts, which costs this file system far more per synced
    // statement, and google-benchmark would time that run alone on one side).
    bare_writes(hosts, false, true);
    (void)sync->force_pull();
  }
  void bare_writes(int n, bool one_transaction, bool with_snapshots = false) const;
  ~Fixture() {
    sqlite3_close(bare);
    sync.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// The same host rows written straight to the engine, one statement each (as the engine's own
// writes are), or all in one transaction (the floor). With snapshots, each host's coverage
// snapshot row too (the host's record text under its settings key), one statement more a host:
// the rows a pull writes, where the host rows alone are one table of the two.
void Fixture::bare_writes(int n, bool one_transaction, bool with_snapshots) const {
  if (one_transaction) sqlite3_exec(bare, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_stmt* snap = nullptr;
  sqlite3_prepare_v2(bare,
                     "INSERT INTO hosts(id,label,address,port,ssh_username,tags,notes,created_at,updated_at,"
                     "startup_command,os,sync_status) VALUES(?1,?2,?3,22,'root','[\"prod\",\"web\"]','n',2,2,'uptime',"
                     "'linux',0) ON CONFLICT(id) DO UPDATE SET label=excluded.label, address=excluded.address",
                     -1, &s, nullptr);
  if (with_snapshots)
    sqlite3_prepare_v2(
        bare, "INSERT INTO settings(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value", -1,
        &snap, nullptr);
  for (int i = 0; i < n; ++i) {
    const auto h = host(i, "Bare ");
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, h.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, h.label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, h.address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    if (!snap) continue;
    const auto key = "coverage_raw:hosts:" + h.id;
    const auto text = kt::wire::to_json(h).dump();
    sqlite3_reset(snap);
    sqlite3_bind_text(snap, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(snap, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(snap);
  }
  sqlite3_finalize(s);
  sqlite3_finalize(snap);
  if (one_transaction) sqlite3_exec(bare, "COMMIT", nullptr, nullptr, nullptr);
}

Fixture& fixture(int hosts = kPullHosts) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[hosts];
  if (!f) f = std::make_unique<Fixture>(hosts);
  return *f;
}

// The fixture is made before each timed loop: its making (a keyed file, the account's cloud
// records) is no part of either side.
void BM_BareWrites5000(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) f.bare_writes(kPullHosts, false);
}
BENCHMARK(BM_BareWrites5000)->Unit(benchmark::kMillisecond);

void BM_BareWrites5000OneTransaction(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) f.bare_writes(kPullHosts, true);
}
BENCHMARK(BM_BareWrites5000OneTransaction)->Unit(benchmark::kMillisecond);

void BM_PullApply5000(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    auto r = f.sync->force_pull();
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_PullApply5000)->Unit(benchmark::kMillisecond);

void BM_BareWrites1000(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) f.bare_writes(kPushHosts, false);
}

// What every push does first by protocol: the generation check, a full pull request of the
// account (5,000 hosts), read but not applied.
void BM_GenerationCheck5000(benchmark::State& st) {
  auto& f = fixture();
  for (auto _ : st) {
    auto r = f.sync->refresh_generation();
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_GenerationCheck5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareWrites1000)->Unit(benchmark::kMillisecond);

double cpu_ms(clockid_t which) {
  timespec t{};
  clock_gettime(which, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Beside the times: the CPU of the stand-in's threads a push (the process's CPU less this
// thread's), the part of the wall time that is the stand-in's work rather than ours.
void BM_Push1000(benchmark::State& st) {
  auto& f = fixture();
  std::vector<kt::wire::SyncAction> actions;
  for (int i = 0; i < kPushHosts; ++i) actions.push_back(kt::wire::SyncAction::upsert(host(i, "Edited ")));
  double standin = 0;
  for (auto _ : st) {
    const double p0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID), t0 = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    auto r = f.sync->push(actions);
    standin += (cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - p0) - (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - t0);
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
  st.counters["standin_cpu_ms"] =
      standin / static_cast<double>(std::max<benchmark::IterationCount>(1, st.iterations()));
}
BENCHMARK(BM_Push1000)->Unit(benchmark::kMillisecond);

// How the pull grows: at each size a forced pull beside the bare writes of as many host rows,
// and of the host and snapshot rows, three rounds turn about (medians), and each step's growth.
// The pull's wall time includes the stand-in building its reply on its own thread; the CPU
// time of the thread that runs the pull is ours alone.
void print_pull_growth() {
  using clock = std::chrono::steady_clock;
  auto ms = [](auto&& fn) {
    auto t0 = clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  };
  auto thread_cpu_ms = [] { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf(
      "pull growth, 3 rounds turn about at each size (pull wall / our thread's CPU; bare writes of the host "
      "rows / of the host and snapshot rows):\n");
  std::optional<std::array<double, 4>> prev, first;
  for (int n : {1000, 10000, 50000}) {
    auto& f = fixture(n);
    std::vector<double> ours, cpu, bare, both;
    bool failed = false;
    for (int r = 0; r < 3; ++r) {
      bare.push_back(ms([&] { f.bare_writes(n, false); }));
      both.push_back(ms([&] { f.bare_writes(n, false, true); }));
      const double c0 = thread_cpu_ms();
      ours.push_back(ms([&] { failed = !f.sync->force_pull() || failed; }));
      cpu.push_back(thread_cpu_ms() - c0);
    }
    if (failed) std::printf("  WARNING: a pull of %d hosts failed\n", n);
    const std::array<double, 4> m{median(ours), median(cpu), median(bare), median(both)};
    std::printf("  %6d hosts: pull %7.1f / %7.1f ms  bare %7.1f / %7.1f ms  ratio %.2f / %.2f", n, m[0], m[1], m[2],
                m[3], m[0] / m[2], m[0] / m[3]);
    if (prev)
      std::printf("  growth pull x%.1f / x%.1f, bare x%.1f / x%.1f", m[0] / (*prev)[0], m[1] / (*prev)[1],
                  m[2] / (*prev)[2], m[3] / (*prev)[3]);
    std::printf("\n");
    if (n == 50000 && first)
      std::printf("  1000 -> 50000 hosts: pull x%.1f / x%.1f, bare x%.1f / x%.1f\n", m[0] / (*first)[0],
                  m[1] / (*first)[1], m[2] / (*first)[2], m[3] / (*first)[3]);
    if (!first) first = m;
    prev = m;
  }
}

// "Sync now" with a queue of 500 edits (200 groups, 150 identities, 150 snippets) beside the
// host push of 500 edited hosts (one push of five batches), both against the 5,000-host account
// (each push checks the generation first, by protocol a full pull), three rounds turn about
// (medians); then once the same edits sent one push each, as the drain sent them before.
void print_queue_drain() {
  constexpr int kQueued = 500;
  using clock = std::chrono::steady_clock;
  auto ms = [](auto&& fn) {
    auto t0 = clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
  };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto& f = fixture();
  int round = 0;
  auto queue = [&] {
    ++round;
    for (int i = 0; i < kQueued; ++i) {
      const auto id = std::to_string(i);
      const auto label = "Edit " + std::to_string(round);
      // The rows exist from the first round on: each round queues a new edit of them.
      if (i < 200) {
        const auto g = kt::testing::group_of("g-" + id, label);
        (void)f.db->create_group(g);
        (void)f.db->coverage_queue_entity(kt::wire::SyncAction::upsert(kt::group_to_wire(g)));
      } else if (i < 350) {
        kt::Identity ident;
        ident.id = "i-" + id;
        ident.label = label;
        ident.username = "deploy";
        (void)f.db->create_identity(ident);
        (void)f.db->coverage_queue_entity(kt::wire::SyncAction::upsert(kt::identity_to_wire(ident)));
      } else {
        kt::Snippet sn;
        sn.id = "s-" + id;
        sn.label = label;
        sn.command = "uptime";
        kt::testing::queue_snippet_edit(*f.db, sn);
      }
    }
  };
  auto queued = [&] { return f.db->coverage_pending_entities()->size() + f.db->coverage_pending_snippets()->size(); };
  std::vector<kt::wire::SyncAction> hosts;
  for (int i = 0; i < kQueued; ++i) hosts.push_back(kt::wire::SyncAction::upsert(host(i, "Queued ")));
  std::vector<double> drain, push;
  bool failed = false;
  for (int r = 0; r < 3; ++r) {
    queue();
    if (queued() != kQueued) failed = true;
    drain.push_back(ms([&] { failed = !f.sync->coverage_flush_entity_queues() || failed; }));
    if (queued() != 0) failed = true;
    push.push_back(ms([&] { failed = !f.sync->push(hosts) || failed; }));
  }
  if (failed) std::printf("  WARNING: a drain or a push failed, or left edits queued\n");
  const double d = median(drain), p = median(push);
  std::printf(
      "queue drain of %d queued edits (\"Sync now\") vs the host push of %d hosts, 3 rounds turn about, aim < 5000 "
      "ms: %.1f ms vs %.1f ms, ratio %.2f\n",
      kQueued, kQueued, d, p, d / p);
  // The drain before: one push, and one generation check, per edit.
  queue();
  if (queued() != kQueued) std::printf("  WARNING: %zu edits queued, not %d\n", queued(), kQueued);
  std::vector<kt::wire::SyncAction> each;
  const auto entities = *f.db->coverage_pending_entities();
  const auto snippets = *f.db->coverage_pending_snippets();
  for (const auto& [key, value] : entities)
    if (auto a = kt::wire::parse_sync_action(value)) each.push_back(std::move(*a));
  for (const auto& [id, doc] : snippets)
    if (doc)
      if (auto sn = kt::json::decode<kt::wire::WireSnippet>(*doc)) each.push_back(kt::wire::SyncAction::upsert(*sn));
  const double one_by_one = ms([&] {
    for (const auto& a : each) failed = !f.sync->push({a}) || failed;
  });
  (void)f.sync->coverage_flush_entity_queues();
  std::printf("  the same %zu edits one push each (the drain before): %.1f ms, %.1fx the batched drain\n", each.size(),
              one_by_one, one_by_one / d);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kt::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("pull applying 5000 hosts vs bare row writes, aim <= 3", "BM_PullApply5000",
                       "BM_BareWrites5000");
  reporter.print_cpu_ratio("  our side", "BM_PullApply5000", "BM_BareWrites5000");
  reporter.print_ratio("  against the one-transaction floor", "BM_PullApply5000", "BM_BareWrites5000OneTransaction");
  reporter.print_ratio("push of 1000 edited hosts vs bare row writes, wall (the stand-in's side included)",
                       "BM_Push1000", "BM_BareWrites1000");
  reporter.print_cpu_ratio("push of 1000 edited hosts vs bare row writes, our side, aim <= 3", "BM_Push1000",
                           "BM_BareWrites1000");
  reporter.print_cpu_ratio("  of which the generation check", "BM_GenerationCheck5000", "BM_BareWrites1000");
  print_pull_growth();
  print_queue_drain();
  benchmark::Shutdown();
  return 0;
}
