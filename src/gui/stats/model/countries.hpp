#pragma once
// The country of a call, from a cty.dat country file: the engine's own country database,
// read from the path the caller gives (the engine keeps its copy in the state folder).
#include <memory>
#include <optional>
#include <string>

#include "engine/callsign/cty.hpp"

namespace stats {

class Countries {
  public:
    struct Entity {
        std::string name;
        std::string continent;
    };

    // The table read from the engine's downloaded country file, else its bundled copies;
    // empty when none reads.
    static Countries standard();
    // Replaces the table by the file's; false (and an empty table) when it does not read.
    bool load(const std::string& path);
    std::optional<Entity> find(const std::string& call) const;
    bool empty() const { return !db || db->size() == 0; }

  private:
    std::shared_ptr<const cty::Database> db;
};

}  // namespace stats
