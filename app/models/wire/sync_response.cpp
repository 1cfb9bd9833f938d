#include "app/models/wire/sync_response.hpp"

#include <fmt/format.h>

#include "app/models/wire/sync_response_raw.hpp"

#include "app/models/wire/record_bounds.hpp"
#include "app/models/wire/reply_budget.hpp"
#include "kt/json_events.hpp"

namespace kt::wire {
namespace {

using kt::json::Record;

constexpr std::string_view kResultNames[] = {"pull", "upsert", "delete", "set_settings", "upsert_note", "delete_note"};

constexpr std::string_view kResponseFields[] = {"status", "message", "data"};
constexpr std::string_view kPullFields[] = {
    "vault_coverage", "vault_meta", "retired_vault_ids", "vault_rotation", "hosts",  "identities",
    "groups",         "snippets",   "settings",          "command_notes",  "details"};
constexpr std::string_view kRecordResultFields[] = {"type", "id", "ok", "data"};
constexpr std::string_view kSetSettingsFields[] = {"ok", "data"};
constexpr std::string_view kUpsertNoteFields[] = {"id", "ok", "code", "current", "message", "data"};
constexpr std::string_view kDeleteNoteFields[] = {"id", "ok", "code", "current", "message"};
constexpr std::string_view kStoreFields[] = {"hosts", "identities", "groups", "snippets", "settings", "command_notes"};
constexpr std::string_view kMtimeFields[] = {"mtime"};
constexpr std::string_view kUpdatedAtFields[] = {"updated_at"};

Result<Record> open_fields(const Tagged& t, std::string_view name, std::span<const std::string_view> fields) {
  if (t.object) return Record::open(*t.object, name, fields);
  return Record::open(t.rest, name, fields, kRecordForm);
}

Result<SyncActionResult::Pull> read_pull(const Record& r) {
  SyncActionResult::Pull p;
  p.vault_coverage = TRY(r.get<std::optional<CoveragePolicy>>("vault_coverage"));
  p.vault_meta = TRY(r.get<std::optional<VaultMeta>>("vault_meta"));
  p.retired_vault_ids = TRY(r.get_or<std::vector<std::string>>("retired_vault_ids", {}));
  p.vault_rotation = TRY(r.get<std::optional<CloudRotation>>("vault_rotation"));
  p.hosts = TRY(r.get<std::vector<WireHost>>("hosts"));
  p.identities = TRY(r.get<std::vector<WireIdentity>>("identities"));
  p.groups = TRY(r.get<std::vector<WireGroup>>("groups"));
  p.snippets = TRY(r.get<std::vector<WireSnippet>>("snippets"));
  p.settings = TRY(r.get<std::optional<std::string>>("settings"));
  p.command_notes = TRY(r.get<std::optional<std::vector<WireCommandNote>>>("command_notes"));
  p.details = TRY(r.get<std::optional<PullMtimeDetails>>("details"));
  return p;
}

template <typename R>
Result<R> read_record_result(const Record& r) {
  R out;
  out.type = TRY(r.get<EntityType>("type"));
  out.id = TRY(r.get<std::string>("id"));
  out.ok = TRY(r.get<bool>("ok"));
  out.data = TRY(r.get<std::optional<ActionMtimeData>>("data"));
  return out;
}

template <typename R>
Result<R> read_note_result(const Record& r) {
  R out;
  out.id = TRY(r.get<std::string>("id"));
  out.ok = TRY(r.get<bool>("ok"));
  out.code = TRY(r.get<std::optional<std::string>>("code"));
  out.current = TRY(r.get<std::optional<WireCommandNote>>("current"));
  out.message = TRY(r.get<std::optional<std::string>>("message"));
  return out;
}

// Where a read of a whole text ended: just past its last non-whitespace byte.
kt::json::TextPosition end_position(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  kt::json::TextPosition p{1, 0};
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Finds the `extra` values of the pulled records (data[i].hosts|identities|groups|snippets[j]
// .extra) that are nested past their bound, by their place in the text. Reads events only, so
// no depth is too much for it.
class DeepExtras {
 public:
  using string_t = std::string;
  DeepExtras(const char* const* at, const char* begin) : at_(at), begin_(begin) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool key(std::string& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  struct Found {
    std::size_t begin, end;
    bool object;
  };
  const std::vector<Found>& found() const { return found_; }

 private:
  struct Frame {
    bool object;
    std::string key;
  };
  static constexpr std::size_t kRecordLevel = 5;  // the record's own object, the root the first

  bool start(bool object) {
    if (open_.size() == kRecordLevel && in_record() && open_.back().key == "extra") {
      extra_ = {offset() - 1, 0, object};
      deep_ = false;
    }
    open_.push_back({object, {}});
    if (open_.size() > kRecordLevel + RecordBounds::kExtraDepth && in_extra()) deep_ = true;
    return true;
  }
  bool end() {
    open_.pop_back();
    if (open_.size() == kRecordLevel && in_record() && open_.back().key == "extra" && deep_) {
      extra_.end = offset();
      found_.push_back(extra_);
      deep_ = false;
    }
    return true;
  }
  // The innermost open containers are a record of a pull result's list.
  bool in_record() const {
    if (open_.size() < kRecordLevel) return false;
    const auto& list = open_[2].key;
    return open_[0].object && open_[0].key == "data" && !open_[1].object && open_[2].object &&
           (list == "hosts" || list == "identities" || list == "groups" || list == "snippets") && !open_[3].object &&
           open_[4].object;
  }
  bool in_extra() const { return in_record() && open_[kRecordLevel - 1].key == "extra"; }
  std::size_t offset() const { return static_cast<std::size_t>(*at_ - begin_); }

  const char* const* at_;
  const char* begin_;
  std::vector<Frame> open_;
  Found extra_{};
  bool deep_ = false;
  std::vector<Found> found_;
};

// The reply with each pulled record's `extra` that is nested past its bound put in a form
// within the reader's depth that says just that, so the record is refused on its own and the
// rest of the reply is read (an object stays an object nested one level too deep; an array,
// which a record reads as no extra at all, becomes []). Nothing when no such extra was found.
std::optional<std::string> with_deep_extras_cut(std::string_view body) {
  const char* at = body.data();
  DeepExtras scan(&at, body.data());
  if (!kt::json::read_events(body, scan, &at) || scan.found().empty()) return std::nullopt;
  const std::string too_deep =
      "{\"nested\":" + std::string(RecordBounds::kExtraDepth, '[') + std::string(RecordBounds::kExtraDepth, ']') + "}";
  std::string out;
  std::size_t from = 0;
  for (const auto& f : scan.found()) {
    out.append(body.substr(from, f.begin - from));
    out += f.object ? too_deep : "[]";
    from = f.end;
  }
  out.append(body.substr(from));
  return out;
}

// Reads the reply's events before its tree is built: what that tree would cost, and where the
// values of the members nothing reads are (at the top of the reply and of each result), so the
// tree can be built without them. When something is nested past the reader's depth nothing is
// passed over, and the reply is read as it always was.
class Prepass {
 public:
  Prepass(const char* const* at, const char* begin, std::size_t limit)
      : at_(at), begin_(begin), kept_(limit), all_(limit) {}

  bool null() { return scalar(0); }
  bool boolean(bool) { return scalar(0); }
  bool number_integer(std::int64_t) { return scalar(0); }
  bool number_unsigned(std::uint64_t) { return scalar(0); }
  bool number_float(double, const std::string&) { return scalar(0); }
  bool string(std::string& v) { return scalar(v.size()); }
  bool key(std::string& k) {
    auto& top = open_.back();
    top.key_bytes = k.size();
    if (passing_ > 0) return true;
    if (reply_budget::unread_member(open_.size(), in_result(), k)) pass_next_ = true;
    top.key = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }

  struct Cut {
    std::size_t begin, end;
  };
  // The members passed over, by their values' places in the text; none when something is too
  // deep for the reader.
  std::vector<Cut> cuts() const { return too_deep_ ? std::vector<Cut>{} : cuts_; }
  // Whether the tree, built as it will be, is past its budget.
  bool over() const { return too_deep_ ? all_.over() : kept_.over(); }

 private:
  struct Frame {
    bool object;
    std::string key;
    std::size_t key_bytes = 0;
  };

  bool in_result() const {
    return open_.size() == 3 &&
           reply_budget::in_result(open_[0].object, open_[0].key, !open_[1].object, open_[2].object);
  }
  // The place of a value in the innermost container, and its own cost.
  void charge(reply_budget::TreeCost& cost, std::size_t text_bytes, int container) const {
    if (!open_.empty()) cost.slot(open_.back().object, open_.back().key_bytes);
    if (container == 1) cost.object();
    if (container == 2) cost.array();
    if (text_bytes) cost.string(text_bytes);
  }
  bool scalar(std::size_t text_bytes) {
    charge(all_, text_bytes, 0);
    if (passing_ == 0 && !pass_next_) charge(kept_, text_bytes, 0);
    pass_next_ = false;
    return !done();
  }
  bool start(bool object) {
    const std::size_t record = record_bytes();
    charge(all_, 0, object ? 1 : 2);
    all_.block(record);
    if (passing_ > 0) {
      ++passing_;
    } else if (pass_next_) {
      pass_next_ = false;
      passing_ = 1;
      cut_begin_ = offset() - 1;
    } else {
      charge(kept_, 0, object ? 1 : 2);
      kept_.block(record);
    }
    open_.push_back({object, {}, 0});
    if (open_.size() > kMaxDepth) too_deep_ = true;
    return !done();
  }
  // What the record opening here takes once decoded beside the tree: an element of one of a
  // result's record lists.
  std::size_t record_bytes() const {
    if (open_.size() != 4 || open_[3].object) return 0;
    if (!reply_budget::in_result(open_[0].object, open_[0].key, !open_[1].object, open_[2].object)) return 0;
    const std::string& list = open_[2].key;
    if (list == "hosts") return sizeof(WireHost);
    if (list == "identities") return sizeof(WireIdentity);
    if (list == "groups") return sizeof(WireGroup);
    if (list == "snippets") return sizeof(WireSnippet);
    if (list == "command_notes") return sizeof(WireCommandNote);
    return 0;
  }
  bool end() {
    open_.pop_back();
    if (passing_ > 0 && --passing_ == 0) cuts_.push_back({cut_begin_, offset()});
    return true;
  }
  // Past its budget however the tree is built: no need to read further.
  bool done() const { return kept_.over() && all_.over(); }
  std::size_t offset() const { return static_cast<std::size_t>(*at_ - begin_); }

  const char* const* at_;
  const char* begin_;
  std::vector<Frame> open_;
  reply_budget::TreeCost kept_, all_;
  bool pass_next_ = false;
  int passing_ = 0;
  std::size_t cut_begin_ = 0;
  bool too_deep_ = false;
  std::vector<Cut> cuts_;
};

}  // namespace

std::string_view SyncActionResult::name() const { return kResultNames[value.index()]; }

namespace {

std::expected<SyncResponse, ResponseParseError> parse_reply(std::string_view body, bool keep_raw_pulls) {
  // The events first: a tree past its budget is never built, and members nothing reads are
  // left out of it (their values read as null, which no record looks at).
  const std::size_t limit = reply_budget::full_limit(body.size());
  const char* event_at = body.data();
  Prepass pre(&event_at, body.data(), limit);
  const bool events_read = kt::json::read_events(body, pre, &event_at);
  if (pre.over()) {
    const auto end = end_position(body);
    return std::unexpected(
        ResponseParseError{fmt::format("the reply would take more than {} MiB of memory to read", limit >> 20),
                           end.line, end.column, true});
  }
  std::string passed_over;
  std::string_view text = body;
  if (events_read) {
    const auto cuts = pre.cuts();
    if (!cuts.empty()) {
      std::size_t from = 0;
      for (const auto& c : cuts) {
        passed_over.append(body.substr(from, c.begin - from));
        passed_over += "null";
        from = c.end;
      }
      passed_over.append(body.substr(from));
      text = passed_over;
    }
  }
  kt::json::TextPosition at;
  auto parsed = parse_text(text, &at);
  // Too deep for the reader: when what is too deep is a pulled record's extra, that record is
  // refused by its bounds later and the reply is read without it.
  std::optional<std::string> cut;
  if (!parsed && parsed.error().message == "recursion limit exceeded" && (cut = with_deep_extras_cut(text))) {
    if (auto again = parse_text(*cut); again) parsed = std::move(again);
  }
  if (!parsed) {
    if (at.line == 0) at = end_position(text);
    return std::unexpected(ResponseParseError{parsed.error().message, at.line, at.column});
  }
  kt::json::RepeatScope scope(*parsed->repeats);
  auto r = kt::json::decode<SyncResponse>(parsed->value);
  if (!r) {
    // The value was read whole before it was interpreted, so a record fault is placed at its end.
    at = end_position(body);
    return std::unexpected(ResponseParseError{r.error().message, at.line, at.column});
  }
  // The records are copies by now, so the pull elements can leave the tree.
  if (keep_raw_pulls && parsed->value.is_object())
    if (auto it = parsed->value.find("data"); it != parsed->value.end() && it->is_array())
      for (auto& e : *it)
        if (e.is_object() && e.value("action", Json()) == "pull") r->raw_pull_results.push_back(std::move(e));
  return std::move(*r);
}

}  // namespace

std::expected<SyncResponse, ResponseParseError> parse_sync_response(std::string_view body) {
  return parse_reply(body, false);
}

std::expected<SyncResponse, ResponseParseError> parse_sync_response_with_raw_pulls(std::string_view body) {
  return parse_reply(body, true);
}

}  // namespace kt::wire

using kt::json::Record;
using kt::wire::SyncActionResult;

kt::Result<kt::wire::StoreMtimeDetail> kt::json::Decoder<kt::wire::StoreMtimeDetail>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "StoreMtimeDetail", kt::wire::kMtimeFields, kt::wire::kRecordForm));
  return kt::wire::StoreMtimeDetail{TRY(r.get_or<std::uint64_t>("mtime", 0))};
}

