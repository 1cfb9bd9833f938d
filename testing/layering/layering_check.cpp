// Reads every #include of the program's own code and fails on an arrow that runs against the
// layering: base -> logger -> models -> env/utils -> ports -> services -> dispatch -> commands
// -> main -> shell, with the named libraries beside base. Tests, fuzz targets and test support
// are exempt; nothing else may include testing/ or bench/, and only the shell may include GTK or
// WebKit.
//
// Usage: kt_layering_check <source root> [<transitional list>]
// The transitional list names arrows ("from-file -> included") that are known and being
// removed; an entry that no longer occurs fails too, so the list only shrinks.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The order of the enumerators carries no meaning for the check; which layer may include which is
// decided by the table in allowed() alone.
enum class Layer {
  Base,
  Logger,
  Library,
  Models,
  Env,
  Ports,
  Services,
  Dispatch,
  Commands,
  Main,
  Shell,
  Testing,
  Unknown
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new layer without a name.
const char* name_of(Layer l) {
  switch (l) {
    case Layer::Base: return "base";
    case Layer::Logger: return "logger";
    case Layer::Library: return "library";
    case Layer::Models: return "models";
    case Layer::Env: return "env";
    case Layer::Ports: return "ports";
    case Layer::Services: return "services";
    case Layer::Dispatch: return "dispatch";
    case Layer::Commands: return "commands";
    case Layer::Main: return "main";
    case Layer::Shell: return "shell";
    case Layer::Testing: return "testing";
    case Layer::Unknown: break;
  }
  return "unknown";
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }

// The layer of a repository-relative path.
Layer layer_of_path(const std::string& rel) {
  // The first match wins, so these two must come before the general libs/ prefix, or base and
  // logger would count as ordinary libraries.
  if (starts_with(rel, "libs/base/")) return Layer::Base;
  if (starts_with(rel, "libs/logger-qm/")) return Layer::Logger;
  if (starts_with(rel, "libs/")) return Layer::Library;
  if (starts_with(rel, "app/models/")) return Layer::Models;
  if (starts_with(rel, "app/env/") || starts_with(rel, "app/utils/")) return Layer::Env;
  if (starts_with(rel, "app/ports/")) return Layer::Ports;
  if (starts_with(rel, "app/services/")) return Layer::Services;
  if (starts_with(rel, "app/dispatch/")) return Layer::Dispatch;
  if (starts_with(rel, "app/commands/")) return Layer::Commands;
  // Must stand before the app/main/ prefix, which matches this path too.
  if (rel == "app/main/main.cpp") return Layer::Shell;  // the program's entry point sits with the shell
  if (starts_with(rel, "app/main/")) return Layer::Main;
  if (starts_with(rel, "app/shell/")) return Layer::Shell;
  if (starts_with(rel, "testing/") || starts_with(rel, "bench/")) return Layer::Testing;
  return Layer::Unknown;
}

// Each row lists the layers a file may include directly, its own among them. Nothing is derived
// from other rows: the shell may include main, and main may include services, yet the shell may
// not include services. main() looks rows up with at(), which throws on a missing key, so a new
// layer needs a row of its own.
const std::map<Layer, std::set<Layer>>& allowed() {
  using L = Layer;
  static const std::map<L, std::set<L>> rules = {
      {L::Base, {L::Base}},
      {L::Logger, {L::Base, L::Logger}},
      {L::Library, {L::Base, L::Logger, L::Library}},
      {L::Models, {L::Base, L::Logger, L::Models}},
      {L::Env, {L::Base, L::Logger, L::Library, L::Models, L::Env}},
      {L::Ports, {L::Base, L::Logger, L::Models, L::Ports}},
      {L::Services, {L::Base, L::Logger, L::Library, L::Models, L::Env, L::Ports, L::Services}},
      {L::Dispatch, {L::Base, L::Logger, L::Models, L::Ports, L::Dispatch}},
      {L::Commands,
       {L::Base, L::Logger, L::Library, L::Models, L::Env, L::Ports, L::Services, L::Dispatch, L::Commands}},
      {L::Main,
       {L::Base, L::Logger, L::Library, L::Models, L::Env, L::Ports, L::Services, L::Dispatch, L::Commands, L::Main}},
      {L::Shell, {L::Base, L::Logger, L::Ports, L::Dispatch, L::Main, L::Shell}},
  };
  return rules;
}

// Goes by the file name without its extension: app/x/foo_test.cpp has the stem foo_test and counts
// as a test, whatever directory it lies in.
bool is_test_file(const std::string& rel) {
  const std::string stem = fs::path(rel).stem().string();
  return stem.ends_with("_test") || stem.ends_with("_bench") || stem.ends_with("_fuzz") || stem.ends_with("_test_support");
}

// `#include "x"` or `#include <x>`, with any spaces around the '#'.
bool parse_include(const std::string& line, std::string& spelled, bool& angled) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return false;
  i = line.find_first_not_of(" \t", i + 1);
  // compare stops at the end of a short line, so a bare "#" or "#if" is simply unequal.
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
  // No space is needed before the delimiter. Requiring a quote or '<' next turns away an include
  // of a macro and words such as include_next.
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) return false;
  angled = line[i] == '<';
  const auto end = line.find(angled ? '>' : '"', i + 1);
  if (end == std::string::npos) return false;
  // For `#include <gtk/gtk.h>` the '<' is at 9 and the '>' at 19, so 9 characters from position 10
  // are taken: gtk/gtk.h.
  spelled = line.substr(i + 1, end - i - 1);
  return true;
}

