/*
 * Turns an SSH access policy into JSON and back, checks its contents, and loads and stores it as a
 * file. A load goes from the size-capped read through the parser, the version wrapper and the
 * policy's shape to the version, owner and content checks, and the first failure ends it. The
 * writer runs no content checks, so a policy must pass validate_ssh_access_policy beforehand or
 * the next load will refuse it.
 */
#include "app/services/mesh/ssh_access_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "kt/whole_file.hpp"
#include "mesh_ssh/identity.hpp"

namespace kt {

namespace fs = std::filesystem;

namespace {

// Besides an object, a record may come as an array of its values in field order.
constexpr json::RecordOptions kStrict{.deny_unknown = true, .positional = true};

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

json::OrderedJson to_ordered_json(const MeshSshAccessPolicy& p) {
  json::OrderedJson o = json::OrderedJson::object();
  o["ownerTolvenId"] = p.owner_tolven_id;
  o["revision"] = p.revision;
  o["enabled"] = p.enabled;
  json::OrderedJson devices = json::OrderedJson::array();
  for (const auto& d : p.allowed_devices) devices.push_back(to_ordered_json(d));
  o["allowedDevices"] = std::move(devices);
  return o;
}

Result<MeshSshAccessDevice> read_access_device(const json::Json& v) {
  auto r = TRY(json::Record::open(v, "MeshSshAccessDevice", {"hostId", "label", "address", "fingerprint"}, kStrict));
  // A positional record must hold exactly four values, so a short or long array fails here before
  // a field is read.
  if (r.positional_form() && v.size() != 4)
    return fail(fmt::format("invalid length {}, expected 4 elements in array", v.size()));
  MeshSshAccessDevice d;
  d.host_id = TRY(r.get<std::string>("hostId"));
  d.label = TRY(r.get<std::string>("label"));
  d.address = TRY(r.get<std::string>("address"));
  d.fingerprint = TRY(r.get<std::string>("fingerprint"));
  return d;
}

Result<MeshSshAccessPolicy> read_access_policy(const json::Json& v) {
  auto r = TRY(json::Record::open(v, "MeshSshAccessPolicy", {"ownerTolvenId", "revision", "enabled", "allowedDevices"},
                                  kStrict));
  if (r.positional_form() && v.size() != 4)
    return fail(fmt::format("invalid length {}, expected 4 elements in array", v.size()));
  MeshSshAccessPolicy p;
  p.owner_tolven_id = TRY(r.get<std::string>("ownerTolvenId"));
  p.revision = TRY(r.get<std::uint64_t>("revision"));
  p.enabled = TRY(r.get<bool>("enabled"));
  // Looked up by hand because the elements go through read_access_device; a missing key and a
  // wrong type give different errors.
  const json::Json* devices = r.find("allowedDevices");
  if (!devices) return fail(json::Record::missing_field("allowedDevices"));
  if (!devices->is_array()) return fail(json::invalid_type(*devices, "a sequence"));
  for (const auto& e : *devices) p.allowed_devices.push_back(TRY(read_access_device(e)));
  return p;
}

Result<std::vector<mesh_ssh::KeyFingerprint>> validate_ssh_access_policy(const MeshSshAccessPolicy& p) {
  if (p.owner_tolven_id.empty() || p.allowed_devices.size() > 256)
    return fail("Invalid policy owner or too many devices");
  std::set<std::string> hosts;
  std::set<mesh_ssh::KeyFingerprint> seen;
  std::vector<mesh_ssh::KeyFingerprint> out;
  for (const auto& d : p.allowed_devices) {
    // The insert stands last, so an id is entered after its length checks pass; a false second
    // means an earlier device has it. Label and address may be empty.
    if (d.host_id.empty() || d.host_id.size() > 256 || d.label.size() > 1024 || d.address.size() > 1024 ||
        !hosts.insert(d.host_id).second)
      return fail("Invalid or duplicate device");
    auto fp = mesh_ssh::KeyFingerprint::parse(d.fingerprint);
    if (!fp) return fail("Invalid SSH fingerprint");
    // Comparing the parsed key's text with the input admits one spelling per key, so the same key
    // cannot slip past the duplicate check written differently.
    if (fp->kind != mesh_ssh::FingerprintKind::Sha256 || fp->text() != d.fingerprint || !seen.insert(*fp).second)
      return fail("Invalid or duplicate SSH fingerprint");
    out.push_back(std::move(*fp));
  }
  return out;
}

Result<MeshSshAccessPolicy> read_ssh_access_policy(const fs::path& file, const std::string& owner) {
  auto read = read_whole_file(file, kMaxPolicyFileBytes);
  if (!read) return fail(read.error().code == "EFBIG" ? Error("Policy file too large") : read.error());
  if (!*read) return MeshSshAccessPolicy{owner, 0, false, {}};
  const std::string& bytes = **read;
  auto doc = TRY(json::parse(bytes));
  auto top = TRY(json::Record::open(doc, "SshAccessFile", {"version", "policy"}, {.deny_unknown = true}));
  auto version = TRY(top.get<std::uint32_t>("version"));
  const json::Json* pv = top.find("policy");
  if (!pv) return fail(json::Record::missing_field("policy"));
  auto policy = TRY(read_access_policy(*pv));
  // Judged after the policy's shape, so a malformed policy reports its own error even under
  // another version number.
  if (version != 1 || policy.owner_tolven_id != owner) return fail("Unsupported policy version or wrong account");
  TRY(validate_ssh_access_policy(policy));
  return policy;
}

Status write_ssh_access_policy(const fs::path& file, const MeshSshAccessPolicy& p) {
  if (!file.has_parent_path()) return fail("Invalid policy path");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  fs::path tmp = file;
  // The temporary name stays in the target's directory, as rename cannot cross file systems:
  // a.json becomes a.<uuid>.tmp.
  tmp.replace_extension(mesh_ssh::new_uuid_v4() + ".tmp");
  // O_EXCL makes an existing file or link of that name an error instead of something to write
  // into.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error(errno));
  json::OrderedJson doc = json::OrderedJson::object();
  doc["version"] = 1;
  doc["policy"] = to_ordered_json(p);
  const std::string text = doc.dump();
  // Takes the error number by value, because close and unlink may overwrite errno.
  auto undo = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error(e));
  };
  std::size_t off = 0;
  while (off < text.size()) {
    // A short write advances off and the loop sends the rest.
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return undo(errno);
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    // Saved before unlink can change it.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error(e));
  }
  return ok();
}

}  // namespace kt
