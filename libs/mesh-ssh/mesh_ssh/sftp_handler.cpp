/*
 * Answers SFTP version 3 requests against the local file system: one packet goes into the
 * dispatcher and one reply body comes out. Arguments are decoded first, so a malformed packet is
 * refused before the file system is touched. Opened files and listed folders live in one handle
 * table, and each entry holds one place in the handle budget. A place is taken before opening, and
 * is returned when the open fails, on CLOSE, or in the destructor. Later reads, writes and
 * listings look the handle up by its text and check that it is of the right kind.
 */
#include "mesh_ssh/sftp_handler.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "mesh_ssh/wire_reader.hpp"

namespace fs = std::filesystem;

namespace mesh_ssh {
namespace {

// Packet types as they stand on the wire, so the numbers are fixed by the protocol and must not be
// renumbered.
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
};

// Indexed by status code, 0 to 8, so the order is part of the meaning.
constexpr const char* kStatusText[] = {
    "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
    "Bad message", "No connection", "Connection lost", "Operation unsupported"};

// Builds a reply body that starts with its type byte; the packet's outer length is not written
// here. Integers go out high byte first, so u32(258) appends 0, 0, 1, 2, and a string is its
// 32-bit length followed by its bytes.
struct Out {
  std::string b;
  explicit Out(std::uint8_t type) { b += static_cast<char>(type); }
  Out& u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
    return *this;
  }
  Out& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
  Out& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
  // The leading flags tell the client which fields follow, so the flags and the order of the
  // fields must change together. Absent attributes are a lone zero word.
  Out& attrs(const SftpAttrs& a) {
    if (!a.present) return u32(0);
    return u32(0x1 | 0x2 | 0x4 | 0x8).u64(a.size).u32(a.uid).u32(a.gid).u32(a.permissions).u32(a.atime).u32(a.mtime);
  }
};

// With no message the text comes from kStatusText, so the code must then be at most 8.
std::string status(std::uint32_t id, std::uint32_t code, std::string_view message = {}) {
  return Out(kStatus).u32(id).u32(code).str(message.empty() ? kStatusText[code] : message).str("en-US").b;
}

// The words of a handle refused for a bound, in the status message, which clients show.
constexpr std::string_view kHandlesAtCap =
    "This connection has 256 files and folders open, the most it may; close some of them and try again.";
static_assert(kMaxSftpHandles == 256, "the words name the cap");

SftpAttrs attrs_of(const struct stat& st) {
  SftpAttrs a;
  a.size = static_cast<std::uint64_t>(st.st_size);
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.permissions = st.st_mode;
  // Whatever is not a directory loses the directory bit and gains the regular file bit. A socket's
  // 0140755 goes out as 0100755, while a symlink's 0120777 already has the one and lacks the
  // other, and stays as it is.
  if (!S_ISDIR(st.st_mode)) a.permissions = (a.permissions & ~0040000u) | 0100000u;
  // The wire field is unsigned, so a time before 1970 is sent as 0 rather than wrapping to a far
  // future date.
  a.atime = st.st_atime > 0 ? static_cast<std::uint32_t>(st.st_atime) : 0;
  a.mtime = st.st_mtime > 0 ? static_cast<std::uint32_t>(st.st_mtime) : 0;
  return a;
}

// One line in the style of "ls -l", with the link count fixed at 0 and the date in UTC.
std::string longname(const std::string& name, const SftpAttrs& a, bool is_dir) {
  std::string perms = is_dir ? "d" : "-";
  const char* rwx = "rwx";
  // Walks the nine permission bits from the owner's read bit down, and (8 - i) % 3 picks the
  // letter: 0644 gives "rw-r--r--".
  for (int i = 8; i >= 0; --i) perms += (a.permissions >> i) & 1 ? rwx[(8 - i) % 3] : '-';
  char date[32] = {};
  std::time_t t = a.mtime;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(date, sizeof date, "%b %d %Y", &tm);
  return fmt::format("{} 0 {} {} {} {} {}", perms, a.uid, a.gid, a.size, date, name);
}

// The single-name reply that REALPATH and READLINK share. The attributes are a fixed directory
// mode, not looked up, so they say nothing about what the path really is.
std::string name_reply(std::uint32_t id, const std::string& path) {
  SftpAttrs fixed;
  fixed.permissions = 040777;
  return Out(kName).u32(id).u32(1).str(kt::utf8::from_lossy(path)).str("").attrs(fixed).b;
}

