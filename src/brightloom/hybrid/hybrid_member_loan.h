#pragma once
// A record lent into the members of an object for one use, instead of copied there: the hybrid
// cycle sends the same large records (the compact market, the classification, the AI answers)
// in several requests and role log files, each a different object around them.
//
// Each lent value is moved into its member and moved back when the loan ends, also when the use
// throws; a value the loan puts in only for the use is removed again, and a member that held
// something before gets that back, in its place. Until then the lent value reads null. The object
// must not be changed otherwise while the loan lasts; one thread.

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::detail {

class MemberLoan {
 public:
  // `object` must be a JSON object and outlive the loan.
  explicit MemberLoan(Json& object) : object_(object) {}
  MemberLoan(const MemberLoan&) = delete;
  MemberLoan& operator=(const MemberLoan&) = delete;

  ~MemberLoan() {
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
      auto& members = object_.get_ref<Json::object_t&>();
      const auto slot = members.find(entry->key);
      if (slot == members.end()) continue;
      if (entry->owner) *entry->owner = std::move(slot->second);
      if (entry->added) {
        members.erase(slot);
      } else {
        slot->second = std::move(entry->earlier);
      }
    }
  }

  // object[key] is `owner`'s value until the loan ends; `owner` must outlive the loan.
  void lend(std::string_view key, Json& owner) { place(key, &owner, owner); }
  // object[key] is `value` until the loan ends.
  void put(std::string_view key, Json value) { place(key, nullptr, value); }

 private:
  struct Entry {
    std::string key;
    Json* owner;
    bool added;
    Json earlier;
  };

  // Everything that may fail comes before the value moves, so a failure loses nothing.
  void place(std::string_view key, Json* owner, Json& value) {
    auto& members = object_.get_ref<Json::object_t&>();
    entries_.reserve(entries_.size() + 1);
    Entry entry{std::string(key), owner, false, nullptr};
    auto slot = members.find(entry.key);
    if (slot == members.end()) {
      entry.added = true;
      members.emplace_back(entry.key, nullptr);
      slot = std::prev(members.end());
    } else {
      entry.earlier = std::move(slot->second);
    }
    slot->second = std::move(value);
    entries_.push_back(std::move(entry));
  }

  Json& object_;
  std::vector<Entry> entries_;
};

}  // namespace brightloom::detail