kt::Result<kt::wire::ActionMtimeData> kt::json::Decoder<kt::wire::ActionMtimeData>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "ActionMtimeData", kt::wire::kMtimeFields, kt::wire::kRecordForm));
  return kt::wire::ActionMtimeData{TRY(r.get_or<std::uint64_t>("mtime", 0))};
}

kt::Result<kt::wire::NoteUpdatedAtData> kt::json::Decoder<kt::wire::NoteUpdatedAtData>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "NoteUpdatedAtData", kt::wire::kUpdatedAtFields, kt::wire::kRecordForm));
  return kt::wire::NoteUpdatedAtData{TRY(r.get_or<std::int64_t>("updated_at", 0))};
}

kt::Result<kt::wire::PullMtimeDetails> kt::json::Decoder<kt::wire::PullMtimeDetails>::decode(const Json& v) {
  using kt::wire::StoreMtimeDetail;
  auto r = TRY(Record::open(v, "PullMtimeDetails", kt::wire::kStoreFields, kt::wire::kRecordForm));
  kt::wire::PullMtimeDetails d;
  d.hosts = TRY(r.get_or<StoreMtimeDetail>("hosts", {}));
  d.identities = TRY(r.get_or<StoreMtimeDetail>("identities", {}));
  d.groups = TRY(r.get_or<StoreMtimeDetail>("groups", {}));
  d.snippets = TRY(r.get_or<StoreMtimeDetail>("snippets", {}));
  d.settings = TRY(r.get_or<StoreMtimeDetail>("settings", {}));
  d.command_notes = TRY(r.get_or<StoreMtimeDetail>("command_notes", {}));
  return d;
}

