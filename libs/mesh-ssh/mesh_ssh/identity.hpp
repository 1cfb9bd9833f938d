// The device's mesh identity files in one directory (the per-user mesh-state directory for the
// mesh): the Ed25519 key pair, the host id, the display label, the mirror of accepted peer keys
// and the platform opt-out. Synchronous file work, no state kept between calls; callers run it
// off the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kt/result.hpp"
#include "mesh_ssh/ssh_key.hpp"

namespace mesh_ssh {

// The label every network enrolment binding starts with; the backend's verifier uses the same.
inline constexpr std::string_view kNetworkBindingLabel = "kestrune-mesh-binding-v1";
inline constexpr std::string_view kMeshKeyComment = "kestrune-mesh";
inline constexpr std::string_view kInvalidBinding = "Invalid network enrollment binding";

// A random version-4 UUID, lower case with hyphens (36 characters).
std::string new_uuid_v4();

struct MeshIdentityError {
  enum class Kind { Io, Key };
  Kind kind = Kind::Io;
  std::string text;
  // "io: ..." / "ssh-key: ...".
  std::string to_string() const { return (kind == Kind::Io ? "io: " : "ssh-key: ") + text; }
  static MeshIdentityError io(const std::error_code& ec) { return {Kind::Io, ec.message()}; }
  static MeshIdentityError ssh_key(std::string t) { return {Kind::Key, std::move(t)}; }
};

template <typename T>
using IdResult = std::expected<T, MeshIdentityError>;

struct NetworkEnrollmentProof {
  std::string signature;  // standard Base64
  std::string mac;        // 64 lowercase hex digits
};

struct MeshIdentity {
  std::string private_openssh;  // the private-key file text
  std::string public_openssh;   // the public-key line, trimmed

  std::optional<std::string> fingerprint() const;
  IdResult<SshKey> host_key() const;
  // Base64 (padded) of the raw 64-byte Ed25519 signature.
  IdResult<std::string> enrollment_signature(std::string_view message) const;
  IdResult<NetworkEnrollmentProof> network_enrollment_proof(std::string_view machine_private_key,
                                                            const nlohmann::json& enrollment) const;
};

enum class DisplayLabelState { Present, Missing, ReadError };
struct DisplayLabelRead {
  DisplayLabelState state = DisplayLabelState::Missing;
  std::string label;
};

IdResult<MeshIdentity> ensure_identity(const std::filesystem::path& dir);
IdResult<MeshIdentity> ensure_identity_with_comment(const std::filesystem::path& dir, std::string_view comment);
IdResult<std::string> ensure_host_id(const std::filesystem::path& dir);
IdResult<void> delete_identity(const std::filesystem::path& dir);
DisplayLabelRead read_display_label(const std::filesystem::path& dir);
void write_display_label(const std::filesystem::path& dir, std::string_view label);
std::expected<bool, std::error_code> read_platform_opt_out(const std::filesystem::path& dir);
std::expected<void, std::error_code> write_platform_opt_out(const std::filesystem::path& dir, bool opted_out);
std::optional<std::vector<std::string>> read_authorized_pubkeys_mirror(const std::filesystem::path& dir,
                                                                       std::string_view owner);
void write_authorized_pubkeys_mirror(const std::filesystem::path& dir, std::string_view owner,
                                     const std::vector<std::string>& keys);
// Replaces a file through "<name>.tmp" (extension replaced), created exclusively without
// following links and given its mode before any byte is written, then renamed over the target.
std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                  unsigned mode);

}  // namespace mesh_ssh
