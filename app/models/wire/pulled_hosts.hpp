// The host records of a pull result, in list order. A reply read from its text keeps each host
// as its text, with its id, and decodes it only when asked: decoded, a host record takes ten
// times the bytes of its shortest text, and a reply within its bound can hold millions of them.
// A reply read whole holds the records decoded. Either way the list reads the same. Plain value
// (copies share the reply's text); thread-safe to read.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/wire/wire_host.hpp"

namespace kt::wire {

class PulledHosts {
 public:
  PulledHosts() = default;
  PulledHosts(std::vector<WireHost> records) : records_(std::move(records)) {}  // NOLINT: a decoded list is one
  PulledHosts(std::initializer_list<WireHost> records) : records_(records) {}

  // Hosts kept as their texts, views into `owner`, each of which read_host_text reads, and
  // whose ids are `ids`, in the same order.
  static PulledHosts of_texts(std::shared_ptr<const std::string> owner, std::vector<std::string_view> texts,
                              std::vector<std::string> ids);

  std::size_t size() const { return texts_.empty() ? records_.size() : texts_.size(); }
  bool empty() const { return size() == 0; }
  void clear() { *this = PulledHosts(); }
  const std::string& id(std::size_t i) const { return texts_.empty() ? records_[i].id : ids_[i]; }
  // The record at `i`: the list's own, or decoded into `scratch` and good while it is.
  const WireHost& at(std::size_t i, WireHost& scratch) const;
  WireHost get(std::size_t i) const {
    WireHost scratch;
    return at(i, scratch);
  }

  // Each record in turn; what an iterator gives is good until it moves on.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = WireHost;
    using difference_type = std::ptrdiff_t;
    using pointer = const WireHost*;
    using reference = const WireHost&;

    iterator() = default;
    iterator(const PulledHosts* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return list_->at(i_, scratch_); }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    void operator++(int) { ++i_; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const PulledHosts* list_ = nullptr;
    std::size_t i_ = 0;
    mutable WireHost scratch_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // Record by record, whichever way each list holds them.
  bool operator==(const PulledHosts& o) const;

 private:
  std::vector<WireHost> records_;
  std::shared_ptr<const std::string> owner_;
  std::vector<std::string_view> texts_;
  std::vector<std::string> ids_;
};

// Reads a host record from its text into `into` (made afresh) as the pull reader reads a host
// of a pull result; false where that reading leaves the record to the full reader (a repeated
// member, a positional form, a value the decoder would refuse).
bool read_host_text(std::string_view text, WireHost& into);

}  // namespace kt::wire
