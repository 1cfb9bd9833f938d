// Recently closed tabs (the 20 newest are kept) and coding-agent workspace rows. Both lists
// are all-or-nothing: a row that does not read fails the call.
#include "app/services/database/database.hpp"
#include "app/services/database/database_rows.hpp"

namespace kt {

namespace {

// The row reader addresses columns by position, so this order is a contract: host_port is seventh
// here and therefore index 6 in row_to_tab. The INSERT uses the same list, so its ?1 to ?10 follow
// it too. Adding or moving a column means changing all three together.
constexpr std::string_view kTabColumns =
    "id, type, label, cwd, host_id, host_address, host_port, tab_color, closed_at, extra";
// Same contract as above: row_to_workspace reads indexes 0 to 5 in this order, and the workspace
// INSERT binds ?1 to ?6 in it.
constexpr std::string_view kWorkspaceColumns = "id, label, path, settings_json, created_at, last_used_at";
constexpr std::int64_t kClosedTabsKept = 20;

// Reads the row the statement currently stands on, so step() must have returned true first. The
// first column that fails its reading rule ends the conversion with that column's error.
Result<ClosedTab> row_to_tab(const db::Stmt& st) {
  ClosedTab t;
  t.id = TRY(st.text(0));
  t.type = TRY(st.text(1));
  t.label = TRY(st.text(2));
  t.cwd = TRY(st.opt_text(3));
  t.host_id = TRY(st.opt_text(4));
  t.host_address = TRY(st.opt_text(5));
  auto port = TRY(st.opt_integer(6));
  // The port is read as 64 bits and checked before the cast because opt_int32 would narrow
  // silently: 5000000000 would come back as 705032704 instead of an error.
  if (port && (*port < INT32_MIN || *port > INT32_MAX))
    return failf("Integral value out of range at index 6: {}", *port);
  if (port) t.host_port = static_cast<std::int32_t>(*port);
  t.tab_color = TRY(st.opt_text(7));
  t.closed_at = TRY(st.integer(8));
  if (auto extra = TRY(st.opt_text(9))) {
    // Text that is not valid JSON leaves extra unset and the tab is still returned. Only a column
    // that cannot be read as optional text fails the row here.
    auto v = json::parse(*extra);
    if (v) t.extra = std::move(*v);
  }
  return t;
}

Result<OpencodeWorkspace> row_to_workspace(const db::Stmt& st) {
  OpencodeWorkspace w;
  w.id = TRY(st.text(0));
  w.label = TRY(st.text(1));
  w.path = TRY(st.text(2));
  w.settings_json = TRY(st.opt_text(3));
  w.created_at = TRY(st.integer(4));
  w.last_used_at = TRY(st.opt_integer(5));
  return w;
}

// Keeps the order of the query and gives an empty vector when no row matches. An error from step()
// or from the mapper returns at once and drops the rows gathered so far.
template <typename T, typename Map>
Result<std::vector<T>> all_rows(db::Stmt& st, Map&& map) {
  std::vector<T> out;
  while (TRY(st.step())) out.push_back(TRY(map(st)));
  return out;
}

template <typename T, typename Map>
Result<std::optional<T>> first_row(db::Stmt& st, Map&& map) {
  // No row is a success holding an empty optional, so callers can tell "not found" from an engine
  // error.
  if (!TRY(st.step())) return std::optional<T>{};
  return std::optional<T>(TRY(map(st)));
}

Status run_bound(const db::Conn& c, std::string_view sql, std::string_view a) {
  auto st = TRY(db::Stmt::prepare(c, sql));
  // The bind result needs no check here: a failed bind is reported by the step inside run().
  st.bind(1, a);
  return st.run();
}

}  // namespace

Result<std::vector<ClosedTab>> DatabaseService::list_closed_tabs() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<ClosedTab>> {
    auto st = TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM closed_tabs ORDER BY closed_at DESC", kTabColumns)));
    return all_rows<ClosedTab>(st, row_to_tab);
  });
}

