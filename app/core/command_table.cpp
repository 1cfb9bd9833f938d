// The page's command table: every name, its payload keys in decoding order with their types,
// and whether it answers at once. The names and keys are an interface with web/; keep exact.
#include "app/core/dispatcher.hpp"

namespace kt {
namespace {

// Each array lists one command's payload keys and is named k_ plus the command's name. An entry
// holds the key, its type, an optional flag and, for records, the record's name. Here the true
// marks reauthOnly as a key that may be left out; entries that stop after the type are required.
constexpr ArgSpec k_auth_await_callback[] = {{"reauthOnly", ArgType::Bool, true}};
constexpr ArgSpec k_auth_login_start[] = {{"provider", ArgType::Text}};
constexpr ArgSpec k_auth_set_session[] = {{"sessionId", ArgType::Text}};
constexpr ArgSpec k_clipboard_write_text[] = {{"text", ArgType::Text}};
// These keys are spelled again where the command is registered, in register_vscode_commands. Key,
// type and order agree there and have to be changed together.
constexpr ArgSpec k_cloud_vm_set_display_name[] = {{"vmName", ArgType::Text}, {"displayName", ArgType::Text}};
constexpr ArgSpec k_cloud_vm_ssh_access[] = {{"vmName", ArgType::Text, true}};
// The token travels with the call as an ordinary key and stands last, as in the other commands
// here that take an authToken.
constexpr ArgSpec k_command_note_delete[] = {{"id", ArgType::Text}, {"authToken", ArgType::Text}};
// An optional record needs both trailing members: true, then the record's name. theirs and forkId
// can be left out independently, so code that handles a resolution must be ready for either to be
// absent.
constexpr ArgSpec k_command_note_resolve_conflict[] = {{"id", ArgType::Text}, {"resolution", ArgType::Text}, {"theirs", ArgType::Record, true, "WireCommandNote"}, {"forkId", ArgType::Text, true}, {"authToken", ArgType::Text}};
// For a required record the false has to be written out, since the record's name is the fourth
// member and can't be given without filling the third. WireCommandNote is also the record behind
// theirs above, so a change to it affects both commands.
constexpr ArgSpec k_command_note_save[] = {{"note", ArgType::Record, false, "WireCommandNote"}, {"authToken", ArgType::Text}};
constexpr ArgSpec k_command_notes_list[] = {{"hostId", ArgType::Text}, {"commandId", ArgType::Text}};
// The whole payload sits under the single key request; its inner members belong to the record and
// are not described by this table.
constexpr ArgSpec k_feedback_submit[] = {{"request", ArgType::Record, false, "FeedbackSubmitRequest"}};
constexpr ArgSpec k_fs_delete[] = {{"path", ArgType::Text}};
// reveal is required, so the page has to send false rather than leave it out.
constexpr ArgSpec k_fs_open_in_file_manager[] = {{"path", ArgType::Text}, {"reveal", ArgType::Bool}};
constexpr ArgSpec k_fs_read_dir[] = {{"path", ArgType::Text}};
constexpr ArgSpec k_fs_rename[] = {{"oldPath", ArgType::Text}, {"newPath", ArgType::Text}};
constexpr ArgSpec k_fs_stage_to_tmp[] = {{"srcPath", ArgType::Text}};
// The matching read is called read_text_file, without the fs_ prefix. The page uses both names as
// they stand, so neither can be evened out here alone.
constexpr ArgSpec k_fs_write_text_file[] = {{"path", ArgType::Text}, {"content", ArgType::Text}};
constexpr ArgSpec k_groups_create[] = {{"group", ArgType::Record, false, "Group"}};
constexpr ArgSpec k_groups_delete[] = {{"id", ArgType::Text}};
constexpr ArgSpec k_hosts_create[] = {{"host", ArgType::Record, false, "Host"}};
constexpr ArgSpec k_hosts_delete[] = {{"id", ArgType::Text}};
// The id is sent beside the record, as its own key, so the host to change is named separately from
// its new contents. hosts_create takes the same Host record with no separate id.
constexpr ArgSpec k_hosts_update[] = {{"id", ArgType::Text}, {"host", ArgType::Record, false, "Host"}};
constexpr ArgSpec k_identities_create[] = {{"identity", ArgType::Record, false, "Identity"}};
constexpr ArgSpec k_identities_delete[] = {{"id", ArgType::Text}};
constexpr ArgSpec k_keychain_set_password[] = {{"password", ArgType::Text}};
constexpr ArgSpec k_log_frontend[] = {{"level", ArgType::Text}, {"message", ArgType::Text}};
constexpr ArgSpec k_mcp_bridge_heartbeat[] = {{"didRemount", ArgType::Bool}};
// result may be any JSON value, hence JsonValue and not Record. result and error are both
// optional, so a reply can carry the one or the other; requestId is the one key that must be
// there.
constexpr ArgSpec k_mcp_tool_reply[] = {{"requestId", ArgType::Text}, {"result", ArgType::JsonValue, true}, {"error", ArgType::Text, true}};
constexpr ArgSpec k_mesh_enable[] = {{"hostname", ArgType::Text}};
constexpr ArgSpec k_mesh_ping_peer[] = {{"tailnetIp", ArgType::Text}};
constexpr ArgSpec k_mesh_revoke_device[] = {{"nodeId", ArgType::Text}};
// U64 is used just for the two cursor keys, here and in the acknowledgement; ports and terminal
// sizes are U16. A cursor can therefore go far beyond 4294967295, the limit of U32.
constexpr ArgSpec k_mesh_security_events[] = {{"cursor", ArgType::U64}, {"expectedAccount", ArgType::Text, true}};
// Here the account is required, while the reading command above takes it as an optional key. The
// key names differ too: account here, expectedAccount there.
constexpr ArgSpec k_mesh_security_events_ack[] = {{"account", ArgType::Text}, {"cursor", ArgType::U64}};
constexpr ArgSpec k_mesh_set_accepting_incoming[] = {{"accept", ArgType::Bool}};
constexpr ArgSpec k_mesh_set_platform_opt_out[] = {{"optOut", ArgType::Bool}};
constexpr ArgSpec k_mesh_set_ssh_access_policy[] = {{"policy", ArgType::Record, false, "MeshSshAccessPolicy"}};
// The four keys are all required, isLocal included: a remote target is stated by false, not by
// leaving the key out.
constexpr ArgSpec k_notify_switch_tmux[] = {{"sessionId", ArgType::Text}, {"socket", ArgType::Text}, {"target", ArgType::Text}, {"isLocal", ArgType::Bool}};
constexpr ArgSpec k_opencode_cleanup_session[] = {{"sessionId", ArgType::Text}};
// Just sessionId has to be there. workspaceSettingsJson is declared as Text, so the settings
// arrive as a string that holds JSON, not as a nested object in the payload.
constexpr ArgSpec k_opencode_prepare_tui[] = {{"sessionId", ArgType::Text}, {"workspacePath", ArgType::Text, true}, {"workspaceSettingsJson", ArgType::Text, true}, {"resume", ArgType::Bool, true}};
constexpr ArgSpec k_opencode_workspace_backup[] = {{"id", ArgType::Text}, {"destPath", ArgType::Text}};
constexpr ArgSpec k_opencode_workspace_create[] = {{"label", ArgType::Text}, {"path", ArgType::Text}};
// deleteFiles is required, so a delete can't be sent without saying whether the files go too.
constexpr ArgSpec k_opencode_workspace_delete[] = {{"id", ArgType::Text}, {"deleteFiles", ArgType::Bool}};
constexpr ArgSpec k_opencode_workspace_rename[] = {{"id", ArgType::Text}, {"label", ArgType::Text}};
// Restoring takes no workspace id, unlike the backup above: it is described by two paths alone,
// the target and the zip.
constexpr ArgSpec k_opencode_workspace_restore[] = {{"targetPath", ArgType::Text}, {"zipPath", ArgType::Text}};
constexpr ArgSpec k_opencode_workspace_touch[] = {{"id", ArgType::Text}};
constexpr ArgSpec k_port_forward_get[] = {{"forwardId", ArgType::Text}};
constexpr ArgSpec k_port_forward_remove[] = {{"forwardId", ArgType::Text}};
// U16 holds 0 to 65535, which is exactly the range of port numbers; a value such as 70000 does not
// fit the type.
constexpr ArgSpec k_port_forward_start_local[] = {{"forwardId", ArgType::Text}, {"sshId", ArgType::Text}, {"localPort", ArgType::U16}, {"remoteHost", ArgType::Text}, {"remotePort", ArgType::U16}};
// The mirror of the local form: remotePort comes first, and the other end is localHost with
// localPort. The local form has no localHost key and this one no remoteHost key, so the two
// payloads are not interchangeable.
constexpr ArgSpec k_port_forward_start_remote[] = {{"forwardId", ArgType::Text}, {"sshId", ArgType::Text}, {"remotePort", ArgType::U16}, {"localHost", ArgType::Text}, {"localPort", ArgType::U16}};
constexpr ArgSpec k_port_forward_stop[] = {{"forwardId", ArgType::Text}};
constexpr ArgSpec k_pty_get_cwd[] = {{"sessionId", ArgType::Text}};
constexpr ArgSpec k_pty_kill[] = {{"sessionId", ArgType::Text}};
// Columns come before rows, here and in the other commands that take a terminal size.
constexpr ArgSpec k_pty_resize[] = {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}};
// Three keys are required and eight optional, so the smallest payload is a session id with a size.
// extraEnv maps text to text and args is a list of text; they are the only uses of TextMap and
// TextList in the table. The four keys from startupCommand to bootstrapRecordHostId appear under
// the same names in ssh_session_start.
constexpr ArgSpec k_pty_spawn[] = {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}, {"shell", ArgType::Text, true}, {"cwd", ArgType::Text, true}, {"extraEnv", ArgType::TextMap, true}, {"startupCommand", ArgType::Text, true}, {"bootstrapScript", ArgType::Text, true}, {"bootstrapRecordId", ArgType::Text, true}, {"bootstrapRecordHostId", ArgType::Text, true}, {"args", ArgType::TextList, true}};
// data is Bytes and not Text because terminal input need not be valid UTF-8, for instance when a
// multi-byte character is split between two writes.
constexpr ArgSpec k_pty_write[] = {{"sessionId", ArgType::Text}, {"data", ArgType::Bytes}};
constexpr ArgSpec k_read_text_file[] = {{"path", ArgType::Text}};
constexpr ArgSpec k_recents_add[] = {{"tab", ArgType::Record, false, "ClosedTab"}};
constexpr ArgSpec k_recents_remove[] = {{"id", ArgType::Text}};
constexpr ArgSpec k_renderer_heartbeat[] = {{"source", ArgType::Text, true}, {"diagnostics", ArgType::Record, true, "RendererDiagnostics"}};
constexpr ArgSpec k_set_always_on_top[] = {{"value", ArgType::Bool}};
// mode is free text here. The handler knows "light" and "dark" and maps anything else to
// WindowTheme::None, so an unknown mode is not an error.
constexpr ArgSpec k_set_native_theme[] = {{"mode", ArgType::Text}};
constexpr ArgSpec k_settings_get[] = {{"key", ArgType::Text}};
constexpr ArgSpec k_settings_set[] = {{"key", ArgType::Text}, {"value", ArgType::Text}};
constexpr ArgSpec k_sftp_cancel_transfer[] = {{"taskId", ArgType::Text}};
// Takes the id of an SSH session, as does sftp_connect_if_needed; the file commands from
// sftp_delete on take an sftpId instead.
constexpr ArgSpec k_sftp_connect[] = {{"sshSessionId", ArgType::Text}};
constexpr ArgSpec k_sftp_connect_if_needed[] = {{"sshSessionId", ArgType::Text}};
// This form brings its own login details instead of naming an SSH session. The private key goes
// under privateKeyPem, whereas ssh_connect, ssh_session_start, tmux_kill_remote_session and
// vscode_stop_remote call it privateKey, so the lists can't be copied from one to another
// unchanged.
constexpr ArgSpec k_sftp_connect_with_host[] = {{"sftpId", ArgType::Text}, {"host", ArgType::Text}, {"port", ArgType::U16}, {"username", ArgType::Text}, {"password", ArgType::Text, true}, {"privateKeyPem", ArgType::Text, true}, {"passphrase", ArgType::Text, true}, {"socks5Proxy", ArgType::Text, true}, {"hostKeyIdentity", ArgType::Text, true}};
constexpr ArgSpec k_sftp_delete[] = {{"sftpId", ArgType::Text}, {"path", ArgType::Text}};
constexpr ArgSpec k_sftp_disconnect[] = {{"sftpId", ArgType::Text}};
// The paths run from source to target: remote then local here, local then remote in sftp_upload.
// In both the caller supplies the taskId, the same key that sftp_cancel_transfer takes.
constexpr ArgSpec k_sftp_download[] = {{"taskId", ArgType::Text}, {"sftpId", ArgType::Text}, {"remotePath", ArgType::Text}, {"localPath", ArgType::Text}};
constexpr ArgSpec k_sftp_drives[] = {{"sftpId", ArgType::Text}};
constexpr ArgSpec k_sftp_home[] = {{"sftpId", ArgType::Text}};
constexpr ArgSpec k_sftp_list[] = {{"sftpId", ArgType::Text}, {"path", ArgType::Text}};
constexpr ArgSpec k_sftp_mkdir[] = {{"sftpId", ArgType::Text}, {"path", ArgType::Text}};
constexpr ArgSpec k_sftp_rename[] = {{"sftpId", ArgType::Text}, {"oldPath", ArgType::Text}, {"newPath", ArgType::Text}};
constexpr ArgSpec k_sftp_upload[] = {{"taskId", ArgType::Text}, {"sftpId", ArgType::Text}, {"localPath", ArgType::Text}, {"remotePath", ArgType::Text}};
// The key is called args but holds one record; it is not the list of text that pty_spawn takes
// under the same name.
constexpr ArgSpec k_share_create[] = {{"args", ArgType::Record, false, "CreateShareArgs"}};
constexpr ArgSpec k_share_revoke[] = {{"shareToken", ArgType::Text}};
constexpr ArgSpec k_snippets_create[] = {{"snippet", ArgType::Record, false, "Snippet"}};
constexpr ArgSpec k_snippets_delete[] = {{"id", ArgType::Text}};
// The three credentials are each optional, so a payload with neither password nor key still fits
// this list; whether it can log in is settled later, by the connection.
constexpr ArgSpec k_ssh_connect[] = {{"sessionId", ArgType::Text}, {"host", ArgType::Text}, {"port", ArgType::U16}, {"username", ArgType::Text}, {"password", ArgType::Text, true}, {"privateKey", ArgType::Text, true}, {"passphrase", ArgType::Text, true}};
constexpr ArgSpec k_ssh_disconnect[] = {{"sessionId", ArgType::Text}};
constexpr ArgSpec k_ssh_resize[] = {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}};
// Begins with the same seven keys as ssh_connect, then has cols and rows, which are required
// although they follow optional keys. The flag, not the position, tells what may be left out. Of
// the seventeen keys six are required: sessionId, host, port, username, cols and rows.
constexpr ArgSpec k_ssh_session_start[] = {{"sessionId", ArgType::Text}, {"host", ArgType::Text}, {"port", ArgType::U16}, {"username", ArgType::Text}, {"password", ArgType::Text, true}, {"privateKey", ArgType::Text, true}, {"passphrase", ArgType::Text, true}, {"cols", ArgType::U16}, {"rows", ArgType::U16}, {"keepaliveInterval", ArgType::U32, true}, {"startupCommand", ArgType::Text, true}, {"bootstrapScript", ArgType::Text, true}, {"bootstrapRecordId", ArgType::Text, true}, {"bootstrapRecordHostId", ArgType::Text, true}, {"socks5Proxy", ArgType::Text, true}, {"hostKeyIdentity", ArgType::Text, true}, {"hostOs", ArgType::Text, true}};
constexpr ArgSpec k_ssh_session_stop[] = {{"sessionId", ArgType::Text}};
constexpr ArgSpec k_ssh_set_initial_size[] = {{"sessionId", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}};
constexpr ArgSpec k_ssh_trust_host_key[] = {{"change", ArgType::Record, false, "HostKeyChange"}};
constexpr ArgSpec k_ssh_write[] = {{"sessionId", ArgType::Text}, {"data", ArgType::Bytes}};
constexpr ArgSpec k_sync_force_pull[] = {{"authToken", ArgType::Text}};
// RecordList is a list of the named record, so actions is an array of SyncAction. sync_push has
// the same keys; the command's name alone tells the forced push from the plain one.
constexpr ArgSpec k_sync_force_push[] = {{"actions", ArgType::RecordList, false, "SyncAction"}, {"authToken", ArgType::Text}};
constexpr ArgSpec k_sync_force_push_all_local[] = {{"authToken", ArgType::Text}};
constexpr ArgSpec k_sync_pull[] = {{"authToken", ArgType::Text}};
constexpr ArgSpec k_sync_push[] = {{"actions", ArgType::RecordList, false, "SyncAction"}, {"authToken", ArgType::Text}};
constexpr ArgSpec k_sync_set_enabled[] = {{"enabled", ArgType::Bool}};
constexpr ArgSpec k_sync_set_settings_push_pending[] = {{"pending", ArgType::Bool}};
constexpr ArgSpec k_sync_upgrade_plaintext_credentials[] = {{"authToken", ArgType::Text}};
// One command both pauses and resumes: paused is required and says which, true or false.
constexpr ArgSpec k_terminal_flow_set_paused[] = {{"sessionId", ArgType::Text}, {"paused", ArgType::Bool}};
// The one key of type Channel in the table; its command is marked AtOnce below, not Task.
constexpr ArgSpec k_terminal_stream_register[] = {{"channel", ArgType::Channel}};
// Just tmuxName is required. The nine keys from liveSessionId to hostKeyIdentity match
// vscode_stop_remote one for one, so a caller can point to a live session or give connection
// details in the same way for both. Keep the two lists in step.
constexpr ArgSpec k_tmux_kill_remote_session[] = {{"tmuxName", ArgType::Text}, {"localKill", ArgType::Bool, true}, {"liveSessionId", ArgType::Text, true}, {"host", ArgType::Text, true}, {"port", ArgType::U16, true}, {"username", ArgType::Text, true}, {"password", ArgType::Text, true}, {"privateKey", ArgType::Text, true}, {"passphrase", ArgType::Text, true}, {"socks5Proxy", ArgType::Text, true}, {"hostKeyIdentity", ArgType::Text, true}};
constexpr ArgSpec k_track_event[] = {{"eventName", ArgType::Text}, {"properties", ArgType::JsonObject, true}};
// The key is required even to turn the shortcut off: that is done by sending empty text, which the
// handler answers by unregistering and stopping there.
constexpr ArgSpec k_update_global_shortcut[] = {{"shortcut", ArgType::Text}};
constexpr ArgSpec k_vault_coverage_migrate[] = {{"action", ArgType::Text}, {"confirmScalar", ArgType::Bool}};
constexpr ArgSpec k_vault_coverage_resolve[] = {{"keepMine", ArgType::Bool}, {"keepBoth", ArgType::Bool, true}};
constexpr ArgSpec k_vault_coverage_restore[] = {{"store", ArgType::Text}, {"id", ArgType::Text}};
// timeoutMinutes is required here and in vault_reset_begin, vault_unlock_with_cloud_meta and
// vault_unlock_with_sample, while vault_unlock and vault_unlock_rotated carry no timeout.
constexpr ArgSpec k_vault_create[] = {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}};
constexpr ArgSpec k_vault_reset_begin[] = {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}};
constexpr ArgSpec k_vault_rotation_create[] = {{"currentPassword", ArgType::Text}, {"newPassword", ArgType::Text}, {"upgrade", ArgType::Bool, true}};
constexpr ArgSpec k_vault_rotation_resolve_quarantine[] = {{"requeue", ArgType::Bool}};
constexpr ArgSpec k_vault_rotation_stage[] = {{"acknowledgeDevices", ArgType::Bool, true}};
constexpr ArgSpec k_vault_rotation_state[] = {{"refresh", ArgType::Bool, true}};
constexpr ArgSpec k_vault_unlock[] = {{"password", ArgType::Text}};
// oldPassword may be left out, whereas vault_rotation_create requires both of its passwords, under
// other key names.
constexpr ArgSpec k_vault_unlock_rotated[] = {{"password", ArgType::Text}, {"oldPassword", ArgType::Text, true}};
constexpr ArgSpec k_vault_unlock_with_cloud_meta[] = {{"password", ArgType::Text}, {"meta", ArgType::Record, false, "VaultMeta"}, {"timeoutMinutes", ArgType::U32}};
constexpr ArgSpec k_vault_unlock_with_sample[] = {{"password", ArgType::Text}, {"sampleCiphertext", ArgType::Text}, {"timeoutMinutes", ArgType::U32}};
// mode is sent beside the record and not inside it, in line with VpnService::start, which takes
// the two as separate arguments.
constexpr ArgSpec k_vpn_start[] = {{"config", ArgType::Record, false, "ProxyConfig"}, {"mode", ArgType::Text}};
// remotePlatform may be null as well as absent: the command's test sends null and gets as far as
// the search for the launcher.
constexpr ArgSpec k_vscode_launch_remote[] = {{"recordId", ArgType::Text}, {"hostKeyId", ArgType::Text}, {"localPort", ArgType::U16}, {"username", ArgType::Text}, {"remotePath", ArgType::Text}, {"remotePlatform", ArgType::Text, true}};
constexpr ArgSpec k_vscode_prepare_remote[] = {{"sessionId", ArgType::Text}};
constexpr ArgSpec k_vscode_probe_tunnel[] = {{"localPort", ArgType::U16}};
// An empty payload is valid as far as this list goes; it is the service that refuses a stop with
// neither a session nor sufficient host details.
constexpr ArgSpec k_vscode_stop_remote[] = {{"liveSessionId", ArgType::Text, true}, {"host", ArgType::Text, true}, {"port", ArgType::U16, true}, {"username", ArgType::Text, true}, {"password", ArgType::Text, true}, {"privateKey", ArgType::Text, true}, {"passphrase", ArgType::Text, true}, {"socks5Proxy", ArgType::Text, true}, {"hostKeyIdentity", ArgType::Text, true}};