kt::Result<SyncActionResult> kt::json::Decoder<SyncActionResult>::decode(const Json& v) {
  using namespace kt::wire;
  auto t = TRY(read_tagged(v, "SyncActionResult", "action", kResultNames));
  switch (t.variant) {
    case 0: {
      auto r = TRY(open_fields(t, "SyncActionResult::Pull", kPullFields));
      return SyncActionResult{TRY(read_pull(r))};
    }
    case 1: {
      auto r = TRY(open_fields(t, "SyncActionResult::Upsert", kRecordResultFields));
      return SyncActionResult{TRY(read_record_result<SyncActionResult::Upsert>(r))};
    }
    case 2: {
      auto r = TRY(open_fields(t, "SyncActionResult::Delete", kRecordResultFields));
      return SyncActionResult{TRY(read_record_result<SyncActionResult::Delete>(r))};
    }
    case 3: {
      auto r = TRY(open_fields(t, "SyncActionResult::SetSettings", kSetSettingsFields));
      SyncActionResult::SetSettings s;
      s.ok = TRY(r.get<bool>("ok"));
      s.data = TRY(r.get<std::optional<ActionMtimeData>>("data"));
      return SyncActionResult{std::move(s)};
    }
    case 4: {
      auto r = TRY(open_fields(t, "SyncActionResult::UpsertNote", kUpsertNoteFields));
      auto u = TRY(read_note_result<SyncActionResult::UpsertNote>(r));
      u.data = TRY(r.get<std::optional<NoteUpdatedAtData>>("data"));
      return SyncActionResult{std::move(u)};
    }
    default: {
      auto r = TRY(open_fields(t, "SyncActionResult::DeleteNote", kDeleteNoteFields));
      return SyncActionResult{TRY(read_note_result<SyncActionResult::DeleteNote>(r))};
    }
  }
}

