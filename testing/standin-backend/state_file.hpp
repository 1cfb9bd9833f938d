// The stand-in's world kept from one run to the next: each route family hands its state as
// JSON under a name of its own. The file is read once at start and written whole (beside it,
// then renamed over, owner-only) whenever what the families hold has changed, and once more
// when it stops, so a program ended at any moment leaves the last written world.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt::standin {

class StateFile {
 public:
  explicit StateFile(std::filesystem::path file);
  ~StateFile();  // close()
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // What the file held at start (an object; empty when there was none or it did not read).
  const nlohmann::json& saved() const { return saved_; }
  // A family's part: `load` is given what the file held for it (when it held anything).
  void add(std::string name, std::function<nlohmann::json()> save, std::function<void(const nlohmann::json&)> load);
  // A member kept beside the families' parts (e.g. the port).
  void set(std::string name, nlohmann::json value);
  // Writes every `every` when the world changed. Call after every family was added.
  void start(std::chrono::milliseconds every = std::chrono::milliseconds(300));
  // Writes now when the world changed since the last write; false when the write failed.
  bool flush();
  // Stops the writer, writes once more and lets the families go: call it while they still live.
  void close();

 private:
  nlohmann::json snapshot();

  std::filesystem::path file_;
  nlohmann::json saved_ = nlohmann::json::object();
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::pair<std::string, std::function<nlohmann::json()>>> parts_;
  nlohmann::json fixed_ = nlohmann::json::object();
  std::string written_;
  std::thread writer_;
};

}  // namespace kt::standin