// generic_string gives forward slashes, which the prefixes in layer_of_path rely on. fs::relative
// also resolves ".." parts, so an include such as "../x.hpp" gets its real path.
std::string rel_of(const fs::path& root, const fs::path& p) { return fs::relative(p, root).generic_string(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kt_layering_check <source root> [<transitional list>]\n";
    return 2;
  }
  // Throws if the directory does not exist.
  const fs::path root = fs::canonical(argv[1]);

  // Libraries are included by bare file name ("logger_qm.hpp", "kt/result.hpp" under libs/base).
  std::map<std::string, std::string> bare;  // include spelling -> repository-relative path
  for (const auto& e : fs::recursive_directory_iterator(root / "libs")) {
    if (!e.is_regular_file()) continue;
    const std::string rel = rel_of(root, e.path());
    // The search starts just after "libs/". In libs/base/kt/result.hpp it finds the slash at 9,
    // which leaves the spelling kt/result.hpp. A file directly under libs has no second slash and
    // is passed over.
    const auto lib_dir = rel.find('/', 5);  // "libs/<name>/..."
    if (lib_dir == std::string::npos) continue;
    bare.emplace(rel.substr(lib_dir + 1), rel);
  }

  std::set<std::string> transitional;
  if (argc > 2) {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);) {
      // Other lines are taken as they are, so an entry with a trailing space would match no arrow.
      if (line.empty() || line[0] == '#') continue;
      transitional.insert(line);
    }
  }

  std::vector<std::string> faults;
  std::set<std::string> seen_transitional;
  std::size_t files = 0;
  for (const auto& dir : {"app", "libs"}) {
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      if (!e.is_regular_file()) continue;
      const auto ext = e.path().extension();
      if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
      const std::string rel = rel_of(root, e.path());
      // Skipped before the count, so the total printed at the end leaves tests out.
      if (is_test_file(rel)) continue;
      if (starts_with(rel, "app/shell/tools/")) continue;  // a build-time program of its own
      const Layer from = layer_of_path(rel);
      ++files;
      std::ifstream in(e.path());
      int line_no = 0;
      for (std::string line; std::getline(in, line);) {
        ++line_no;
        std::string spelled;
        bool angled = false;
        if (!parse_include(line, spelled, angled)) continue;
        std::string fault;
        if (angled) {
          // Other includes in angle brackets are not checked.
          if (from != Layer::Shell && (starts_with(spelled, "gtk/") || starts_with(spelled, "webkit") ||
                                       starts_with(spelled, "gdk/") || starts_with(spelled, "jsc/")))
            fault = "GTK or WebKit outside the shell";
        } else {
          std::string target;
          // The first place that has the file decides: the source root, then the library
          // spellings, then the directory of the including file.
          if (fs::exists(root / spelled))
            target = spelled;
          else if (auto it = bare.find(spelled); it != bare.end())
            target = it->second;
          else if (fs::exists(e.path().parent_path() / spelled))
            target = rel_of(root, e.path().parent_path() / spelled);
          else if (spelled.find('/') == std::string::npos && spelled.ends_with(".hpp"))
            target = "";  // generated or third-party header
          // An include that was not found gets the layer Unknown and raises no fault.
          const Layer to = target.empty() ? Layer::Unknown : layer_of_path(target);
          if (to == Layer::Testing)
            fault = "includes test code";
          else if (to != Layer::Unknown && !allowed().at(from).contains(to))
            fault = std::string(name_of(from)) + " may not include " + name_of(to);
        }
        if (fault.empty()) continue;
        // Uses the spelling in the source, not the path it resolved to; entries of the
        // transitional list must be written the same way.
        const std::string arrow = rel + " -> " + spelled;
        if (transitional.contains(arrow)) {
          seen_transitional.insert(arrow);
          continue;
        }
        faults.push_back(rel + ":" + std::to_string(line_no) + ": " + fault + ": " + spelled);
      }
    }
  }
  // An entry is also stale when its include is still there but no longer breaks a rule, since only
  // faults reach the lookup above.
  for (const auto& t : transitional)
    if (!seen_transitional.contains(t)) faults.push_back("no longer occurs, remove from the transitional list: " + t);

  std::sort(faults.begin(), faults.end());
  for (const auto& f : faults) std::cout << f << "\n";
  std::cout << files << " files read, " << faults.size() << " faults, " << seen_transitional.size()
            << " transitional arrows\n";
  // Status 1 means faults were found, which keeps it apart from the 2 for wrong usage.
  return faults.empty() ? 0 : 1;
}
