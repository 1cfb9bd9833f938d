/*
 * Reads and writes the main window's saved state as a JSON object under the key "main". Loading
 * gives either a complete state or nothing, so a caller never sees one that is half read.
 */
#include "app/main/window_state.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/utils/private_file.hpp"

namespace kt {

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& dir) {
  std::ifstream f(dir / kWindowStateFile);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // With exceptions off, bad JSON or an empty file gives a discarded value, which fails the
  // is_object test below.
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("main") || !j["main"].is_object()) return std::nullopt;
  const auto& m = j["main"];
  SavedWindowState st;
  // A missing field takes its default, but one of the wrong type, such as "x": "left", makes
  // value() throw and drops the whole state.
  try {
    st.x = m.value("x", 0);
    st.y = m.value("y", 0);
    st.width = m.value("width", 0);
    st.height = m.value("height", 0);
    st.maximized = m.value("maximized", false);
    st.decorated = m.value("decorated", true);
    st.fullscreen = m.value("fullscreen", false);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // Negative x and y are kept, since a monitor may lie left of or above the origin.
  if (st.width < 0 || st.height < 0) return std::nullopt;
  return st;
}

Status store_window_state(const std::filesystem::path& dir, const SavedWindowState& st) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  nlohmann::json j = {{"main",
                       {{"x", st.x},
                        {"y", st.y},
                        {"width", st.width},
                        {"height", st.height},
                        {"maximized", st.maximized},
                        {"decorated", st.decorated},
                        {"fullscreen", st.fullscreen}}}};
  std::string text = j.dump(2) + "\n";
  auto target = dir / kWindowStateFile;
  if (auto w = private_file::write(target, text); !w)
    return failf("cannot write {}: {}", target.string(), w.error().message);
  return {};
}

}  // namespace kt
