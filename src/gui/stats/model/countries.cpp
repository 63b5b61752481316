/*
 * Holds a parsed country file behind a shared pointer to const, so copies of a Countries share one
 * table and load() swaps only its own pointer.
 */
#include "gui/stats/model/countries.hpp"

namespace stats {

Countries Countries::standard() {
    Countries c;
    if (c.load(cty::downloaded_file())) return c;
    for (const auto& path : cty::bundled_files())
        if (c.load(path)) return c;
    // A failed load() has reset db, so what is returned here is an empty table.
    return c;
}

bool Countries::load(const std::string& path) {
    std::string error;
    auto parsed = cty::Database::load(path, &error, 1);
    if (!parsed) {
        db.reset();
        return false;
    }
    db = std::make_shared<const cty::Database>(std::move(*parsed));
    return true;
}

std::optional<Countries::Entity> Countries::find(const std::string& call) const {
    if (empty() || call.empty()) return std::nullopt;
    cty::Result r = db->resolve(call);
    if (!r.entity) return std::nullopt;
    return Entity{r.entity->name, r.entity->continent};
}

}  // namespace stats
