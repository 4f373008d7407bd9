#pragma once

// Conversions between saved voice profiles and their `speakers` rows.

#include "Database/Records/SpeakerRecords.hpp"
#include "Models/Speaker.hpp"

#include <optional>

namespace quillmere {

// The row of a profile. Centroids are packed back to back as they are, without checking them
// against the dimension; none (or an empty list) stores no blob and a count of 0. The pool
// high-water mark starts at 0 and the centroid builder version is left empty.
SpeakerRecord makeSpeakerRecord(const Speaker& speaker);

// The profile of a row; nothing when the id is not a UUID, or when the centroid blob does not
// hold dimension x count floats (logged, and the whole profile is dropped). An unknown name
// source or a last-seen meeting that is not a UUID reads as absent.
std::optional<Speaker> toSpeaker(const SpeakerRecord& row);

}  // namespace quillmere
