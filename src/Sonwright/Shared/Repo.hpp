#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sonwright {

// The closed catalogue of model repositories on the model hub. Each case names its repository,
// the folder inside it that holds its files, and the local folder (under the models directory)
// its files are kept in.
class Repo {
public:
    enum class Value : unsigned char {
        vad,
        parakeetV3,
        parakeetV2,
        parakeetCtc110m,
        parakeetCtc06b,
        senseVoiceSmall,
        campPlus,
        fsmnVad,
        paraformerLargeZh,
        parakeetJa,
        parakeetEou160,
        parakeetEou320,
        parakeetEou1280,
        nemotronStreaming2240,
        nemotronStreaming1120,
        nemotronStreaming560,
        parakeetUnified,
        nemotronMultilingual,
        diarizer,
        kokoro,
        kokoroAne,
        kokoroAneZh,
        kokoroAneJa,
        sortformer,
        lseendAmi,
        lseendCallHome,
        lseendDihard2,
        lseendDihard3,
        pocketTts,
        multilingualG2p,
        parakeetTdtCtc110m,
        cohereTranscribeCoreml,
        canary1bV2,
        styletts2,
        supertonic3,
        neuTts,
        luxtts,
        cantrelMicro,
        cantrelNano,
    };
    static const Repo vad;
    static const Repo parakeetV3;
    static const Repo parakeetV2;
    static const Repo parakeetCtc110m;
    static const Repo parakeetCtc06b;
    static const Repo senseVoiceSmall;
    static const Repo campPlus;
    static const Repo fsmnVad;
    static const Repo paraformerLargeZh;
    static const Repo parakeetJa;
    static const Repo parakeetEou160;
    static const Repo parakeetEou320;
    static const Repo parakeetEou1280;
    static const Repo nemotronStreaming2240;
    static const Repo nemotronStreaming1120;
    static const Repo nemotronStreaming560;
    static const Repo parakeetUnified;
    static const Repo nemotronMultilingual;
    static const Repo diarizer;
    static const Repo kokoro;
    static const Repo kokoroAne;
    static const Repo kokoroAneZh;
    static const Repo kokoroAneJa;
    static const Repo sortformer;
    static const Repo lseendAmi;
    static const Repo lseendCallHome;
    static const Repo lseendDihard2;
    static const Repo lseendDihard3;
    static const Repo pocketTts;
    static const Repo multilingualG2p;
    static const Repo parakeetTdtCtc110m;
    static const Repo cohereTranscribeCoreml;
    static const Repo canary1bV2;
    static const Repo styletts2;
    static const Repo supertonic3;
    static const Repo neuTts;
    static const Repo luxtts;
    static const Repo cantrelMicro;
    static const Repo cantrelNano;

    static constexpr std::size_t caseCount = 39;

    constexpr explicit Repo(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }
    friend constexpr bool operator==(Repo, Repo) = default;

    // "Halvora/" + name.
    std::string rawValue() const;
    // The repository name, with the variant's sub-folder when the case is one variant of a shared repository.
    std::string name() const;
    // Owner and repository on the hub, without any sub-folder.
    std::string remotePath() const;
    // The folder inside the repository that holds this case's files.
    std::optional<std::string> subPath() const;
    // The folder under the models directory that holds the downloaded files.
    std::string folderName() const;

    // Exactly one of the raw values (case-sensitive, untrimmed), else nothing.
    static std::optional<Repo> fromRawValue(std::string_view rawValue);
    static const std::array<Repo, caseCount>& allCases();

private:
    Value value_;
};

inline constexpr Repo Repo::vad{Repo::Value::vad};
inline constexpr Repo Repo::parakeetV3{Repo::Value::parakeetV3};
inline constexpr Repo Repo::parakeetV2{Repo::Value::parakeetV2};
inline constexpr Repo Repo::parakeetCtc110m{Repo::Value::parakeetCtc110m};
inline constexpr Repo Repo::parakeetCtc06b{Repo::Value::parakeetCtc06b};
inline constexpr Repo Repo::senseVoiceSmall{Repo::Value::senseVoiceSmall};
inline constexpr Repo Repo::campPlus{Repo::Value::campPlus};
inline constexpr Repo Repo::fsmnVad{Repo::Value::fsmnVad};
inline constexpr Repo Repo::paraformerLargeZh{Repo::Value::paraformerLargeZh};
inline constexpr Repo Repo::parakeetJa{Repo::Value::parakeetJa};
inline constexpr Repo Repo::parakeetEou160{Repo::Value::parakeetEou160};
inline constexpr Repo Repo::parakeetEou320{Repo::Value::parakeetEou320};
inline constexpr Repo Repo::parakeetEou1280{Repo::Value::parakeetEou1280};
inline constexpr Repo Repo::nemotronStreaming2240{Repo::Value::nemotronStreaming2240};
inline constexpr Repo Repo::nemotronStreaming1120{Repo::Value::nemotronStreaming1120};
inline constexpr Repo Repo::nemotronStreaming560{Repo::Value::nemotronStreaming560};
inline constexpr Repo Repo::parakeetUnified{Repo::Value::parakeetUnified};
inline constexpr Repo Repo::nemotronMultilingual{Repo::Value::nemotronMultilingual};
inline constexpr Repo Repo::diarizer{Repo::Value::diarizer};
inline constexpr Repo Repo::kokoro{Repo::Value::kokoro};
inline constexpr Repo Repo::kokoroAne{Repo::Value::kokoroAne};
inline constexpr Repo Repo::kokoroAneZh{Repo::Value::kokoroAneZh};
inline constexpr Repo Repo::kokoroAneJa{Repo::Value::kokoroAneJa};
inline constexpr Repo Repo::sortformer{Repo::Value::sortformer};
inline constexpr Repo Repo::lseendAmi{Repo::Value::lseendAmi};
inline constexpr Repo Repo::lseendCallHome{Repo::Value::lseendCallHome};
inline constexpr Repo Repo::lseendDihard2{Repo::Value::lseendDihard2};
inline constexpr Repo Repo::lseendDihard3{Repo::Value::lseendDihard3};
inline constexpr Repo Repo::pocketTts{Repo::Value::pocketTts};
inline constexpr Repo Repo::multilingualG2p{Repo::Value::multilingualG2p};
inline constexpr Repo Repo::parakeetTdtCtc110m{Repo::Value::parakeetTdtCtc110m};
inline constexpr Repo Repo::cohereTranscribeCoreml{Repo::Value::cohereTranscribeCoreml};
inline constexpr Repo Repo::canary1bV2{Repo::Value::canary1bV2};
inline constexpr Repo Repo::styletts2{Repo::Value::styletts2};
inline constexpr Repo Repo::supertonic3{Repo::Value::supertonic3};
inline constexpr Repo Repo::neuTts{Repo::Value::neuTts};
inline constexpr Repo Repo::luxtts{Repo::Value::luxtts};
inline constexpr Repo Repo::cantrelMicro{Repo::Value::cantrelMicro};
inline constexpr Repo Repo::cantrelNano{Repo::Value::cantrelNano};

}  // namespace sonwright

template <>
struct std::hash<sonwright::Repo> {
    std::size_t operator()(const sonwright::Repo& repo) const noexcept {
        return std::hash<std::string>()(repo.rawValue());
    }
};
