#pragma once

#include "Audio/EnvironmentSnapshot.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

// The values of every overridable streaming tunable and audio switch (the rows of
// StreamingAsrTunables.csv), read from the environment in one go and then never changed. The
// process builds its snapshot at the first read; every accessor reads the same one, so a value read
// once stays put. Rows read on every access are held too, as they stood when the snapshot was built
// (the derived geometry freezes the stride that way); their accessors read the environment anew.
struct StreamingTunables {
#define QUILLMERE_TUNABLE_FIELD(owner, name, type, rule, variable, value, low, high) type name = value;
// A row read on every access also gets `<name>Now()`, its value in the environment at this moment.
#define QUILLMERE_TUNABLE_FIELD_AND_NOW(owner, name, type, rule, variable, value, low, high)                           \
    type name = value;                                                                                                 \
    static type name##Now();
#define QUILLMERE_CONSTANT_FIXED(...)
#define QUILLMERE_CONSTANT_ONCE QUILLMERE_TUNABLE_FIELD
#define QUILLMERE_CONSTANT_EVERY QUILLMERE_TUNABLE_FIELD_AND_NOW
#define QUILLMERE_SETTING_FIXED(...)
#define QUILLMERE_SETTING_ONCE QUILLMERE_TUNABLE_FIELD
#define QUILLMERE_SETTING_EVERY QUILLMERE_TUNABLE_FIELD_AND_NOW
#include "Audio/StreamingAsrTunableRows.inc"
#include "Audio/StreamingTunableRowsEnd.inc"
#undef QUILLMERE_TUNABLE_FIELD
#undef QUILLMERE_TUNABLE_FIELD_AND_NOW

    // Every row by its rule, from `environment`; never fails (bad values give the default).
    static StreamingTunables fromEnvironment(const EnvironmentSnapshot& environment);

    // The process's snapshot, built from the environment at the first call.
    static const StreamingTunables& current();

    // Builds the process's snapshot again from the environment as it is now. Tests call it after
    // changing a variable and again after restoring it; references to the previous snapshot stay valid.
    static void reloadFromEnvironment();
};

}  // namespace quillmere
