// The peak memory of reading one sync reply, beside the body's own size and beside a plain value
// tree of the same body (what every reading built before it passed unread members over and read
// records one at a time). Bodies: the 50,000-host account; the normal result beside empty
// objects in a member nothing reads and in one the reading reads; host records as short as they
// can be, the most records a body can hold; and group records as short, a list decoded as it is
// read. Each reading runs in a child process of its own, which makes the body, resets its peak
// and then reads: the figure is the peak's growth over the body alone. The aim is at most four times the body for any body under the 128 MiB bound.
//   sync_reply_memory_bench [body MiB of the bodies beside the account, 127 by default]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/wire/sync_pull_reader.hpp"
#include "app/models/wire/sync_response_raw.hpp"
#include "app/models/wire/wire_host.hpp"
#include "bench/support/bench_host.hpp"

namespace {

// The 50,000-host account as the service sends its pull.
std::string account_body(int hosts) {
  std::string out = R"({"status":0,"data":[{"action":"pull","hosts":[)";
  for (int i = 0; i < hosts; ++i) {
    const kt::wire::WireHost h = kt::bench::bench_host(i, "Cloud ");
    if (i) out += ',';
    out += kt::wire::to_json(h).dump();
  }
  out += R"(],"identities":[],"groups":[],"snippets":[],"settings":"{}"}]})";
  return out;
}

// The normal result and, beside it, `bytes` of empty objects: in a member nothing reads, or in
// one that the reading does read.
std::string hostile_body(std::size_t bytes, bool unread_member) {
  std::string normal = account_body(1000);
  std::string junk = "[";
  junk.reserve(bytes);
  while (junk.size() + 3 < bytes) junk += "{},";
  junk += "{}]";
  const std::string member = unread_member ? R"("server_only":)" : R"("retired_vault_ids":)";
  normal.insert(normal.find(R"("hosts")"), member + junk + ",");
  return normal;
}

// A pull of nothing but host records as short as a record can be, filling `bytes`: the most
// records a body of its size can hold.
std::string shortest_hosts_body(std::size_t bytes) {
  std::string out = R"({"status":0,"data":[{"action":"pull","hosts":[)";
  out.reserve(bytes + 128);
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"id":")" + std::to_string(i) + R"(","label":"","address":"","port":0,"updated_at":0})";
  }
  out += R"(],"identities":[],"groups":[],"snippets":[],"settings":"{}"}]})";
  return out;
}

// A pull of nothing but group records as short as one can be, filling `bytes`: the list whose
// records are decoded as they are read, with the most records a body can hold.
std::string shortest_groups_body(std::size_t bytes) {
  std::string out = R"({"status":0,"data":[{"action":"pull","hosts":[],"identities":[],"groups":[)";
  out.reserve(bytes + 128);
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"id":")" + std::to_string(i) + R"(","label":"","updated_at":0})";
  }
  out += R"(],"snippets":[],"settings":"{}"}]})";
  return out;
}

long status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  return -1;
}

// The peak's growth in MiB while `read` runs on the body `make` returns, in a child process.
double peak_growth_mib(const std::function<std::string()>& make, const std::function<bool(std::string&)>& read,
                       bool* ok) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string body = make();
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long base = status_kib("VmRSS:");
    const bool read_ok = read(body);
    const long peak = status_kib("VmHWM:");
    const double out[2] = {static_cast<double>(peak - base) / 1024.0, read_ok ? 1.0 : 0.0};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double in[2] = {-1, 0};
  (void)!::read(fds[0], in, sizeof in);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *ok = in[1] != 0;
  return in[0];
}

}  // namespace

int main(int argc, char** argv) {
  const double hostile_mib = argc > 1 ? std::atof(argv[1]) : 127;
  const auto hostile_bytes = static_cast<std::size_t>(hostile_mib * 1024 * 1024);
  struct Body {
    const char* name;
    std::function<std::string()> make;
  } bodies[] = {
      {"50,000-host account", [] { return account_body(50000); }},
      {"hostile: unread member of {}", [=] { return hostile_body(hostile_bytes, true); }},
      {"hostile: {} in a read member", [=] { return hostile_body(hostile_bytes, false); }},
      {"the shortest host records", [=] { return shortest_hosts_body(hostile_bytes); }},
      {"the shortest group records", [=] { return shortest_groups_body(hostile_bytes); }},
  };
  struct Reading {
    const char* name;
    std::function<bool(std::string&)> read;
  } readings[] = {
      {"pull reading",
       [](std::string& b) {
         // As the transport hands it over: the body moves into the reply, no copy.
         return kt::wire::read_pull_reply(std::make_shared<const std::string>(std::move(b))).has_value();
       }},
      {"full reading", [](std::string& b) { return kt::wire::parse_sync_response_with_raw_pulls(b).has_value(); }},
      {"plain tree (baseline)",
       [](std::string& b) { return !nlohmann::json::parse(b, nullptr, false).is_discarded(); }},
  };
  std::printf("%-30s %-22s %9s %10s %8s %s\n", "body", "reading", "body MiB", "peak MiB", "x body", "result");
  for (const auto& b : bodies) {
    const double body_mib = static_cast<double>(b.make().size()) / (1024.0 * 1024.0);
    double ours_peak = 0, baseline_peak = 0;
    for (const auto& r : readings) {
      bool ok = false;
      const double peak = peak_growth_mib(b.make, r.read, &ok);
      std::printf("%-30s %-22s %9.1f %10.1f %8.2f %s\n", b.name, r.name, body_mib, peak, peak / body_mib,
                  ok ? "read" : "refused");
      if (std::string(r.name) == "pull reading") ours_peak = peak;
      if (std::string(r.name).starts_with("plain")) baseline_peak = peak;
    }
    std::printf("%-30s pull reading / plain tree = %.2f (aim: peak <= 4x body: %s)\n\n", b.name,
                baseline_peak > 0 ? ours_peak / baseline_peak : 0.0, ours_peak <= 4 * body_mib ? "met" : "NOT met");
  }
}
