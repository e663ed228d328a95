#pragma once
// A record lent into the members of an object for one use, instead of copied there: the hybrid
// cycle sends the same large records (the compact market, the classification, the AI answers)
// in several requests and role log files, each a different object around them.
//
// Each lent value is moved into its member and moved back when the loan ends, also when the use
// throws; a value the loan puts in only for the use is removed again, and a member that held
// something before gets that back, in its place. Until then the lent value reads null. The object
// must not be changed otherwise while the loan lasts (it stays an object, its members stay where
// they are), and one record is lent to one loan at a time; one thread.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom::detail {

// Room for `count` more members of the object `object` (anything else is left alone), made
// without copying its values: ordered_json keeps its members as pairs with a const key, which a
// vector that grows copies, values and all, instead of moving. Here only the keys are copied.
inline void make_member_room(Json& object, std::size_t count) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<Json::object_t&>();
  if (members.capacity() - members.size() >= count) return;
  Json::object_t larger;
  larger.reserve(std::max(members.size() + count, 2 * members.size()));
  // The keys first: a failure there leaves `object` as it was.
  for (const auto& member : members) larger.emplace_back(member.first, nullptr);
  auto to = larger.begin();
  for (auto& member : members) (to++)->second = std::move(member.second);
  members.swap(larger);
}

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
      make_member_room(object_, 1);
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
