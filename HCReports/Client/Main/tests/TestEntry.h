// An object entry for tests: its members are object records with the given
// node names and entries (paths), keyed 1, 2, ... in order. Owns them.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hc/ObjectManager.h"

namespace hc::testentry {

struct TestEntry {
  TestEntry(uint32_t id, std::vector<std::pair<std::string, std::string>> members) {
    entry.record_id = id;
    entry.obj_class = 4;
    std::snprintf(entry.name, sizeof entry.name, "entry%u", id);
    entry.members = list.get();
    uint32_t key = 1;
    for (auto& [node, path] : members) {
      auto o = std::make_unique<KOBJ_BUFFER>();
      o->Clear();
      std::strncpy(o->KOBJ_R_DATA.KOBJ_T_NODE, node.c_str(), sizeof o->KOBJ_R_DATA.KOBJ_T_NODE - 1);
      std::strncpy(o->KOBJ_R_DATA.KOBJ_T_ENTRY, path.c_str(), sizeof o->KOBJ_R_DATA.KOBJ_T_ENTRY - 1);
      list->append_key(key++, o.get());
      objects.push_back(std::move(o));
    }
  }

  std::unique_ptr<list_mgr> list = std::make_unique<list_mgr>(1);
  std::vector<std::unique_ptr<KOBJ_BUFFER>> objects;
  object_entry entry;
};

}  // namespace hc::testentry
