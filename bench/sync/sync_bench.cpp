// The sync engine's database-heavy paths against bare SQLCipher writes of the same rows on a
// keyed file: a forced pull that applies 5,000 hosts (request, strict parse, snapshots, row
// upserts, stale check) and a push of 1,000 edited hosts (sealing check, ten batches, results).
// The stand-in serves the endpoint on loopback, so the pull and push figures include HTTPS.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>

#include "app/env/api_origin.hpp"
#include "app/models/wire_conversion.hpp"
#include "app/services/account/auth_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/services/vault/vault_service.hpp"
#include "bench/support/ratio_reporter.hpp"
#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"

namespace {

constexpr int kPullHosts = 5000;
constexpr int kPushHosts = 1000;

std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 5 + 3);
  return k;
}

kt::wire::WireHost host(int i, const std::string& label) {
  kt::wire::WireHost h;
  h.id = "host-" + std::to_string(i);
  h.label = label + std::to_string(i);
  h.address = "10.0." + std::to_string(i % 250) + ".1";
  h.port = 22;
  h.tags = {"prod", "web"};
  h.notes = "n";
  h.startup_command = "uptime";
  h.ssh_config.username = "root";
  h.updated_at = 2;
  return h;
}

struct Fixture {
  std::filesystem::path dir;
  kt::standin::Backend backend;
  kt::standin::AuthRoutes routes{backend};
  kt::standin::SyncRoutes cloud{backend, routes};
  std::shared_ptr<kt::DatabaseService> db;
  std::shared_ptr<kt::AuthService> auth;
  std::shared_ptr<kt::SyncService> sync;
  sqlite3* bare = nullptr;

  Fixture() {
    backend.export_env();
    dir = std::filesystem::temp_directory_path() / ("kt-sync-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = *kt::DatabaseService::create((dir / "data.db").string());
    (void)db->migrate_to_encrypted(bench_key());
    routes.add_account({"u-1", "bench@example.org", "Bench", std::nullopt, 1, "free"});
    auth = kt::AuthService::create(dir / "session.json");
    (void)auth->set_session(routes.create_session("bench@example.org"));
    auth->set_tolven_id("u-1");
    sync = std::make_shared<kt::SyncService>(db, std::make_shared<kt::VaultService>(db), auth,
                                             kt::canonical_origin(kt::ApiEnv::Prod));
    for (int i = 0; i < kPullHosts; ++i) cloud.put_record("u-1", "hosts", kt::wire::to_json(host(i, "Cloud ")));

    // The baseline's own keyed file with the same table.
    auto other = *kt::DatabaseService::create((dir / "bare.db").string());
    (void)other->migrate_to_encrypted(bench_key());
    other.reset();
    sqlite3_open_v2((dir / "bare.db").c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);
    auto key = "PRAGMA key = \"x'" + kt::hex_encode(bench_key()) + "'\"";
    sqlite3_exec(bare, key.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(bare, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  ~Fixture() {
    sqlite3_close(bare);
    sync.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The same host rows written straight to the engine, one statement each (as the engine's own
// writes are), or all in one transaction (the floor).
void bare_writes(int n, bool one_transaction) {
  auto& f = fixture();
  if (one_transaction) sqlite3_exec(f.bare, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(f.bare,
                     "INSERT INTO hosts(id,label,address,port,ssh_username,tags,notes,created_at,updated_at,"
                     "startup_command,os,sync_status) VALUES(?1,?2,?3,22,'root','[\"prod\",\"web\"]','n',2,2,'uptime',"
                     "'linux',0) ON CONFLICT(id) DO UPDATE SET label=excluded.label, address=excluded.address",
                     -1, &s, nullptr);
  for (int i = 0; i < n; ++i) {
    const auto h = host(i, "Bare ");
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, h.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, h.label.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, h.address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  if (one_transaction) sqlite3_exec(f.bare, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_BareWrites5000(benchmark::State& st) {
  for (auto _ : st) bare_writes(kPullHosts, false);
}
BENCHMARK(BM_BareWrites5000)->Unit(benchmark::kMillisecond);

void BM_BareWrites5000OneTransaction(benchmark::State& st) {
  for (auto _ : st) bare_writes(kPullHosts, true);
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
  for (auto _ : st) bare_writes(kPushHosts, false);
}
BENCHMARK(BM_BareWrites1000)->Unit(benchmark::kMillisecond);

void BM_Push1000(benchmark::State& st) {
  auto& f = fixture();
  std::vector<kt::wire::SyncAction> actions;
  for (int i = 0; i < kPushHosts; ++i) actions.push_back(kt::wire::SyncAction::upsert(host(i, "Edited ")));
  for (auto _ : st) {
    auto r = f.sync->push(actions);
    if (!r) st.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_Push1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kt::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("pull applying 5000 hosts vs bare row writes, aim <= 3", "BM_PullApply5000",
                       "BM_BareWrites5000");
  reporter.print_ratio("  against the one-transaction floor", "BM_PullApply5000", "BM_BareWrites5000OneTransaction");
  reporter.print_ratio("push of 1000 edited hosts vs bare row writes, aim <= 3", "BM_Push1000", "BM_BareWrites1000");
  benchmark::Shutdown();
  return 0;
}