// Names the open flags for the log: 0x0a gives "OpenFlags(WRITE | CREATE)" and 0 gives
// "OpenFlags(0x0)". Bits outside the table are left out.
std::string flags_debug(std::uint32_t f) {
  std::string out;
  const std::pair<std::uint32_t, const char*> names[] = {{0x01, "READ"},   {0x02, "WRITE"},    {0x04, "APPEND"},
                                                         {0x08, "CREATE"}, {0x10, "TRUNCATE"}, {0x20, "EXCLUDE"}};
  for (auto [bit, n] : names) {
    if (f & bit) out += (out.empty() ? "" : " | ") + std::string(n);
  }
  return "OpenFlags(" + (out.empty() ? std::string("0x0") : out) + ")";
}

}  // namespace

// Maps errno to an SFTP status. Errors without a case of their own, such as EEXIST or ENOTEMPTY,
// become the general failure 4.
int io_to_status(int err) {
  if (err == ENOENT) return 2;
  if (err == EPERM || err == EACCES) return 3;
  return 4;
}

// A null budget gets a fresh one, so the other methods can use budget_ without a check. An empty
// HOME or USERPROFILE counts as unset, and "/" is the last resort.
MeshSftpHandler::MeshSftpHandler(std::shared_ptr<SftpHandleBudget> budget)
    : budget_(budget ? std::move(budget) : std::make_shared<SftpHandleBudget>()) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) home = std::getenv("USERPROFILE");
  root_ = home && *home ? home : "/";
  LOG_INFO("[MeshSFTP] new_handler root:{}", root_.string());
}

// Only files still hold a descriptor here, as a folder's was closed once it was listed. Both kinds
// hold a budget place, so the whole table's size is given back.
MeshSftpHandler::~MeshSftpHandler() {
  for (auto& [h, v] : handles_)
    if (auto* f = std::get_if<File>(&v)) ::close(f->fd);
  budget_->give_back(handles_.size());
}

// Relative names start at root_: with a root of /home/u, both "docs/a.txt" and "~/docs/a.txt"
// become /home/u/docs/a.txt. An absolute path is taken as it stands, and "~name" is an ordinary
// relative name.
fs::path MeshSftpHandler::resolve(std::string_view path) const {
  if (path.empty() || path == "." || path == "~") return root_;
  if (path.starts_with("~/")) return root_ / std::string(path.substr(2));
  if (path.starts_with("/")) return fs::path(std::string(path));
  return root_ / std::string(path);
}

// The counter is shared by both prefixes and is not wound back on close, so a stale handle does
// not come to mean a newer file.
std::string MeshSftpHandler::fresh_handle(std::string_view prefix) {
  return std::string(prefix) + std::to_string(next_handle_.fetch_add(1));
}

