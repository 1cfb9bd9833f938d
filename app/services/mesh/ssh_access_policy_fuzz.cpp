// The mesh SSH access policy, as the backend sends it and as its file holds it: a policy that
// reads writes out to a form that reads back the same; one that passes the checks has one
// well-formed, distinct SHA-256 fingerprint per device and distinct devices; the file form
// is taken only for its owner. Files are memory files, so the target touches no disk.
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/services/mesh/ssh_access_policy.hpp"
#include "fuzz_check.hpp"

namespace {

std::filesystem::path as_file(int fd, std::string_view bytes) {
  KT_FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  KT_FUZZ_CHECK(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
  return "/proc/self/fd/" + std::to_string(fd);
}

void check_policy(const kt::MeshSshAccessPolicy& p) {
  auto again = kt::read_access_policy(kt::json::Json(kt::to_ordered_json(p)));
  KT_FUZZ_CHECK(again.has_value() && *again == p);
  auto fps = kt::validate_ssh_access_policy(p);
  if (!fps) return;
  KT_FUZZ_CHECK(fps->size() == p.allowed_devices.size() && !p.owner_tolven_id.empty());
  std::set<std::string> hosts, prints;
  for (std::size_t i = 0; i < fps->size(); ++i) {
    KT_FUZZ_CHECK((*fps)[i].text() == p.allowed_devices[i].fingerprint);
    KT_FUZZ_CHECK(p.allowed_devices[i].fingerprint.starts_with("SHA256:"));
    KT_FUZZ_CHECK(hosts.insert(p.allowed_devices[i].host_id).second);
    KT_FUZZ_CHECK(prints.insert(p.allowed_devices[i].fingerprint).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int fd = ::memfd_create("policy", MFD_CLOEXEC);
  KT_FUZZ_CHECK(fd >= 0);
  const std::string_view text = kt::fuzz::text(data, size);

  if (auto v = kt::json::parse(text)) {
    if (auto p = kt::read_access_policy(*v)) check_policy(*p);
  }

  auto from_file = kt::read_ssh_access_policy(as_file(fd, text), "u-1");
  if (!from_file) return 0;
  KT_FUZZ_CHECK(from_file->owner_tolven_id == "u-1");
  KT_FUZZ_CHECK(kt::validate_ssh_access_policy(*from_file).has_value());
  check_policy(*from_file);
  if (size > 0) KT_FUZZ_CHECK(!kt::read_ssh_access_policy(as_file(fd, text), "u-2"));

  kt::json::OrderedJson doc = {{"version", 1}, {"policy", kt::to_ordered_json(*from_file)}};
  auto again = kt::read_ssh_access_policy(as_file(fd, doc.dump()), "u-1");
  KT_FUZZ_CHECK(again.has_value() && *again == *from_file);
  return 0;
}
