// The texts the MCP client reads: the instructions, each tool's description and each parameter
// record's field descriptions. They are part of the interface, so they are kept verbatim here.
#include "app/services/mcp/mcp_texts.hpp"

namespace kt::mcp {

const char* const kInstructions =
    "Tools for inspecting and driving the KesTerminal app. Discovery: `list_hosts` returns the user's saved host "
    "registry (for opening new tabs against known servers); `list_terminals` returns the currently-open terminal tabs "
    "(for acting on tabs the user already opened by hand). Acting: `open_terminal_tab` to spawn a new tab from a saved "
    "host, `read_terminal_buffer` to read scrollback by session_id, `send_keys` to type into a tab (each send_keys "
    "call asks the user for explicit approval), `update_terminal_label` to rename an open tab by session_id (silent, "
    "no approval — an empty label clears the custom title; for renaming a SAVED host use update_host). Port "
    "forwarding: `list_port_forwards` shows the active local (-L) tunnels; `create_port_forward` / "
    "`update_port_forward` / `delete_port_forward` manage them on a connected ssh session (each mutation asks the user "
    "for approval, same gate as send_keys). Forwards are runtime-only and bound to a live SSH session — they are not "
    "persisted across restarts. Host registry: `add_host` / `update_host` / `delete_host` manage the saved hosts that "
    "`list_hosts` returns, including `startup_commands` (commands run automatically on connect — e.g. attach a tmux "
    "session). Entries are credential-less over MCP (the user supplies a password/key in the UI; stored credentials "
    "are never readable or writable here) and persist to the local DB + cloud sync. add/update ask for approval behind "
    "the same gate as send_keys; delete_host ALWAYS asks, even when auto-approve is on. Kestrune Mesh devices "
    "auto-appear in list_hosts as kind \"kestrune-mesh\" when they join the mesh — never add_host a copy of one; use "
    "update_host on the mesh entry (label/tags/startup_commands only) and open_terminal_tab with its id to connect "
    "through the mesh. Managed tmux sessions: `list_tmux_sessions` / `attach_tmux_session` / `create_tmux_session` / "
    "`rename_tmux_session` / `delete_tmux_session` manage the sidebar's Sessions section — cloud-synced records of "
    "tmux sessions on hosts. Prefer these over hand-rolling tmux through send_keys when the user talks about their "
    "saved sessions: attach reuses an existing tab instead of duplicating it, runs the record's bootstrap, and works "
    "on every host kind (mesh, Kestrune VM included). Do not rename a record's tmux session on the host via send_keys "
    "— the record keys on the tmux name. create/rename ask for approval; delete ALWAYS asks. The kvt_auth consent flag "
    "is never settable over MCP. Rules for driving a shell with send_keys/read_terminal_buffer: (1) Read before you "
    "send. Always read_terminal_buffer first to learn the tab's state — is a command still running, what prompt is "
    "showing (a normal PS1, or a PS2 / `dquote>` / `heredoc>` continuation prompt meaning a previous line is "
    "unfinished), and are you already inside tmux/screen. Then read again after sending to verify the effect. (2) The "
    "shell side does NOT interpret escapes. `text` is sent verbatim, so \"\\n\", \"\\t\", \"\\^U\" land as those "
    "literal characters, not newline/tab/Ctrl-U. To send a control key, encode it in `text` as a JSON unicode escape — "
    "a bare control byte is invalid JSON, so you write \\u0003 and the wire delivers the real byte (Ctrl-C = \\u0003, "
    "Ctrl-D = \\u0004, Ctrl-U = \\u0015, Ctrl-L = \\u000c, ESC = \\u001b, Tab = \\u0009). To press Enter, use "
    "append_newline:true rather than embedding a newline — it sends the real Enter byte (carriage return), which "
    "submits in shells and TUIs alike. (3) Drive tmux/screen either way, both work: `tmux <subcommand>` CLI calls "
    "(`tmux split-window -h`, `tmux select-layout tiled`, `tmux send-keys -t <pane> ...`, `tmux detach-client`) are "
    "prefix-independent and preferred for layout/window ops; or prefix key chords, sending the prefix byte then the "
    "key (default prefix Ctrl-b = \\u0002, e.g. detach with \\u0002d). Fall back to the CLI route if the user remapped "
    "the prefix. Remember the two join syntaxes: separate tmux processes from the shell use shell `;` (`tmux a ; tmux "
    "b`); chaining inside ONE tmux invocation uses tmux's `\\;` (`tmux a \\; b`). (4) Recover before continuing. If a "
    "stray quote/backtick or partial command left the shell in a continuation prompt or stuck state, send Ctrl-C "
    "(\\u0003), once or twice, then read_terminal_buffer to confirm you are back at a clean PS1 before sending "
    "anything else. Never pile more input onto a polluted line. (5) Full-screen TUIs (vim, htop, claude, opencode, "
    "fzf) work with the same two tools. Typing a message and pressing Enter is ONE send_keys call: the text plus "
    "append_newline:true (Enter is a carriage return under the hood, which TUIs accept as submit). Verify the submit "
    "by re-reading the buffer for the app's own reaction — your line echoed into its transcript, a busy/thinking "
    "indicator; text still shown in the input box means it did not send. There is no PS1 inside a TUI, so use the "
    "app's UI as the readiness signal (e.g. wait for its input prompt to render before typing), and recover from "
    "ambiguous states with ESC (\\u001b) or Ctrl-C (\\u0003) before retrying. (6) Don't over-ask. When the user's "
    "request can be satisfied directly in the current environment (e.g. they are already inside tmux and just want "
    "more panes), act — only stop to ask the user when a choice is genuinely ambiguous, irreversible, or destructive.";

// Each entry pairs a tool's name with its description, and the comma between them matters: without
// it the two adjacent literals would join into one string. The size is written out, so a
// nineteenth entry does not compile until the 18 is raised, while dropping an entry compiles and
// leaves an empty-initialized one at the end. Tool names recur inside other descriptions and in
// the instructions (list_hosts as the source of host ids, for example), so a rename has to follow
// those mentions too. Source line breaks add nothing to the text, so each word break needs its own
// space inside the quotes.
const ToolText kToolTexts[18] = {
    {"list_hosts",
     "List every host the user currently sees in KesTerminal's host list. Returns the host id (use this with the other "
     "tools), label, address, port, kind (\"ssh\", \"local\", \"kestrune-mesh\" or \"kestrune-vm\"), any user-supplied "
     "tags/notes/os, startup_commands (commands run automatically after connect; the first one runs on a plain "
     "connect), for mesh entries is_mesh_self / is_mesh_mobile flags (don't open a tab to either — self is this "
     "machine, mobile peers take no inbound SSH), and for kestrune-vm entries a vm_status field (\"running\", "
     "\"stopped\", ...). Mesh entries reflect devices CURRENTLY on the mesh — a device that left the mesh disappears "
     "from this list, exactly like the sidebar. kestrune-vm entries are the signed-in account's Kestrune cloud VMs: "
     "their IP and SSH key change across VM restarts, so the address shown is informational and may be stale — never "
     "re-save it with add_host or dial it yourself; open_terminal_tab resolves the current address fresh at open time. "
     "They are also read-only for update_host/delete_host. Credentials are never returned."},
    {"list_terminals",
     "List every terminal tab the user currently has open (not the saved-host registry — for that use list_hosts). "
     "Returns one row per tab with session_id, kind (\"ssh\" or \"local\"), is_opencode (true for the bundled opencode "
     "TUI itself — don't generally target it), label, host_address/host_port (for ssh tabs), status, and cwd (current "
     "working directory of the shell process — polled from the kernel for local tabs, sourced from OSC 7 for ssh tabs "
     "when the remote shell reports it). Use this to discover session ids of tabs the user opened manually so you can "
     "read_terminal_buffer / send_keys against them."},
    {"open_terminal_tab",
     "Open a new terminal tab connected to a saved host. Pass the host's id (from list_hosts) — every kind works "
     "through this one call: Kestrune Mesh device ids route through the mesh (mobile mesh peers are rejected, they "
     "take no inbound SSH), and Kestrune VM ids (kind \"kestrune-vm\") have their current IP and SSH key fetched from "
     "the VM API at open time (a VM known to be stopped is rejected — ask the user to start it first). The user sees a "
     "new terminal tab appear and become connected. Returns { session_id } once the tab is created — use that "
     "session_id with read_terminal_buffer and send_keys."},
    {"read_terminal_buffer",
     "Read the recent visible/scrollback text of a terminal tab (last N lines, default 200). Pass the session_id "
     "returned by open_terminal_tab or one you discovered via list_hosts → open_terminal_tab. ANSI escape codes are "
     "stripped by default. ALWAYS call this before send_keys to confirm the tab's state (whether a command is still "
     "running, the current prompt — PS1 / PS2 / a `dquote>` or `heredoc>` continuation prompt, whether you are inside "
     "tmux/screen) and call it again AFTER send_keys to verify the result. Sending keys blind is the most common cause "
     "of corrupting the shell line."},
    {"send_keys",
     "Send keystrokes to a terminal tab. The user is prompted to approve each send (this is your write access to live "
     "shells — every call surfaces a confirmation dialog). Set append_newline:true to press Enter after the text (do "
     "NOT put \\n or \\r in `text` to mean Enter). This sends the carriage-return byte a physical Enter key produces, "
     "so it submits in line-mode shells AND in full-screen TUIs (vim command line, claude, opencode): one call with "
     "the text plus append_newline:true is the whole 'type a message and press Enter' gesture. The `text` field is "
     "sent VERBATIM — no escape interpretation by the shell side. Sequences like \\n, \\t, \\^U, ^C are written to the "
     "shell as those literal characters; they are NOT turned into newline/tab/Ctrl-U. To send a control character, "
     "encode it in `text` as a JSON unicode escape — a bare control byte is invalid JSON, so you write \\u0003 and the "
     "wire delivers the real U+0003 byte. Common control codes: Ctrl-C (interrupt) = \\u0003, Ctrl-D (EOF) = \\u0004, "
     "Ctrl-U (clear line) = \\u0015, Ctrl-L (clear screen) = \\u000c, ESC = \\u001b, Tab (completion) = \\u0009, "
     "Backspace = \\u007f. Recovery after a mistake: if a stray quote/backtick left the shell in a continuation prompt "
     "(`dquote>`, `quote>`, `heredoc>`) or a command is stuck, send Ctrl-C (\\u0003) — once or twice — to abort, then "
     "read_terminal_buffer to confirm you are back at a clean PS1 before continuing. In a TUI, verify a submit landed "
     "by re-reading the buffer for the app's own acknowledgment (your line echoed into its transcript, a busy/thinking "
     "indicator) — text still sitting in the input box means it did NOT send; if the UI state is ambiguous, ESC "
     "(\\u001b) or Ctrl-C (\\u0003) first to reach a known state, never pile on more keystrokes. For tmux/screen you "
     "have two routes, both work: (1) `tmux <subcommand>` CLI calls (e.g. `tmux split-window -h`, `tmux select-layout "
     "tiled`, `tmux detach-client`) — prefix-independent, preferred for layout/window ops since it never depends on "
     "the user's prefix key; (2) prefix key chords — send the prefix byte then the key, e.g. detach with \\u0002d "
     "(Ctrl-b then d). The default tmux prefix is Ctrl-b = \\u0002; if the user remapped it the chord route may miss, "
     "so fall back to the CLI route when unsure. Note two distinct join syntaxes: multiple separate tmux processes "
     "from the shell use shell `;` (`tmux a ; tmux b`), while chaining commands inside ONE tmux invocation uses tmux's "
     "own `\\;` separator (`tmux a \\; b \\; c`). Returns { sent: true|false, reason?: string }."},
    {"update_terminal_label",
     "Rename an open terminal tab: sets the custom label shown as the tab's title. Pass the session_id from "
     "list_terminals (only ssh/local terminal tabs can be renamed — the same set list_terminals returns) and the new "
     "label. Pass an empty label (\"\") to clear a previous custom label so the tab falls back to its host-derived "
     "title. This edits the OPEN tab only — the saved host's label is separate (use update_host for that). Applied "
     "silently with no approval dialog (it changes nothing but the tab title), and the label persists across app "
     "restarts for tabs the app restores. Returns { updated: true }, or { updated: false, reason } when no open tab "
     "has that session_id."},
    {"list_port_forwards",
     "List the active local port forwards (SSH -L tunnels) the app currently holds. Each row has id (use it with "
     "update_port_forward / delete_port_forward), ssh_id (the SSH session_id from list_terminals that the tunnel is "
     "multiplexed over), forward_type (\"local\"), local_port (bound on 127.0.0.1), remote_host, remote_port, and "
     "status (\"active\" or \"error\"). Stopped forwards are omitted. Port forwards are runtime-only: they live on a "
     "connected SSH session and are torn down when that tab closes — they are not persisted across app restarts."},
    {"create_port_forward",
     "Create a local port forward (SSH -L) on a connected SSH tab: binds 127.0.0.1:<local_port> locally and tunnels "
     "every connection to <remote_host>:<remote_port> as reached FROM the remote server, multiplexed over the live SSH "
     "session. Pass session_id of a CONNECTED ssh tab (from list_terminals; local/sftp/opencode tabs can't tunnel). "
     "remote_host is resolved on the remote side, so \"localhost\" means the SSH server itself. The user is prompted "
     "to approve the new tunnel (same approval gate as send_keys). Returns { created: true, forward } with the "
     "generated forward id, or { created: false, reason } if the user denies."},
    {"update_port_forward",
     "Modify an existing local port forward, identified by forward_id (from list_port_forwards). Supply only the "
     "fields you want to change (local_port / remote_host / remote_port); omitted fields keep their current value. "
     "Implemented as stop-then-recreate on the same SSH session and same forward id, so the tunnel briefly drops while "
     "it rebinds. The forward's SSH session must still be connected. The user is prompted to approve (same gate as "
     "send_keys). Returns { updated: true, forward } or { updated: false, reason } on denial."},
    {"delete_port_forward",
     "Stop and remove a local port forward by forward_id (from list_port_forwards), releasing the local 127.0.0.1 port "
     "it bound. The user is prompted to approve (same gate as send_keys). Idempotent on the backend: a "
     "missing/already-stopped forward still resolves successfully. Returns { deleted: true } or { deleted: false, "
     "reason } on denial."},
    {"add_host",
     "Save a new SSH host in KesTerminal's host registry. Required: label, address. Optional: port (default 22), "
     "username, tags, notes, os, startup_commands ([{name?, command}] — run automatically after the session shell is "
     "ready; the first one runs on a plain connect, e.g. [{\"command\": \"tmux attach -t dev || tmux new -s dev\"}]). "
     "NOT for Kestrune Mesh devices: mesh nodes auto-appear in list_hosts (kind \"kestrune-mesh\") once they join the "
     "mesh, and a manually-added copy of a mesh address connects direct (not through the mesh) and times out — attach "
     "startup_commands to the mesh entry with update_host instead. The entry is created WITHOUT credentials, and "
     "connecting to it FAILS with \"No authentication method provided\" until the user picks a password/key in the "
     "host editor — after add_host, tell the user to do that; do not retry the connection. Persisted to the local DB "
     "and cloud-synced to the user's other devices. The user is prompted to approve (same gate as send_keys). Returns "
     "{ created: true, host_id } — usable with open_terminal_tab — or { created: false, reason } on denial."},
    {"update_host",
     "Edit the non-credential fields of a saved host, identified by host_id (from list_hosts). Supply only the fields "
     "you want to change; omitted fields keep their current value (same semantics as update_port_forward). Editable: "
     "label, address, port, username, tags, notes, os, startup_commands. startup_commands REPLACES the whole list ([] "
     "clears it); row identity follows the command string, so re-sending an unchanged command (even with a new name) "
     "updates the same row in place instead of creating a duplicate; pass an empty string to clear notes/os. Kestrune "
     "Mesh entries (kind \"kestrune-mesh\") are supported — this is how you attach a startup command (e.g. tmux "
     "attach) to a mesh-joined device — but only label, tags and startup_commands are editable for them; "
     "address/port/username are owned by the mesh protocol. The stored password / private key are never touched or "
     "returned. Changes cloud-sync to the user's other devices. The user is prompted to approve (same gate as "
     "send_keys). Returns { updated: true } or { updated: false, reason } on denial."},
    {"delete_host",
     "Delete a saved host from the registry by host_id (from list_hosts). Destructive: the deletion also cloud-syncs "
     "to the user's other devices. The user is ALWAYS asked to confirm — this tool ignores the auto-approve toggle "
     "that covers send_keys/port-forward/add/update. Kestrune Mesh entries cannot be deleted (they exist while the "
     "device is on the mesh). Open tabs connected to the host are not affected. Returns { deleted: true } or { "
     "deleted: false, reason } on denial."},
    {"list_tmux_sessions",
     "List the user's managed tmux session records (the sidebar's Sessions section) — cloud-synced bookmarks of tmux "
     "sessions on hosts. Each row has record_id (use with the other tmux tools), name (display name), tmux_name (the "
     "actual tmux session name on the host; stable), host_id plus host_label/host_kind when the host resolves on this "
     "device (any kind: ssh, local, kestrune-mesh, kestrune-vm; absent label/kind = dangling record, attach will fail "
     "until the user repoints it), optional cwd / startup_command / launch_claude / launch_opencode / launch_kescode / "
     "launch_codex / launch_pi / kvt_auth, the opencode-family switches background_subagents and "
     "auto_approve_permissions (only meaningful with launch_opencode / launch_kescode; a literal true, absent = off, "
     "and inert on a record whose winning agent is another one), the launch_kescode-only switches kescode_beta / "
     "kescode_alpha (install/update KesCode from its npm beta / alpha tag instead of latest) and kescode_pure_async "
     "(launches KesCode with KESCODE_PURE_ASYNC=1, pure async mode as its default), and attached_session_id + "
     "attached_status when a terminal tab for the record is currently open (use that session_id directly with "
     "read_terminal_buffer / send_keys). kvt_auth is read-only consent granted by the user in the app — it can never "
     "be set over MCP."},
    {"attach_tmux_session",
     "Open (or focus) the terminal tab for a managed tmux session record, by record_id from list_tmux_sessions. If a "
     "tab for the record already exists it is focused and returned instead of opening a duplicate (a dead tab is "
     "reconnected in place) — reused:true tells you that happened. Otherwise this connects to the record's host "
     "through the same path as open_terminal_tab (mesh routing and Kestrune-VM fresh IP/key resolution included; a VM "
     "known to be stopped is rejected — ask the user to start it), runs the record's bootstrap over an SSH exec "
     "channel (installs tmux if missing; on first attach creates the session in its cwd and types its startup command "
     "/ launches its agent), and attaches. Returns { session_id, reused, tmux_name } — use session_id with "
     "read_terminal_buffer / send_keys."},
    {"create_tmux_session",
     "Create a new managed tmux session record, optionally attaching right away (attach:true). Required: name (display "
     "name), host_id (from list_hosts — any kind: ssh, local, kestrune-mesh, kestrune-vm). Optional: cwd (directory on "
     "the host the tmux session starts in), startup_command (one line typed into the pane when the tmux session is "
     "first created), launch_claude / launch_opencode / launch_kescode / launch_codex / launch_pi (install + launch "
     "that coding agent in the pane on first attach; kescode is Kestrune's own coding agent, npm-updated to the newest "
     "release on every create/rebuild; codex is OpenAI's Codex CLI, started with approvals and sandboxing disabled; pi "
     "is the pi.dev coding agent, npm-installed and launched with its conversation-archiver package). startup_command "
     "and the five launch flags are ALL mutually exclusive with each other — they share the pane's stdin, so supply at "
     "most one. background_subagents and auto_approve_permissions are extra switches for the opencode family only "
     "(honored with launch_opencode / launch_kescode, ignored otherwise): background_subagents launches the agent with "
     "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true so it can keep sub-agents running in the background, "
     "auto_approve_permissions starts it in its auto permission mode (--auto) so an unattended pane never stalls on a "
     "permission prompt. kescode_beta is a launch_kescode-only switch: install and update KesCode from its npm beta "
     "tag (@kestrune/kescode@beta) instead of the latest stable release, so the session dogfoods upcoming builds "
     "(ignored for every other agent). kescode_pure_async is another launch_kescode-only switch: launch KesCode with "
     "KESCODE_PURE_ASYNC=1 so the session starts in pure async mode (every bash and sub-agent task call runs in the "
     "background and reports back when done); it is only a default — the user can still turn the mode off inside "
     "KesCode (Ctrl+P), and older KesCode builds ignore it (ignored for every other agent). The record cloud-syncs to "
     "the user's other devices. The user is prompted to approve (same gate as add_host/send_keys). kvt_auth (Kestrune "
     "token delivery to the remote opencode/kescode/pi) can NOT be enabled here — it needs the user's explicit trust "
     "confirmation in the app's own dialog; point the user at the sidebar's session editor if they want it. Returns { "
     "created: true, record_id, tmux_name, session_id? (when attach landed), attach_skipped? (why the attach part "
     "didn't happen — the record still exists) } or { created: false, reason } on denial."},
    {"rename_tmux_session",
     "Rename a managed tmux session record's DISPLAY name (record_id from list_tmux_sessions). Updates the record and "
     "any open tab's title. Deliberately does NOT rename the tmux session on the host — tmux_name stays stable because "
     "live-tab joins and conversation-name sync key on it; renaming the remote session with send_keys would break that "
     "link. The user is prompted to approve (same gate as create_tmux_session). Returns { renamed: true } or { "
     "renamed: false, reason }."},
    {"delete_tmux_session",
     "Delete a managed tmux session record by record_id (from list_tmux_sessions). Removes only the RECORD: the tmux "
     "session on the host keeps running and any open tab stays open (detach or kill it via send_keys separately if the "
     "user asks). The deletion cloud-syncs to the user's other devices, so the user is ALWAYS asked to confirm — this "
     "tool ignores the auto-approve toggle. Returns { deleted: true } or { deleted: false, reason }."},
};

// Describes one row of a startup_commands list, the record whose fields are in
// kMcpStartupCommandFields. A rewrite replaces the whole list, yet rows are matched by their
// command string: sending an unchanged command under a new name updates the row that holds it,
// while an edited command string matches no old row. The \n escapes are real line breaks for the
// reader and fall independently of the source lines: "internal " and "per-row id is not" come out
// on one line, and the break follows "not".
const char* const kStartupCommandDescription =
    "One startup command as exposed over MCP: the user-facing name (may\nbe empty) and the shell command. The internal "
    "per-row id is not\nexposed — `update_host` replaces the whole list, so the model never\nneeds to address a single "
    "row. The renderer keeps row identity\nstable across rewrites by matching on the command string "
    "(see\ntoStartupCommands in mcp-bridge), so repeated update_host calls\nwith the same commands don't churn ids — "
    "churned ids used to\nduplicate the list on every cloud-sync merge.";

// Each row of these parameter tables gives, in this order, the key a client sends, the value's
// type, whether it may be left out, and the text that explains it. Key and text are both string
// literals, so swapping them would still compile. The bound should equal the number of rows: one
// row too many is an error, but one too few leaves a blank row at the end. The id taken here names
// a saved host; the tool answers with a session_id, which is the id the buffer and key tools take,
// so the two kinds are not interchangeable.
const FieldSpec kOpenTerminalTabInputFields[1] = {
    {"host_id", FieldType::Text, Presence::Required, "Host id from `list_hosts`."},
};

// Only the session is required. The limits on `lines` are given in prose, not in the row's type:
// leaving it out means 200 lines, and asking for 9000 gives at most 5000. The 200 also appears in
// the read_terminal_buffer entry of kToolTexts, so a new default has to be written in both places.
// The session may be one the user opened by hand, since list_terminals gives ids for those tabs as
// well.
const FieldSpec kReadTerminalBufferInputFields[2] = {
    {"session_id", FieldType::Text, Presence::Required,
     "session id returned by `open_terminal_tab`, or any active\nterminal tab's session id."},
    {"lines", FieldType::U32, Presence::OptionalNullDefault,
     "How many trailing lines to return (default 200, capped at 5000)."},
};

const FieldSpec kSendKeysInputFields[3] = {
    {"session_id", FieldType::Text, Presence::Required, "Target terminal session id."},
    {"text", FieldType::Text, Presence::Required,
     "Text to send, written through verbatim: the shell side does no\nescape interpretation, so "
     "\"\\n\"/\"\\t\"/\"\\^U\" arrive as those literal\ncharacters (NOT newline/tab/Ctrl-U), and \"C-b\"/\"Ctrl+B\" "
     "arrive as\nliteral text, not a control key. To send a control key, encode it\nas a JSON unicode escape (a bare "
     "control byte is invalid JSON):\nCtrl+<letter> is \\u00NN with NN = 01..1a (Ctrl+A=\\u0001,\nCtrl+B=\\u0002, ... "
     "Ctrl+Z=\\u001a); ESC=\\u001b, Tab=\\u0009,\nBackspace=\\u007f. Example: detach a tmux session by "
     "sending\n\"\\u0002d\" (Ctrl-b then d) in one call."},
    {"append_newline", FieldType::Flag, Presence::OptionalNullDefault,
     "When true, press Enter after the text by sending '\\r' — the\ncarriage return a physical Enter key produces. "
     "Submits a shell\ncommand line and equally submits input in full-screen TUIs\n(claude, opencode, vim's command "
     "line). This is the ONLY way to\nsend Enter — never embed a literal newline in `text` for that\npurpose. Default "
     "false."},
};

// The label is Required although it may be empty, because the two cases mean different things: an
// empty string is an explicit request to drop the custom title, and with the key mandatory it
// cannot be confused with a forgotten argument. This differs from update_host, where a missing
// label means keep the current one. The id has to be that of an open tab; a saved host's label is
// changed through update_host and its host_id instead.
const FieldSpec kUpdateTerminalLabelInputFields[2] = {
    {"session_id", FieldType::Text, Presence::Required, "Target terminal session id (from `list_terminals`)."},
    {"label", FieldType::Text, Presence::Required,
     "New tab label. An empty string (\"\") clears the custom label and\nthe tab falls back to its host-derived "
     "title."},
};

const FieldSpec kCreatePortForwardInputFields[4] = {
    {"session_id", FieldType::Text, Presence::Required,
     "SSH session id of a CONNECTED ssh tab (from `list_terminals`).\nThe tunnel is multiplexed over this session; "
     "local/sftp/opencode\ntabs are rejected."},
    {"local_port", FieldType::U16, Presence::Required,
     "Local TCP port to bind on 127.0.0.1 (1-65535). Must not already be\nheld by another active forward."},
    {"remote_host", FieldType::Text, Presence::Required,
     "Target host, resolved FROM the remote server (so \"localhost\" means\nthe SSH server itself)."},
    {"remote_port", FieldType::U16, Presence::Required, "Target port on `remote_host` (1-65535)."},
};

// Has the same three target fields as the create record, but here each is optional and leaving one
// out keeps its value. Sending forward_id with only local_port 8081 moves the local end and leaves
// the remote host and port alone. There is no session_id row, because the forward is rebuilt on
// the SSH session it already uses; moving it to another session takes a delete and a create. The
// forward keeps its id through the rebuild, so a client can go on using the one it holds.
const FieldSpec kUpdatePortForwardInputFields[4] = {
    {"forward_id", FieldType::Text, Presence::Required, "id of the forward to modify (from `list_port_forwards`)."},
    {"local_port", FieldType::U16, Presence::OptionalNullDefault,
     "New local bind port (1-65535). Omit to keep the current one."},
    {"remote_host", FieldType::Text, Presence::OptionalNullDefault, "New remote host. Omit to keep the current one."},
    {"remote_port", FieldType::U16, Presence::OptionalNullDefault,
     "New remote port (1-65535). Omit to keep the current one."},
};

// The id is the forward's own, from list_port_forwards, not the ssh_id in the same row, which
// names the session carrying the tunnel. One session can carry several forwards, so a session id
// would not say which to stop. The tool's description promises success for a forward that is
// already gone, so a repeated call is not an error to the client.
const FieldSpec kDeletePortForwardInputFields[1] = {
    {"forward_id", FieldType::Text, Presence::Required, "id of the forward to stop (from `list_port_forwards`)."},
};

// Only label and address are Required. The defaults of the optional fields, 22 for the port and
// "root" for the user name, are written in the text and not in the row, so they have to be kept in
// step with whatever fills them in; the 22 is repeated in the add_host description. No row takes a
// password or key, which matches the statement that entries are created without credentials. The
// startup_commands example is JSON once the source escapes are removed, and its object keys are
// those of kMcpStartupCommandFields.
const FieldSpec kAddHostInputFields[8] = {
    {"label", FieldType::Text, Presence::Required, "Display label for the new host (required)."},
    {"address", FieldType::Text, Presence::Required, "Hostname or IP address (required)."},
    {"port", FieldType::U16, Presence::OptionalNullDefault, "SSH port. Defaults to 22."},
    {"username", FieldType::Text, Presence::OptionalNullDefault, "SSH username. Defaults to \"root\"."},
    {"tags", FieldType::TextList, Presence::OptionalNullDefault, "Free-form tags."},
    {"notes", FieldType::Text, Presence::OptionalNullDefault, "Free-form notes."},
    {"os", FieldType::Text, Presence::OptionalNullDefault, "Operating system label (e.g. \"linux\")."},
    {"startup_commands", FieldType::StartupCommands, Presence::OptionalNullDefault,
     "Commands run automatically after the session shell is ready.\nThe FIRST entry runs on a plain connect; "
     "additional entries show\nas named alternatives in the sidebar. Example:\n[{\"name\": \"dev session\", "
     "\"command\": \"tmux attach -t dev || tmux new -s dev\"}]"},
};

// The host_id followed by the same eight fields as kAddHostInputFields, in the same order, with
// label and address now optional; a field added to one table probably belongs in the other. A
// value can be left out (kept), sent empty (cleared) or sent filled (replaced), and the text
// offers clearing only for tags, notes, os and startup_commands. Lists are replaced, not merged:
// sending ["a"] for a host tagged "a" and "b" leaves just "a", so adding a tag means sending the
// old ones along. The narrower set of fields editable on mesh entries is given only in the tool's
// description.
const FieldSpec kUpdateHostInputFields[9] = {
    {"host_id", FieldType::Text, Presence::Required, "Host id to edit (from `list_hosts`)."},
    {"label", FieldType::Text, Presence::OptionalNullDefault, "New label. Omit to keep the current one."},
    {"address", FieldType::Text, Presence::OptionalNullDefault, "New address. Omit to keep the current one."},
    {"port", FieldType::U16, Presence::OptionalNullDefault, "New SSH port. Omit to keep the current one."},
    {"username", FieldType::Text, Presence::OptionalNullDefault, "New SSH username. Omit to keep the current one."},
    {"tags", FieldType::TextList, Presence::OptionalNullDefault,
     "Replacement tag set ([] clears). Omit to keep the current tags."},
    {"notes", FieldType::Text, Presence::OptionalNullDefault,
     "New notes (\"\" clears). Omit to keep the current notes."},
    {"os", FieldType::Text, Presence::OptionalNullDefault, "New OS label (\"\" clears). Omit to keep the current one."},
    {"startup_commands", FieldType::StartupCommands, Presence::OptionalNullDefault,
     "Replacement startup-command list ([] clears). Omit to keep the\ncurrent list. The FIRST entry runs on a plain "
     "connect."},
};

// Takes the same host id as open_terminal_tab and update_host. Nothing in the row says that
// confirmation is always asked for or that mesh entries are refused; those rules are in the
// delete_host description and partly in the instructions, so a change to them belongs there.
const FieldSpec kDeleteHostInputFields[1] = {
    {"host_id", FieldType::Text, Presence::Required, "Host id to delete (from `list_hosts`)."},
};

// A record id stands for a saved tmux bookmark, so it is neither the host's id nor the session_id
// of an open tab. The host is not asked for, because the record already holds it. Calling again
// with the same id does not open a second tab: the description has the existing one returned with
// reused:true, and its session_id is what the buffer and key tools take.
const FieldSpec kAttachTmuxSessionInputFields[1] = {
    {"record_id", FieldType::Text, Presence::Required, "Record id from `list_tmux_sessions`."},
};

// Only name and host_id are Required. startup_command and the launch flags choose what runs in the
// pane, at most one of them, while rows such as opencode_major and kescode_beta only modify a
// particular agent. Each row stands alone, so those links exist only in the text. For
// opencode_major an absent value reads two ways: 1 for a record being created, 2 for one stored
// without the field. That is why the 1 is stored explicitly; otherwise a new record would later
// read as 2. There is no kvt_auth row, because that consent cannot be set over MCP.
const FieldSpec kCreateTmuxSessionInputFields[16] = {
    {"name", FieldType::Text, Presence::Required, "Display name for the session record."},
    {"host_id", FieldType::Text, Presence::Required,
     "Target host id from `list_hosts` (any kind, including\nkestrune-mesh / kestrune-vm)."},
    {"cwd", FieldType::Text, Presence::Optional, "Directory on the host the tmux session starts in (absolute path)."},
    {"startup_command", FieldType::Text, Presence::Optional,
     "One command line typed into the pane when the tmux session is\nfirst created (not re-run on later attaches). "
     "Mutually exclusive\nwith launch_claude / launch_opencode / launch_kescode (same pane\nstdin)."},
    {"launch_claude", FieldType::Flag, Presence::Optional,
     "Install + launch Claude Code in the pane on first attach.\nMutually exclusive with the other launch flags and "
     "startup_command."},
    {"launch_opencode", FieldType::Flag, Presence::Optional,
     "Install + launch opencode in the pane on first attach.\nMutually exclusive with the other launch flags and "
     "startup_command."},
    {"opencode_major", FieldType::U8, Presence::Optional,
     "OpenCode major line when launch_opencode is true: 1 (default for new\nrecords, persisted explicitly as 1, "
     "opencode-ai@1) or 2 (@opencode/cli@2).\nExisting records without this field resolve as 2 for "
     "compatibility.\nIgnored unless launch_opencode is true."},
    {"launch_kescode", FieldType::Flag, Presence::Optional,
     "Install + launch KesCode (@kestrune/kescode, Kestrune's coding\nagent) in the pane on first attach — npm-updated "
     "to the newest\nrelease on every session create/rebuild. Mutually exclusive with\nthe other launch flags and "
     "startup_command."},
    {"launch_codex", FieldType::Flag, Presence::Optional,
     "Install + launch OpenAI's Codex CLI in the pane on first attach,\nstarting it with approvals and sandboxing "
     "disabled. Mutually\nexclusive with the other launch flags and startup_command."},
    {"launch_pi", FieldType::Flag, Presence::Optional,
     "Install + launch the pi coding agent (@earendil-works/pi-coding-agent,\nthe pi.dev harness) in the pane on first "
     "attach — npm-installed and\nlaunched with its conversation-archiver package. Mutually exclusive\nwith the other "
     "launch flags and startup_command."},
    {"attach", FieldType::Flag, Presence::Optional, "Attach right after creating (default false)."},
    {"background_subagents", FieldType::Flag, Presence::Optional,
     "Only meaningful with launch_opencode / launch_kescode: launch the\nagent with "
     "OPENCODE_EXPERIMENTAL_BACKGROUND_SUBAGENTS=true so it\ncan keep sub-agents running in the background (newer "
     "builds of both\nagents already default this on). Ignored, and never persisted, for\nany other agent."},
    {"auto_approve_permissions", FieldType::Flag, Presence::Optional,
     "Only meaningful with launch_opencode / launch_kescode: start the\nagent in its auto permission mode (--auto) so "
     "an unattended pane\nnever stalls on a permission prompt — the same intent as the\nClaude Code / Codex launch "
     "lines, which disable their approval\ngates unconditionally. opencode's flag is probed before use, so a\nbuild "
     "without it simply starts normally. Ignored, and never\npersisted, for any other agent."},
    {"kescode_beta", FieldType::Flag, Presence::Optional,
     "Only meaningful with launch_kescode: install and update KesCode from\nits npm beta tag (@kestrune/kescode@beta) "
     "instead of the latest\nstable release, so the session dogfoods upcoming builds. Ignored,\nand never persisted, "
     "for any other agent (the opencode fork\npublishes no beta tag)."},
    {"kescode_alpha", FieldType::Flag, Presence::Optional,
     "KesCode-only npm alpha channel (@kestrune/kescode@alpha).\nMutually exclusive with kescode_beta; both absent "
     "means stable latest."},
    {"kescode_pure_async", FieldType::Flag, Presence::Optional,
     "Only meaningful with launch_kescode: launch KesCode with\nKESCODE_PURE_ASYNC=1 so a checkout without a saved "
     "setting starts in\npure async mode (every bash / task call runs in the background). A\nlaunch default only: "
     "Ctrl+P in KesCode can still turn it off. Older\nKesCode builds ignore it. Ignored, and never persisted, for any "
     "other\nagent."},
};

// Both fields are Required, and unlike a tab label, the text gives an empty name no special
// meaning. The name is the display name only. The tmux session's own name on the host is a
// separate value, tmux_name, which has to stay as it is because open tabs are matched to their
// record by it; a client that renamed the remote session as well would break that match.
const FieldSpec kRenameTmuxSessionInputFields[2] = {
    {"record_id", FieldType::Text, Presence::Required, "Record id from `list_tmux_sessions`."},
    {"name", FieldType::Text, Presence::Required, "New display name for the record."},
};

// The id selects the record and nothing else: the tmux session on the host goes on running and an
// open tab stays open. Ending the remote session is a separate step through send_keys. As with
// delete_host, the rule that the user is always asked is in the tool's description and the
// instructions, not in this table.
const FieldSpec kDeleteTmuxSessionInputFields[1] = {
    {"record_id", FieldType::Text, Presence::Required, "Record id from `list_tmux_sessions`."},
};

// Fields of one row in a startup_commands list, used by both add_host and update_host. The three
// rows differ in presence on purpose: a missing name may count as empty, a command has to be
// there, and a missing singleton must stay missing. Giving singleton a default of false would
// erase the difference its text describes between never set and switched off, and rows passed
// through add_host or update_host would come out altered. The command string is also what
// identifies a row across rewrites, so editing it is not the same as renaming the row.
const FieldSpec kMcpStartupCommandFields[3] = {
    {"name", FieldType::Text, Presence::OptionalEmptyDefault, "Display name for the command (optional, may be empty)."},
    {"command", FieldType::Text, Presence::Required, "Shell command run after the session shell is ready."},
    {"singleton", FieldType::Flag, Presence::Optional,
     "Per-command singleton flag (issue #300): when true, the sidebar launch\nfocuses an existing live tab for this "
     "command instead of opening a\nduplicate.\nAbsent means never set (it behaves as off, the legacy row shape); "
     "absent\nand false stay distinct, so add_host / update_host pass rows through\nwithout rewriting them."},
};

}  // namespace kt::mcp
