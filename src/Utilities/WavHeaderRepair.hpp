#pragma once

#include <filesystem>
#include <optional>

namespace quillmere {

// Repairs WAV files a crash left with the sizes of an unfinished header: a data chunk whose size
// field is 0 and a RIFF size smaller than the file. Exactly those two fields are written, from
// the file's real length; the modification date is kept. Failures end in false or none.
namespace WavHeaderRepair {

// True when the file was repaired.
bool repairInPlace(const std::filesystem::path& file);
// A repaired copy in the temporary folder, which the caller deletes; none when the file needs
// no repair or the copy could not be made or repaired. The source is never touched.
std::optional<std::filesystem::path> repairedTempCopyIfNeeded(const std::filesystem::path& file);

}  // namespace WavHeaderRepair
}  // namespace quillmere
