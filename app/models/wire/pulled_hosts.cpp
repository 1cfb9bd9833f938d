#include "app/models/wire/pulled_hosts.hpp"

#include <utility>

namespace kt::wire {

PulledHosts PulledHosts::of_texts(std::shared_ptr<const std::string> owner, std::vector<std::string_view> texts,
                                  std::vector<std::string> ids) {
  PulledHosts list;
  list.owner_ = std::move(owner);
  list.texts_ = std::move(texts);
  list.ids_ = std::move(ids);
  list.ids_.resize(list.texts_.size());
  return list;
}

const WireHost& PulledHosts::at(std::size_t i, WireHost& scratch) const {
  if (texts_.empty()) return records_[i];
  // Each text was read so once already; a record that somehow no longer reads keeps only its
  // id and a port no record may have, so that it is refused rather than stored.
  if (!read_host_text(texts_[i], scratch)) {
    scratch = WireHost{};
    scratch.id = ids_[i];
  }
  return scratch;
}

bool PulledHosts::operator==(const PulledHosts& o) const {
  if (size() != o.size()) return false;
  WireHost a, b;
  for (std::size_t i = 0; i < size(); ++i)
    if (!(at(i, a) == o.at(i, b))) return false;
  return true;
}

}  // namespace kt::wire