std::string MeshSftpHandler::handle(std::string_view packet) {
  WireReader in{packet};
  const std::uint8_t type = in.u8();
  if (type == kInit) {
    std::uint32_t v = in.u32();
    // INIT carries a version where other requests carry an id, so its refusal answers with id 0.
    if (version_) return status(0, 7);
    version_ = v;
    LOG_INFO("[MeshSFTP] init client_version:{}", v);
    return Out(kVersion).u32(3).b;
  }
  const std::uint32_t id = in.u32();
  if (!in.ok) return status(id, 5);
  auto fail_errno = [&](int e) { return status(id, static_cast<std::uint32_t>(io_to_status(e))); };
  // A path argument as decoded: nothing when the packet does not hold one whole, or when it holds
  // a NUL (the file system would see a shorter path than the one asked for).
  auto path_arg = [&]() -> std::optional<fs::path> {
    auto text = in.str();
    if (!in.ok || text.find('\0') != std::string_view::npos) return std::nullopt;
    return resolve(text);
  };
  // The path of a request that changes the file system. The home folder's own names stand for
  // it only where a request reads: an empty path names nothing (as the peer's own server would
  // answer), and ".", "~" and "~/" never remove, rename or replace the home folder. `refusal`
  // is the status to answer when there is no path.
  auto changing_path_arg = [&](std::uint32_t& refusal) -> std::optional<fs::path> {
    auto text = in.str();
    if (!in.ok || text.find('\0') != std::string_view::npos) {
      refusal = 5;
      return std::nullopt;
    }
    if (text.empty()) {
      refusal = 2;
      return std::nullopt;
    }
    if (text == "." || text == "~" || text == "~/") {
      refusal = 4;
      return std::nullopt;
    }
    return resolve(text);
  };
  // A handle argument; nothing when the packet does not hold one whole.
  auto handle_arg = [&]() -> std::optional<std::string> {
    auto text = in.str();
    if (!in.ok) return std::nullopt;
    return std::string(text);
  };
  // Takes a place in the connection's handle budget, which a new handle then holds; past a bound,
  // the refusal's words.
  std::string_view refused;
  // Two bounds apply in turn: the handle budget, then the descriptors peers may take. If the
  // second refuses, the place just taken goes back. After a true result the caller owns the place
  // and must give it back on each path that stores no handle.
  auto take_handle_place = [&] {
    switch (budget_->take()) {
      case SftpHandleBudget::Take::Taken: break;
      case SftpHandleBudget::Take::ConnectionCap:
        LOG_WARN("[MeshSFTP] open handles at the cap of {} — refusing another", kMaxSftpHandles);
        refused = kHandlesAtCap;
        return false;
      case SftpHandleBudget::Take::KeyBudget:
        if (budget_->key()->first_refusal())
          LOG_WARN("[MeshSFTP] the peer key is at its budget of {} descriptors — refusing another handle",
                   budget_->key()->limit());
        refused = kKeyAtBudget;
        return false;
    }
    if (!peer_may_take_descriptors(2)) {
      budget_->give_back();
      LOG_WARN("[MeshSFTP] descriptors at the peers' share — refusing another handle");
      refused = kPeersShareTaken;
      return false;
    }
    return true;
  };

  switch (type) {
    case kRealpath: {
      auto p = path_arg();
      if (!p) return status(id, 5);
      // realpath fails for a path that does not exist; the resolved but uncanonical path is then
      // the answer, so a client can still ask about a name it is going to create.
      char* real = ::realpath(p->c_str(), nullptr);
      std::string text = real ? real : p->string();
      std::free(real);
      return name_reply(id, text);
    }
    case kOpendir: {
      auto path = path_arg();
      if (!path) return status(id, 5);
      if (!take_handle_place()) return status(id, 4, refused);
      const fs::path& p = *path;
      DIR* d = ::opendir(p.c_str());
      if (!d) {
        // Saved at once, because giving the place back and logging may both overwrite errno.
        int e = errno;
        budget_->give_back();
        LOG_WARN("[MeshSFTP] opendir path:{} err:{}", p.string(), std::strerror(e));
        return fail_errno(e);
      }
      Dir dir;
      // The whole folder is read now and READDIR later pages through this copy, so changes made
      // after OPENDIR do not show.
      for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart. A
        // failed fstatat in an earlier round could otherwise make a normal end look like an error.
        errno = 0;
        dirent* ent = ::readdir(d);
        if (!ent) {
          if (errno != 0) {
            int e = errno;
            LOG_WARN("[MeshSFTP] opendir next_entry path:{} err:{}", p.string(), std::strerror(e));
            ::closedir(d);
            budget_->give_back();
            return fail_errno(e);
          }
          break;
        }
        std::string_view n = ent->d_name;
        if (n == "." || n == "..") continue;
        SftpDirEntry e;
        e.name = kt::utf8::from_lossy(n);
        struct stat st {};
        bool is_dir = false;
        // Symlinks are described themselves, not their targets. An entry that can't be examined,
        // for example one removed meanwhile, is still listed but without attributes.
        if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          e.attrs = attrs_of(st);
          is_dir = S_ISDIR(st.st_mode);
        } else {
          e.attrs = SftpAttrs{};
          e.attrs.present = false;
        }
        e.longname = longname(e.name, e.attrs, is_dir);
        dir.entries.push_back(std::move(e));
      }
      ::closedir(d);
      auto h = fresh_handle("d:");
      handles_[h] = std::move(dir);
      return Out(kHandle).u32(id).str(h).b;
    }
    case kReaddir: {
      auto h = handle_arg();
      if (!h) return status(id, 5);
      auto it = handles_.find(*h);
      // A file's handle yields null here just as an unknown one does, and both are answered with a
      // failure.
      auto* dir = it == handles_.end() ? nullptr : std::get_if<Dir>(&it->second);
      if (!dir) return status(id, 4);
      if (dir->cursor >= dir->entries.size()) return status(id, 1);
      // At most 100 entries a reply: a folder of 250 gives 100, 100 and 50, and the next call gets
      // Eof.
      std::size_t end = std::min(dir->cursor + 100, dir->entries.size());
      Out o(kName);
      o.u32(id).u32(static_cast<std::uint32_t>(end - dir->cursor));
      for (std::size_t i = dir->cursor; i < end; ++i)
        o.str(dir->entries[i].name).str(dir->entries[i].longname).attrs(dir->entries[i].attrs);
      dir->cursor = end;
      return o.b;
    }
    case kOpen: {
      // The flags come after the path: decode both before deciding which kind of path it is.
      WireReader peek = in;
      (void)peek.str();
      // peek is a copy, so `in` still stands at the path for whichever decoder is chosen below.
      const std::uint32_t pf = peek.u32();
      if (!peek.ok) return status(id, 5);
      std::uint32_t refusal = 5;
      // Any flag that writes, appends, creates or truncates makes this a changing request, so "."
      // or an empty path is refused; a plain read may still name the home folder.
      auto path = pf & (0x02 | 0x04 | 0x08 | 0x10) ? changing_path_arg(refusal) : path_arg();
      if (!path) return status(id, refusal);
      if (!take_handle_place()) return status(id, 4, refused);
      const fs::path& p = *path;
      bool rd = pf & 0x01, wr = pf & 0x02;
      bool create = pf & 0x08, trunc = pf & 0x10;
      // With neither READ nor WRITE asked for, creating or truncating implies writing, and
      // anything else opens for reading.
      if (!rd && !wr) {
        if (create || trunc)
          wr = true;
        else
          rd = true;
      }
      int flags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
      if (pf & 0x04) flags |= O_APPEND;
      if (trunc) flags |= O_TRUNC;
      // EXCLUDE counts only together with CREATE, since O_EXCL without O_CREAT has no defined
      // meaning for ordinary files.
      if (create) flags |= O_CREAT | ((pf & 0x20) ? O_EXCL : 0);
      int fd = ::open(p.c_str(), flags, 0666);
      if (fd < 0) {
        int e = errno;
        budget_->give_back();
        LOG_WARN("[MeshSFTP] open path:{} pflags:{} err:{}", p.string(), flags_debug(pf), std::strerror(e));
        return fail_errno(e);
      }
      auto h = fresh_handle("f:");
      handles_[h] = File{fd};
      return Out(kHandle).u32(id).str(h).b;
    }
    case kClose: {
      auto h = handle_arg();
      if (!h) return status(id, 5);
      auto it = handles_.find(*h);
      // An unknown handle is still answered Ok, but a place is given back only when an entry is
      // erased; this keeps the places held equal to the table's size, which the destructor relies
      // on.
      if (it != handles_.end()) {
        if (auto* f = std::get_if<File>(&it->second)) ::close(f->fd);
        handles_.erase(it);
        budget_->give_back();
      }
      return status(id, 0);
    }
    case kRead: {
      auto h = std::string(in.str());
      std::uint64_t off = in.u64();
      std::uint32_t len = in.u32();
      if (!in.ok) return status(id, 5);
      auto it = handles_.find(h);
      auto* f = it == handles_.end() ? nullptr : std::get_if<File>(&it->second);
      if (!f) return status(id, 4);
      // Bounds the buffer before it is allocated, as the length is the client's own. A shorter
      // reply is valid, and the client asks again from where it ended.
      len = std::min(len, kMaxSftpRead);
      std::string data(len, '\0');
      std::size_t got = 0;
      // Repeats short reads until the length or the end of the file. Asking for 100 bytes at 0 of
      // an 11-byte file returns 11; asking again at 11 gets nothing, which is answered as Eof.
      while (got < len) {
        ssize_t n = ::pread(f->fd, data.data() + got, len - got, static_cast<off_t>(off + got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == 0) return status(id, 1);
      data.resize(got);
      Out o(kData);
      o.u32(id).str(data);
      return std::move(o.b);
    }
    case kWrite: {
      auto h = std::string(in.str());
      std::uint64_t off = in.u64();
      auto data = in.str();
      if (!in.ok) return status(id, 5);
      auto it = handles_.find(h);
      auto* f = it == handles_.end() ? nullptr : std::get_if<File>(&it->second);
      if (!f) return status(id, 4);
      std::size_t done = 0;
      // pwrite may take only part of the data, so the rest is written from the new offset. An
      // error midway is reported though earlier bytes are already in the file; empty data writes
      // nothing and succeeds.
      while (done < data.size()) {
        ssize_t n = ::pwrite(f->fd, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno(errno);
        }
        done += static_cast<std::size_t>(n);
      }
      return status(id, 0);
    }
    case kStat:
    case kLstat: {
      auto p = path_arg();
      if (!p) return status(id, 5);
      struct stat st {};
      int rc = type == kStat ? ::stat(p->c_str(), &st) : ::lstat(p->c_str(), &st);
      if (rc != 0) return fail_errno(errno);
      return Out(kAttrs).u32(id).attrs(attrs_of(st)).b;
    }
    case kFstat: {
      auto h = handle_arg();
      if (!h) return status(id, 5);
      auto it = handles_.find(*h);
      // Only file handles qualify: a folder's entry keeps no descriptor to examine.
      auto* f = it == handles_.end() ? nullptr : std::get_if<File>(&it->second);
      if (!f) return status(id, 4);
      struct stat st {};
      if (::fstat(f->fd, &st) != 0) return fail_errno(errno);
      return Out(kAttrs).u32(id).attrs(attrs_of(st)).b;
    }
    case kRemove: {
      std::uint32_t refusal = 5;
      auto p = changing_path_arg(refusal);
      if (!p) return status(id, refusal);
      return ::unlink(p->c_str()) == 0 ? status(id, 0) : fail_errno(errno);
    }
    case kMkdir: {
      std::uint32_t refusal = 5;
      auto p = changing_path_arg(refusal);
      if (!p) return status(id, refusal);
      return ::mkdir(p->c_str(), 0777) == 0 ? status(id, 0) : fail_errno(errno);
    }
    case kRmdir: {
      std::uint32_t refusal = 5;
      auto p = changing_path_arg(refusal);
      if (!p) return status(id, refusal);
      return ::rmdir(p->c_str()) == 0 ? status(id, 0) : fail_errno(errno);
    }
    case kRename: {
      std::uint32_t from_refusal = 5, to_refusal = 5;
      auto from = changing_path_arg(from_refusal);
      auto to = changing_path_arg(to_refusal);
      // Both paths are decoded before either is judged, so a malformed packet is reported as such
      // even when the first path has a refusal of its own: an empty source with a cut-off target
      // gives 5, not 2.
      if ((!from && from_refusal == 5) || (!to && to_refusal == 5)) return status(id, 5);
      if (!from) return status(id, from_refusal);
      if (!to) return status(id, to_refusal);
      return ::rename(from->c_str(), to->c_str()) == 0 ? status(id, 0) : fail_errno(errno);
    }
    case kReadlink: {
      auto p = path_arg();
      if (!p) return status(id, 5);
      std::string buf(4096, '\0');
      ssize_t n = ::readlink(p->c_str(), buf.data(), buf.size());
      if (n < 0) return fail_errno(errno);
      // readlink adds no terminator, so its return value alone gives the target's length.
      buf.resize(static_cast<std::size_t>(n));
      return name_reply(id, buf);
    }
    case kSetstat: {
      std::uint32_t refusal = 5;
      // The path is judged first, so a malformed, empty or home path gets its own status before
      // the general "unsupported".
      if (!changing_path_arg(refusal)) return status(id, refusal);
      return status(id, 8);
    }
    case kSymlink: {
      auto first = in.str();
      auto second = in.str();
      if (!in.ok) return status(id, 5);
      // Neither path is resolved or touched; an empty one is reported as no such file, otherwise
      // the operation is unsupported.
      return status(id, first.empty() || second.empty() ? 2 : 8);
    }
    case kFsetstat:
    case kExtended: return status(id, 8);
    default: return status(id, 5);
  }
}

}  // namespace mesh_ssh
