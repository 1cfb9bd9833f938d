#include "app/main/window_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kt {

std::optional<SavedWindowState> load_window_state(const std::filesystem::path& dir) {
  std::ifstream f(dir / kWindowStateFile);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object() || !j.contains("main") || !j["main"].is_object()) return std::nullopt;
  const auto& m = j["main"];
  SavedWindowState st;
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
  if (st.width < 0 || st.height < 0) return std::nullopt;
  return st;
}

Status store_window_state(const std::filesystem::path& dir, const SavedWindowState& st) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  nlohmann::json j = {{"main",
                       {{"x", st.x}, {"y", st.y}, {"width", st.width}, {"height", st.height},
                        {"maximized", st.maximized}, {"decorated", st.decorated}, {"fullscreen", st.fullscreen}}}};
  std::string text = j.dump(2) + "\n";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  auto target = dir / kWindowStateFile;
  auto tmp = dir / (std::string(kWindowStateFile) + ".tmp" + std::to_string(rng() % 1000000));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failf("cannot write {}: {}", tmp.string(), std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return failf("cannot write {}: {}", target.string(), std::strerror(e));
  }
  return {};
}

}  // namespace kt