Status DatabaseService::insert_closed_tab(const ClosedTab& t) {
  std::optional<std::string> extra;
  if (t.extra) extra = to_text(*t.extra);
  return with_conn([&](const db::Conn& c) -> Status {
    auto ins = TRY(db::Stmt::prepare(c, fmt::format("INSERT OR REPLACE INTO closed_tabs ({}) VALUES (?1, ?2, ?3, ?4, "
                                                    "?5, ?6, ?7, ?8, ?9, ?10)",
                                                    kTabColumns)));
    ins.bind(1, t.id).bind(2, t.type).bind(3, t.label).bind(4, t.cwd).bind(5, t.host_id).bind(6, t.host_address);
    ins.bind(7, t.host_port).bind(8, t.tab_color).bind(9, t.closed_at).bind(10, extra);
    TRY(ins.run());
    // With 21 rows the limit is 1 and the oldest tab goes. MAX(0, ...) matters below the cap: 5
    // rows would give -15, and SQLite reads a negative LIMIT as no limit, which would empty the
    // table.
    auto trim = TRY(db::Stmt::prepare(c,
                                      "DELETE FROM closed_tabs WHERE id IN (SELECT id FROM closed_tabs ORDER BY "
                                      "closed_at ASC LIMIT MAX(0, (SELECT COUNT(*) FROM closed_tabs) - ?1))"));
    trim.bind(1, kClosedTabsKept);
    return trim.run();
  });
}

Status DatabaseService::delete_closed_tab(std::string_view id) {
  return with_conn([&](const db::Conn& c) { return run_bound(c, "DELETE FROM closed_tabs WHERE id = ?1", id); });
}

Status DatabaseService::clear_closed_tabs() {
  return with_conn([&](const db::Conn& c) { return c.exec("DELETE FROM closed_tabs"); });
}

Result<std::vector<OpencodeWorkspace>> DatabaseService::list_opencode_workspaces() {
  return with_conn([&](const db::Conn& c) -> Result<std::vector<OpencodeWorkspace>> {
    // A workspace that was never touched has a null last_used_at and is ranked by its creation
    // time instead.
    auto st = TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM opencode_workspaces ORDER BY COALESCE(last_used_at, "
                                                   "created_at) DESC",
                                                   kWorkspaceColumns)));
    return all_rows<OpencodeWorkspace>(st, row_to_workspace);
  });
}

Result<std::optional<OpencodeWorkspace>> DatabaseService::get_opencode_workspace(std::string_view id) {
  return with_conn([&](const db::Conn& c) -> Result<std::optional<OpencodeWorkspace>> {
    auto st =
        TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM opencode_workspaces WHERE id = ?1", kWorkspaceColumns)));
    st.bind(1, id);
    return first_row<OpencodeWorkspace>(st, row_to_workspace);
  });
}

Result<std::optional<OpencodeWorkspace>> DatabaseService::get_opencode_workspace_by_path(std::string_view path) {
  return with_conn([&](const db::Conn& c) -> Result<std::optional<OpencodeWorkspace>> {
    auto st =
        TRY(db::Stmt::prepare(c, fmt::format("SELECT {} FROM opencode_workspaces WHERE path = ?1", kWorkspaceColumns)));
    st.bind(1, path);
    return first_row<OpencodeWorkspace>(st, row_to_workspace);
  });
}

Status DatabaseService::insert_opencode_workspace(const OpencodeWorkspace& w) {
  return with_conn([&](const db::Conn& c) -> Status {
    // A plain INSERT, unlike the one for closed tabs: a clash with an existing row is returned as
    // an error and does not replace that row.
    auto st = TRY(db::Stmt::prepare(
        c, fmt::format("INSERT INTO opencode_workspaces ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6)", kWorkspaceColumns)));
    st.bind(1, w.id).bind(2, w.label).bind(3, w.path).bind(4, w.settings_json).bind(5, w.created_at);
    st.bind(6, w.last_used_at);
    return st.run();
  });
}

Status DatabaseService::touch_opencode_workspace(std::string_view id, std::int64_t now_ms) {
  return with_conn([&](const db::Conn& c) -> Status {
    // An id that matches no row updates nothing and still returns success.
    auto st = TRY(db::Stmt::prepare(c, "UPDATE opencode_workspaces SET last_used_at = ?1 WHERE id = ?2"));
    st.bind(1, now_ms).bind(2, id);
    return st.run();
  });
}

Status DatabaseService::update_opencode_workspace_label(std::string_view id, std::string_view label) {
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c, "UPDATE opencode_workspaces SET label = ?1 WHERE id = ?2"));
    st.bind(1, label).bind(2, id);
    return st.run();
  });
}

Status DatabaseService::delete_opencode_workspace(std::string_view id) {
  return with_conn(
      [&](const db::Conn& c) { return run_bound(c, "DELETE FROM opencode_workspaces WHERE id = ?1", id); });
}

}  // namespace kt
