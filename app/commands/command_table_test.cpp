// The page's command table as the groups add it: every name, its reply mode and its payload keys
// in decoding order with their types ("?" marks an optional key). The names and keys are the
// interface with web/, so the list is written out here in full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "app/commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/ports/shell_api.hpp"

namespace kt {
namespace {

// Turns an argument's declared type into the word used for it in the table. Most cases are fixed
// words, but Record and RecordList print the record's own name from the spec, so the argument of
// groups_create reads "group Group" and the first one of sync_push reads "actions SyncAction
// list". Renaming a record in a spec therefore fails the table test just as changing a type does.
std::string type_text(const ArgSpec& a) {
  switch (a.type) {
    case ArgType::Text: return "text";
    case ArgType::Bool: return "bool";
    case ArgType::U16: return "u16";
    case ArgType::U32: return "u32";
    case ArgType::U64: return "u64";
    case ArgType::Bytes: return "bytes";
    case ArgType::TextList: return "text list";
    case ArgType::TextMap: return "text map";
    case ArgType::JsonObject: return "object";
    case ArgType::JsonValue: return "json";
    case ArgType::Record: return std::string(a.record);
    case ArgType::RecordList: return std::string(a.record) + " list";
    case ArgType::Channel: return "channel";
  }
  // Reached only for a value that has no case above. The switch has no default label, which lets a
  // compiler that checks enum switches warn about a new ArgType; if the warning is missed, the "?"
  // lands where the type word belongs and matches no line of the expected list.
  return "?";
}

// Builds the one-line form in which the expected list is written: name, reply mode, then the
// arguments in the order the spec declares them. For example, fs_read_dir with a required path and
// an optional showHidden becomes "fs_read_dir task: path text, showHidden? bool". A command
// without arguments ends after its mode, as in "fs_home task".
std::string line_of(const CommandSpec& s) {
  // Every mode other than AtOnce is written as " task", so a further ReplyMode value would need
  // its own word here to be told apart from a task.
  std::string line = std::string(s.name) + (s.mode == ReplyMode::AtOnce ? " at once" : " task");
  for (std::size_t i = 0; i < s.args.size(); ++i) {
    const auto& a = s.args[i];
    // The colon is added inside the loop, before the first argument only, so an empty argument
    // list leaves no trailing colon. Later arguments get a comma instead.
    line += i == 0 ? ": " : ", ";
    // The question mark is attached to the key and not to the type: the required cols of
    // pty_resize gives "cols u16", while the optional shell of pty_spawn gives "shell? text".
    // Making a required key optional, or the other way round, thus changes the line and fails the
    // comparison.
    line += std::string(a.key) + (a.optional ? "? " : " ") + type_text(a);
  }
  return line;
}

// Holds a dispatcher filled by the same register_all_commands that lists every group, so the tests
// look at the joined table and not at one group's part of it. GoogleTest builds a new fixture for
// each test, so each starts from a fresh registration. The tests only read the specs; no command
// body runs, which is why the state needs no services.
class CommandTable : public ::testing::Test {
 protected:
  // The constructor body runs after all members are built, so d is ready here although it is
  // declared further down.
  CommandTable() { register_all_commands(d); }
  AppState state;
  HeadlessShell shell;
  // Must stay below state and shell: members are built in declaration order, and the dispatcher is
  // constructed from both. Destruction runs the other way, so d also goes before them.
  Dispatcher d{state, shell};
};

// Compares the whole table at once, so an added, removed or renamed command fails here, and so
// does a changed reply mode, key, key order, type or optional mark. Such a change has to be made
// in the list below as well, and in the page that sends the keys.
TEST_F(CommandTable, IsExactlyThePagesTable) {
  // The entries are sorted by command name in byte order, where an underscore comes before a
  // lowercase letter: command_note_save stands before command_notes_list, and set_native_theme
  // before settings_get. A new entry has to go in its sorted place. Long entries are split into
  // adjacent string literals that the compiler joins, so only the last piece of an entry is
  // followed by a comma. A comma left out between two entries would join them into one string, and
  // a comma inside a split entry would make two.
  const std::vector<std::string> expected = {
      "auth_await_callback task: reauthOnly? bool",
      "auth_clear_session task",
      "auth_get_api_origin task",
      "auth_get_credits task",
      "auth_get_session task",
      "auth_get_user_info task",
      "auth_is_authenticated task",
      "auth_login_cancel task",
      "auth_login_start task: provider text",
      "auth_logout_expired task",
      "auth_set_session task: sessionId text",
      "auth_validate_session task",
      "clipboard_read_text task",
      "clipboard_read_uploadable task",
      "clipboard_write_text task: text text",
      "cloud_vm_list task",
      "cloud_vm_set_display_name task: vmName text, displayName text",
      "cloud_vm_ssh_access task: vmName? text",
      "command_note_delete task: id text, authToken text",
      "command_note_resolve_conflict task: id text, resolution text, theirs? WireCommandNote, forkId? text,"
      " authToken text",
      "command_note_save task: note WireCommandNote, authToken text",
      "command_notes_list task: hostId text, commandId text",
      "command_notes_supported task",
      "feedback_submit task: request FeedbackSubmitRequest",
      "fonts_list_monospace at once",
      "fs_delete task: path text",
      "fs_drives task",
      "fs_home task",
      "fs_open_in_file_manager task: path text, reveal bool",
      "fs_read_dir task: path text, showHidden? bool",
      "fs_rename task: oldPath text, newPath text",
      "fs_stage_to_tmp task: srcPath text",
      "fs_write_text_file task: path text, content text",
      "groups_create task: group Group",
      "groups_delete task: id text",
      "groups_get_all task",
      "hosts_create task: host Host",
      "hosts_delete task: id text",
      "hosts_get_all task",
      "hosts_purge_invalid_mesh_rows task",
      "hosts_update task: id text, host Host",
      "identities_create task: identity Identity",
      "identities_delete task: id text",
      "identities_get_all task",
      "keychain_delete_password task",
      "keychain_set_password task: password text",
      "log_frontend task: level text, message text",
      "mcp_bridge_heartbeat task: didRemount bool",
      "mcp_server_info task",
      "mcp_server_regenerate_token task",
      "mcp_tool_reply task: requestId text, result? json, error? text",
      "mesh_broker_status task",
      "mesh_debug_info task",
      "mesh_device_label task",
      "mesh_disable task",
      "mesh_enable task: hostname text",
      "mesh_get_ssh_access_policy task",
      "mesh_install_git task",
      "mesh_list_devices task",
      "mesh_list_ssh_access_devices task",
      "mesh_peers task",
      "mesh_ping_peer task: tailnetIp text",
      "mesh_platform_opt_out task",
      "mesh_reset_identity task",
      "mesh_revoke_device task: nodeId text",
      "mesh_security_account at once",
      "mesh_security_events task: cursor u64, expectedAccount? text",
      "mesh_security_events_ack task: account text, cursor u64",
      "mesh_self_private_key task",
      "mesh_self_pubkey task",
      "mesh_set_accepting_incoming task: accept bool",
      "mesh_set_platform_opt_out task: optOut bool",
      "mesh_set_ssh_access_policy task: policy MeshSshAccessPolicy",
      "mesh_ssh_end_session task: id u64",
      "mesh_ssh_identity task",
      "mesh_ssh_sessions task",
      "mesh_status task",
      "notify_switch_tmux task: sessionId text, socket text, target text, isLocal bool",
      "opencode_cleanup_session task: sessionId text",
      "opencode_prepare_tui task: sessionId text, workspacePath? text, workspaceSettingsJson? text,"
      " resume? bool",
      "opencode_workspace_backup task: id text, destPath text",
      "opencode_workspace_create task: label text, path text",
      "opencode_workspace_default_path at once",
      "opencode_workspace_delete task: id text, deleteFiles bool",
      "opencode_workspace_ensure_default task",
      "opencode_workspace_rename task: id text, label text",
      "opencode_workspace_restore task: targetPath text, zipPath text",
      "opencode_workspace_touch task: id text",
      "opencode_workspaces_list at once",
      "port_forward_failure task: forwardId text",
      "port_forward_get task: forwardId text",
      "port_forward_list task",
      "port_forward_remove task: forwardId text",
      "port_forward_start_local task: forwardId text, sshId text, localPort u16, remoteHost text,"
      " remotePort u16",
      "port_forward_start_remote task: forwardId text, sshId text, remotePort u16, localHost text,"
      " localPort u16",
      "port_forward_stop task: forwardId text",
      "pty_get_cwd task: sessionId text",
      "pty_kill task: sessionId text",
      "pty_resize task: sessionId text, cols u16, rows u16",
      "pty_spawn task: sessionId text, cols u16, rows u16, shell? text, cwd? text, extraEnv? text map,"
      " startupCommand? text, bootstrapScript? text, bootstrapRecordId? text, bootstrapRecordHostId? text,"
      " args? text list",
      "pty_write task: sessionId text, data bytes",
      "read_text_file task: path text",
      "recents_add task: tab ClosedTab",
      "recents_clear task",
      "recents_load task",
      "recents_remove task: id text",
      "renderer_heartbeat at once: source? text, diagnostics? RendererDiagnostics",
      "set_always_on_top task: value bool",
      "set_native_theme task: mode text",
      "settings_get task: key text",
      "settings_get_all task",
      "settings_set task: key text, value text",
      "sftp_cancel_transfer task: taskId text",
      "sftp_connect task: sshSessionId text",
      "sftp_connect_if_needed task: sshSessionId text",
      "sftp_connect_with_host task: sftpId text, host text, port u16, username text, password? text,"
      " privateKeyPem? text, passphrase? text, socks5Proxy? text, hostKeyIdentity? text",
      "sftp_delete task: sftpId text, path text",
      "sftp_disconnect task: sftpId text",
      "sftp_download task: taskId text, sftpId text, remotePath text, localPath text",
      "sftp_drives task: sftpId text",
      "sftp_home task: sftpId text",
      "sftp_list task: sftpId text, path text",
      "sftp_mkdir task: sftpId text, path text",
      "sftp_rename task: sftpId text, oldPath text, newPath text",
      "sftp_upload task: taskId text, sftpId text, localPath text, remotePath text",
      "share_create task: args CreateShareArgs",
      "share_list task",
      "share_revoke task: shareToken text",
      "snippets_create task: snippet Snippet",
      "snippets_delete task: id text",
      "snippets_get_all task",
      "ssh_connect task: sessionId text, host text, port u16, username text, password? text, privateKey? text,"
      " passphrase? text",
      "ssh_disconnect task: sessionId text",
      "ssh_resize task: sessionId text, cols u16, rows u16",
      "ssh_session_start task: sessionId text, host text, port u16, username text, password? text,"
      " privateKey? text, passphrase? text, cols u16, rows u16, keepaliveInterval? u32, startupCommand? text,"
      " bootstrapScript? text, bootstrapRecordId? text, bootstrapRecordHostId? text, socks5Proxy? text,"
      " hostKeyIdentity? text, hostOs? text",
      "ssh_session_stop task: sessionId text",
      "ssh_set_initial_size task: sessionId text, cols u16, rows u16",
      "ssh_trust_host_key task: change HostKeyChange",
      "ssh_write task: sessionId text, data bytes",
      "sync_drop_queued_edit task: type text, id text",
      "sync_force_pull task: authToken text",
      "sync_force_push task: actions SyncAction list, authToken text",
      "sync_force_push_all_local task: authToken text",
      "sync_get_state task",
      "sync_pull task: authToken text",
      "sync_push task: actions SyncAction list, authToken text",
      "sync_set_enabled task: enabled bool",
      "sync_set_settings_push_pending task: pending bool",
      "sync_upgrade_plaintext_credentials task: authToken text",
      "terminal_flow_set_paused at once: sessionId text, paused bool",
      "terminal_stream_register at once: channel channel",
      "tmux_kill_remote_session task: tmuxName text, localKill? bool, liveSessionId? text, host? text,"
      " port? u16, username? text, password? text, privateKey? text, passphrase? text, socks5Proxy? text,"
      " hostKeyIdentity? text",
      "track_event task: eventName text, properties? object",
      "tray_available task",
      "update_check task",
      "update_get_info task",
      "update_global_shortcut task: shortcut text",
      "update_reinstall_current task",
      "update_restart_and_install task",
      "vault_coverage_flush task",
      "vault_coverage_migrate task: action text, confirmScalar bool",
      "vault_coverage_resolve task: keepMine bool, keepBoth? bool",
      "vault_coverage_restore task: store text, id text",
      "vault_coverage_status task",
      "vault_create task: password text, timeoutMinutes u32",
      "vault_crypto_status task",
      "vault_forget_remembered_if_dead task",
      "vault_get_cloud_state task",
      "vault_lock task",
      "vault_publish_meta task",
      "vault_reset_begin task: password text, timeoutMinutes u32",
      "vault_reset_cancel task",
      "vault_reset_poll task",
      "vault_rotation_abort task",
      "vault_rotation_commit task",
      "vault_rotation_create task: currentPassword text, newPassword text, upgrade? bool",
      "vault_rotation_quarantine task",
      "vault_rotation_resolve_quarantine task: requeue bool",
      "vault_rotation_stage task: acknowledgeDevices? bool",
      "vault_rotation_state task: refresh? bool",
      "vault_status task",
      "vault_unlock task: password text",
      "vault_unlock_rotated task: password text, oldPassword? text, restoreWithoutUnsent? bool",
      "vault_unlock_rotated_remembered task",
      "vault_unlock_with_cloud_meta task: password text, meta VaultMeta, timeoutMinutes u32",
      "vault_unlock_with_keychain task",
      "vault_unlock_with_sample task: password text, sampleCiphertext text, timeoutMinutes u32",
      "vpn_start task: config ProxyConfig, mode text",
      "vpn_status task",
      "vpn_stop task",
      "vscode_detect_local task",
      "vscode_launch_remote task: recordId text, hostKeyId text, localPort u16, username text, remotePath text,"
      " remotePlatform? text",
      "vscode_prepare_remote task: sessionId text",
      "vscode_probe_tunnel task: localPort u16",
      "vscode_stop_remote task: liveSessionId? text, host? text, port? u16, username? text, password? text,"
      " privateKey? text, passphrase? text, socks5Proxy? text, hostKeyIdentity? text",
  };
  // Every spec is turned into text before comparing, so a failure shows readable command lines and
  // not the fields of a struct.
  std::vector<std::string> actual;
  for (const auto* s : d.specs()) actual.push_back(line_of(*s));
  // ElementsAreArray checks length and position, not just membership. The dispatcher therefore has
  // to hand out its specs in the same name order as the list; the right commands in another order
  // would fail.
  EXPECT_THAT(actual, ::testing::ElementsAreArray(expected));
}

// Checks rules that the full list does not state outright: names are unique, their lengths stay
// within fixed bounds, and the set of commands answered at once is a closed one. Adding a command
// means raising the count here as well as extending the list above, and an at-once command also
// has to be named in the set at the end.
TEST_F(CommandTable, HasEveryCommandOnceWithSevenAtOnce) {
  // Both sets hold views and not copies, so the names must outlive them. They do, because the
  // dispatcher belongs to the fixture, which is destroyed only after the test body has returned.
  std::set<std::string_view> names;
  std::set<std::string_view> at_once;
  for (const auto* s : d.specs()) {
    // insert reports false in its second member when the name is already there, so a command
    // registered twice is caught and named in the message. The check does not stop the loop, so
    // one run reports every duplicate.
    EXPECT_TRUE(names.insert(s->name).second) << s->name;
    // Both bounds are tight. The shortest name is fs_home with 7 characters and the longest is
    // sync_upgrade_plaintext_credentials with 34, so a shorter or longer name fails until the
    // bound is moved.
    EXPECT_GE(s->name.size(), 7u);
    EXPECT_LE(s->name.size(), 34u);
    if (s->mode == ReplyMode::AtOnce) at_once.insert(s->name);
  }
  // Counts distinct names, since a set drops repeats. A duplicate would therefore not raise this
  // number; the insert check in the loop is what reports it.
  EXPECT_EQ(names.size(), 195u);
  // Names the members and not just their number, so swapping one at-once command for another fails
  // even though there would still be seven. The order written here does not matter, because both
  // sides are sorted sets.
  EXPECT_EQ(at_once, (std::set<std::string_view>{"terminal_stream_register", "terminal_flow_set_paused",
                                                 "renderer_heartbeat", "fonts_list_monospace", "mesh_security_account",
                                                 "opencode_workspaces_list", "opencode_workspace_default_path"}));
}

}  // namespace
}  // namespace kt