kt::Result<kt::wire::SyncResponse> kt::json::Decoder<kt::wire::SyncResponse>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "SyncResponse", kt::wire::kResponseFields, kt::wire::kRecordForm));
  kt::wire::SyncResponse out;
  out.status = TRY(r.get<std::uint16_t>("status"));
  out.message = TRY(r.get<std::optional<std::string>>("message"));
  out.data = TRY(r.get<std::vector<SyncActionResult>>("data"));
  return out;
}

namespace kt::wire {

namespace {

// Whether `result` answers `action`: the same action, and for a record the same type and id.
bool answers(const SyncAction& action, const SyncActionResult& result) {
  auto same = [](EntityType t, const std::string& id, const SyncActionResult::RecordResult& r) {
    return r.type == t && r.id == id;
  };
  if (const auto* u = action.as<SyncAction::Upsert>()) {
    const auto* r = result.as<SyncActionResult::Upsert>();
    return r && same(u->type, std::visit([](const auto& rec) -> const std::string& { return rec.id; }, u->data), *r);
  }
  if (const auto* d = action.as<SyncAction::Delete>()) {
    const auto* r = result.as<SyncActionResult::Delete>();
    return r && same(d->type, d->id, *r);
  }
  if (action.as<SyncAction::SetSettings>()) return result.as<SyncActionResult::SetSettings>() != nullptr;
  if (const auto* n = action.as<SyncAction::UpsertNote>()) {
    const auto* r = result.as<SyncActionResult::UpsertNote>();
    return r && r->id == n->data.note.id;
  }
  if (const auto* n = action.as<SyncAction::DeleteNote>()) {
    const auto* r = result.as<SyncActionResult::DeleteNote>();
    return r && r->id == n->data.id;
  }
  return false;
}

}  // namespace

std::vector<const SyncActionResult*> results_of_writes(const std::vector<SyncAction>& sent, const SyncResponse& reply) {
  std::vector<const SyncActionResult*> out(sent.size(), nullptr);
  std::vector<bool> claimed(reply.data.size(), false);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].as<SyncAction::Pull>()) continue;
    for (std::size_t j = 0; j < reply.data.size(); ++j) {
      if (claimed[j] || !answers(sent[i], reply.data[j])) continue;
      claimed[j] = true;
      out[i] = &reply.data[j];
      break;
    }
  }
  return out;
}

std::string write_subject(const SyncAction& action) {
  if (const auto* u = action.as<SyncAction::Upsert>())
    return std::string(to_string(u->type)) + " " +
           std::visit([](const auto& rec) -> const std::string& { return rec.id; }, u->data);
  if (const auto* d = action.as<SyncAction::Delete>()) return std::string(to_string(d->type)) + " " + d->id;
  if (const auto* n = action.as<SyncAction::UpsertNote>()) return "note " + n->data.note.id;
  if (const auto* n = action.as<SyncAction::DeleteNote>()) return "note " + n->data.id;
  if (action.as<SyncAction::SetSettings>()) return "settings";
  return "pull";
}

}  // namespace kt::wire
