/*
 * Keeps one JSON object on disk in step with the state that registered callbacks produce. The
 * constructor reads the old contents, add() hands each part its saved member and registers its
 * save callback, and a background thread polls through flush(), which compares a fresh dump with
 * the last written text. Each snapshot runs the callbacks under mu_, so a save callback must not
 * call back into this object.
 */
#include "testing/standin-backend/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace kt::standin {

StateFile::StateFile(std::filesystem::path file) : file_(std::move(file)) {
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  ::chmod(file_.parent_path().c_str(), 0700);
  std::ifstream f(file_, std::ios::binary);
  if (!f) return;
  const std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    saved_ = std::move(j);
    written_ = text;
  } else {
    // Kept aside rather than written over: whatever it held may still be wanted.
    std::fprintf(stderr, "stand-in: %s does not read; starting with an empty world\n", file_.c_str());
    std::filesystem::rename(file_, file_.string() + ".unreadable", ec);
  }
}

StateFile::~StateFile() { close(); }

void StateFile::close() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (!flush()) std::fprintf(stderr, "stand-in: cannot write %s\n", file_.c_str());
  std::lock_guard lk(mu_);
  parts_.clear();
  fixed_ = nlohmann::json::object();
  // An empty snapshot also dumps as {}, so a second close(), such as the destructor's after an
  // explicit one, finds nothing changed and leaves the file as it is.
  written_ = "{}";
}

void StateFile::add(std::string name, std::function<nlohmann::json()> save,
                    std::function<void(const nlohmann::json&)> load) {
  if (auto it = saved_.find(name); it != saved_.end() && load) load(*it);
  std::lock_guard lk(mu_);
  parts_.emplace_back(std::move(name), std::move(save));
}

void StateFile::set(std::string name, nlohmann::json value) {
  std::lock_guard lk(mu_);
  fixed_[std::move(name)] = std::move(value);
}

nlohmann::json StateFile::snapshot() {
  std::lock_guard lk(mu_);
  nlohmann::json out = fixed_;
  for (const auto& [name, save] : parts_) out[name] = save();
  return out;
}

bool StateFile::flush() {
  const std::string text = snapshot().dump(1);
  if (text == written_) return true;
  const std::string tmp = file_.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // The rename waits for a full write, fsync and close, so a failure leaves the old file in place.
  // written_ then stays unchanged too, which makes the next flush try again.
  if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  written_ = text;
  return true;
}

void StateFile::start(std::chrono::milliseconds every) {
  writer_ = std::thread([this, every] {
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, every, [this] { return stop_; })) {
      // flush() locks mu_ itself through snapshot(), and the mutex is not recursive.
      lk.unlock();
      if (!flush()) std::fprintf(stderr, "stand-in: cannot write %s\n", file_.c_str());
      lk.lock();
    }
  });
}

}  // namespace kt::standin