// Ties each name to its reply mode and key list; {} stands for a command that takes no keys. Names
// are in ascending byte order, so command_note_save comes before command_notes_list because '_'
// sorts before 's'. Seven commands are AtOnce, the rest Task. An array must be declared above to
// be used here, so a new command with arguments needs its k_ array first and then its row.
constexpr CommandSpec kCommands[] = {
    {"auth_await_callback", ReplyMode::Task, k_auth_await_callback},
    {"auth_clear_session", ReplyMode::Task, {}},
    {"auth_get_api_origin", ReplyMode::Task, {}},
    {"auth_get_credits", ReplyMode::Task, {}},
    {"auth_get_session", ReplyMode::Task, {}},
    {"auth_get_user_info", ReplyMode::Task, {}},
    {"auth_is_authenticated", ReplyMode::Task, {}},
    {"auth_login_cancel", ReplyMode::Task, {}},
    {"auth_login_start", ReplyMode::Task, k_auth_login_start},
    {"auth_logout_expired", ReplyMode::Task, {}},
    {"auth_set_session", ReplyMode::Task, k_auth_set_session},
    {"auth_validate_session", ReplyMode::Task, {}},
    {"clipboard_read_text", ReplyMode::Task, {}},
    {"clipboard_read_uploadable", ReplyMode::Task, {}},
    {"clipboard_write_text", ReplyMode::Task, k_clipboard_write_text},
    {"cloud_vm_list", ReplyMode::Task, {}},
    {"cloud_vm_set_display_name", ReplyMode::Task, k_cloud_vm_set_display_name},
    {"cloud_vm_ssh_access", ReplyMode::Task, k_cloud_vm_ssh_access},
    {"command_note_delete", ReplyMode::Task, k_command_note_delete},
    {"command_note_resolve_conflict", ReplyMode::Task, k_command_note_resolve_conflict},
    {"command_note_save", ReplyMode::Task, k_command_note_save},
    {"command_notes_list", ReplyMode::Task, k_command_notes_list},
    {"command_notes_supported", ReplyMode::Task, {}},
    {"feedback_submit", ReplyMode::Task, k_feedback_submit},
    {"fonts_list_monospace", ReplyMode::AtOnce, {}},
    {"fs_delete", ReplyMode::Task, k_fs_delete},
    {"fs_drives", ReplyMode::Task, {}},
    {"fs_home", ReplyMode::Task, {}},
    {"fs_open_in_file_manager", ReplyMode::Task, k_fs_open_in_file_manager},
    {"fs_read_dir", ReplyMode::Task, k_fs_read_dir},
    {"fs_rename", ReplyMode::Task, k_fs_rename},
    {"fs_stage_to_tmp", ReplyMode::Task, k_fs_stage_to_tmp},
    {"fs_write_text_file", ReplyMode::Task, k_fs_write_text_file},
    {"groups_create", ReplyMode::Task, k_groups_create},
    {"groups_delete", ReplyMode::Task, k_groups_delete},
    {"groups_get_all", ReplyMode::Task, {}},
    {"hosts_create", ReplyMode::Task, k_hosts_create},
    {"hosts_delete", ReplyMode::Task, k_hosts_delete},
    {"hosts_get_all", ReplyMode::Task, {}},
    {"hosts_purge_invalid_mesh_rows", ReplyMode::Task, {}},
    {"hosts_update", ReplyMode::Task, k_hosts_update},
    {"identities_create", ReplyMode::Task, k_identities_create},
    {"identities_delete", ReplyMode::Task, k_identities_delete},
    {"identities_get_all", ReplyMode::Task, {}},
    {"keychain_delete_password", ReplyMode::Task, {}},
    {"keychain_set_password", ReplyMode::Task, k_keychain_set_password},
    {"log_frontend", ReplyMode::Task, k_log_frontend},
    {"mcp_bridge_heartbeat", ReplyMode::Task, k_mcp_bridge_heartbeat},
    {"mcp_tool_reply", ReplyMode::Task, k_mcp_tool_reply},
    {"mesh_broker_status", ReplyMode::Task, {}},
    {"mesh_debug_info", ReplyMode::Task, {}},
    {"mesh_disable", ReplyMode::Task, {}},
    {"mesh_enable", ReplyMode::Task, k_mesh_enable},
    {"mesh_get_ssh_access_policy", ReplyMode::Task, {}},
    {"mesh_install_git", ReplyMode::Task, {}},
    {"mesh_list_devices", ReplyMode::Task, {}},
    {"mesh_list_ssh_access_devices", ReplyMode::Task, {}},
    {"mesh_peers", ReplyMode::Task, {}},
    {"mesh_ping_peer", ReplyMode::Task, k_mesh_ping_peer},
    {"mesh_platform_opt_out", ReplyMode::Task, {}},
    {"mesh_reset_identity", ReplyMode::Task, {}},
    {"mesh_revoke_device", ReplyMode::Task, k_mesh_revoke_device},
    {"mesh_security_account", ReplyMode::AtOnce, {}},
    {"mesh_security_events", ReplyMode::Task, k_mesh_security_events},
    {"mesh_security_events_ack", ReplyMode::Task, k_mesh_security_events_ack},
    {"mesh_self_private_key", ReplyMode::Task, {}},
    {"mesh_self_pubkey", ReplyMode::Task, {}},
    {"mesh_set_accepting_incoming", ReplyMode::Task, k_mesh_set_accepting_incoming},
    {"mesh_set_platform_opt_out", ReplyMode::Task, k_mesh_set_platform_opt_out},
    {"mesh_set_ssh_access_policy", ReplyMode::Task, k_mesh_set_ssh_access_policy},
    {"mesh_status", ReplyMode::Task, {}},
    {"notify_switch_tmux", ReplyMode::Task, k_notify_switch_tmux},
    {"opencode_cleanup_session", ReplyMode::Task, k_opencode_cleanup_session},
    {"opencode_prepare_tui", ReplyMode::Task, k_opencode_prepare_tui},
    {"opencode_workspace_backup", ReplyMode::Task, k_opencode_workspace_backup},
    {"opencode_workspace_create", ReplyMode::Task, k_opencode_workspace_create},
    {"opencode_workspace_default_path", ReplyMode::AtOnce, {}},
    {"opencode_workspace_delete", ReplyMode::Task, k_opencode_workspace_delete},
    {"opencode_workspace_ensure_default", ReplyMode::Task, {}},
    {"opencode_workspace_rename", ReplyMode::Task, k_opencode_workspace_rename},
    {"opencode_workspace_restore", ReplyMode::Task, k_opencode_workspace_restore},
    {"opencode_workspace_touch", ReplyMode::Task, k_opencode_workspace_touch},
    {"opencode_workspaces_list", ReplyMode::AtOnce, {}},
    {"port_forward_get", ReplyMode::Task, k_port_forward_get},
    {"port_forward_list", ReplyMode::Task, {}},
    {"port_forward_remove", ReplyMode::Task, k_port_forward_remove},
    {"port_forward_start_local", ReplyMode::Task, k_port_forward_start_local},
    {"port_forward_start_remote", ReplyMode::Task, k_port_forward_start_remote},
    {"port_forward_stop", ReplyMode::Task, k_port_forward_stop},
    {"pty_get_cwd", ReplyMode::Task, k_pty_get_cwd},
    {"pty_kill", ReplyMode::Task, k_pty_kill},
    {"pty_resize", ReplyMode::Task, k_pty_resize},
    {"pty_spawn", ReplyMode::Task, k_pty_spawn},
    {"pty_write", ReplyMode::Task, k_pty_write},
    {"read_text_file", ReplyMode::Task, k_read_text_file},
    {"recents_add", ReplyMode::Task, k_recents_add},
    {"recents_clear", ReplyMode::Task, {}},
    {"recents_load", ReplyMode::Task, {}},
    {"recents_remove", ReplyMode::Task, k_recents_remove},
    {"renderer_heartbeat", ReplyMode::AtOnce, k_renderer_heartbeat},
    {"set_always_on_top", ReplyMode::Task, k_set_always_on_top},
    {"set_native_theme", ReplyMode::Task, k_set_native_theme},
    {"settings_get", ReplyMode::Task, k_settings_get},
    {"settings_get_all", ReplyMode::Task, {}},
    {"settings_set", ReplyMode::Task, k_settings_set},
    {"sftp_cancel_transfer", ReplyMode::Task, k_sftp_cancel_transfer},
    {"sftp_connect", ReplyMode::Task, k_sftp_connect},
    {"sftp_connect_if_needed", ReplyMode::Task, k_sftp_connect_if_needed},
    {"sftp_connect_with_host", ReplyMode::Task, k_sftp_connect_with_host},
    {"sftp_delete", ReplyMode::Task, k_sftp_delete},
    {"sftp_disconnect", ReplyMode::Task, k_sftp_disconnect},
    {"sftp_download", ReplyMode::Task, k_sftp_download},
    {"sftp_drives", ReplyMode::Task, k_sftp_drives},
    {"sftp_home", ReplyMode::Task, k_sftp_home},
    {"sftp_list", ReplyMode::Task, k_sftp_list},
    {"sftp_mkdir", ReplyMode::Task, k_sftp_mkdir},
    {"sftp_rename", ReplyMode::Task, k_sftp_rename},
    {"sftp_upload", ReplyMode::Task, k_sftp_upload},
    {"share_create", ReplyMode::Task, k_share_create},
    {"share_list", ReplyMode::Task, {}},
    {"share_revoke", ReplyMode::Task, k_share_revoke},
    {"snippets_create", ReplyMode::Task, k_snippets_create},
    {"snippets_delete", ReplyMode::Task, k_snippets_delete},
    {"snippets_get_all", ReplyMode::Task, {}},
    {"ssh_connect", ReplyMode::Task, k_ssh_connect},
    {"ssh_disconnect", ReplyMode::Task, k_ssh_disconnect},
    {"ssh_resize", ReplyMode::Task, k_ssh_resize},
    {"ssh_session_start", ReplyMode::Task, k_ssh_session_start},
    {"ssh_session_stop", ReplyMode::Task, k_ssh_session_stop},
    {"ssh_set_initial_size", ReplyMode::Task, k_ssh_set_initial_size},
    {"ssh_trust_host_key", ReplyMode::Task, k_ssh_trust_host_key},
    {"ssh_write", ReplyMode::Task, k_ssh_write},
    {"sync_force_pull", ReplyMode::Task, k_sync_force_pull},
    {"sync_force_push", ReplyMode::Task, k_sync_force_push},
    {"sync_force_push_all_local", ReplyMode::Task, k_sync_force_push_all_local},
    {"sync_get_state", ReplyMode::Task, {}},
    {"sync_pull", ReplyMode::Task, k_sync_pull},
    {"sync_push", ReplyMode::Task, k_sync_push},
    {"sync_set_enabled", ReplyMode::Task, k_sync_set_enabled},
    {"sync_set_settings_push_pending", ReplyMode::Task, k_sync_set_settings_push_pending},
    {"sync_upgrade_plaintext_credentials", ReplyMode::Task, k_sync_upgrade_plaintext_credentials},
    {"terminal_flow_set_paused", ReplyMode::AtOnce, k_terminal_flow_set_paused},
    {"terminal_stream_register", ReplyMode::AtOnce, k_terminal_stream_register},
    {"tmux_kill_remote_session", ReplyMode::Task, k_tmux_kill_remote_session},
    {"track_event", ReplyMode::Task, k_track_event},
    {"update_check", ReplyMode::Task, {}},
    {"update_get_info", ReplyMode::Task, {}},
    {"update_global_shortcut", ReplyMode::Task, k_update_global_shortcut},
    {"update_reinstall_current", ReplyMode::Task, {}},
    {"update_restart_and_install", ReplyMode::Task, {}},
    {"vault_coverage_flush", ReplyMode::Task, {}},
    {"vault_coverage_migrate", ReplyMode::Task, k_vault_coverage_migrate},
    {"vault_coverage_resolve", ReplyMode::Task, k_vault_coverage_resolve},
    {"vault_coverage_restore", ReplyMode::Task, k_vault_coverage_restore},
    {"vault_coverage_status", ReplyMode::Task, {}},
    {"vault_create", ReplyMode::Task, k_vault_create},
    {"vault_crypto_status", ReplyMode::Task, {}},
    {"vault_forget_remembered_if_dead", ReplyMode::Task, {}},
    {"vault_get_cloud_state", ReplyMode::Task, {}},
    {"vault_lock", ReplyMode::Task, {}},
    {"vault_publish_meta", ReplyMode::Task, {}},
    {"vault_reset_begin", ReplyMode::Task, k_vault_reset_begin},
    {"vault_reset_cancel", ReplyMode::Task, {}},
    {"vault_reset_poll", ReplyMode::Task, {}},
    {"vault_rotation_abort", ReplyMode::Task, {}},
    {"vault_rotation_commit", ReplyMode::Task, {}},
    {"vault_rotation_create", ReplyMode::Task, k_vault_rotation_create},
    {"vault_rotation_quarantine", ReplyMode::Task, {}},
    {"vault_rotation_resolve_quarantine", ReplyMode::Task, k_vault_rotation_resolve_quarantine},
    {"vault_rotation_stage", ReplyMode::Task, k_vault_rotation_stage},
    {"vault_rotation_state", ReplyMode::Task, k_vault_rotation_state},
    {"vault_status", ReplyMode::Task, {}},
    {"vault_unlock", ReplyMode::Task, k_vault_unlock},
    {"vault_unlock_rotated", ReplyMode::Task, k_vault_unlock_rotated},
    {"vault_unlock_rotated_remembered", ReplyMode::Task, {}},
    {"vault_unlock_with_cloud_meta", ReplyMode::Task, k_vault_unlock_with_cloud_meta},
    {"vault_unlock_with_keychain", ReplyMode::Task, {}},
    {"vault_unlock_with_sample", ReplyMode::Task, k_vault_unlock_with_sample},
    {"vpn_start", ReplyMode::Task, k_vpn_start},
    {"vpn_status", ReplyMode::Task, {}},
    {"vpn_stop", ReplyMode::Task, {}},
    {"vscode_detect_local", ReplyMode::Task, {}},
    {"vscode_launch_remote", ReplyMode::Task, k_vscode_launch_remote},
    {"vscode_prepare_remote", ReplyMode::Task, k_vscode_prepare_remote},
    {"vscode_probe_tunnel", ReplyMode::Task, k_vscode_probe_tunnel},
    {"vscode_stop_remote", ReplyMode::Task, k_vscode_stop_remote},
};

}  // namespace

// The returned span points into kCommands and copies nothing. The array has static storage, so the
// span stays valid for the life of the program, and callers neither free nor alter it. The table
// itself sits in the unnamed namespace, which makes this function the way for other files to reach
// it.
std::span<const CommandSpec> command_specs() { return kCommands; }

}  // namespace kt
