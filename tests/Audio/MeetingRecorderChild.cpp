// A recording reduced to the meeting worker base in replay mode, for the test that kills it:
//   meeting_recorder_child <session parent folder> <seconds>
// Feeds a tone on each channel, waits until both WAV files hold everything, prints the two file
// paths and their frame counts (one per line) and then waits to be killed.
#include "Audio/AudioSignal.hpp"
#include "Audio/BaseMeetingWorker.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    using namespace quillmere;
    if (argc != 3) return 64;
    BaseMeetingWorker::Dependencies dependencies;
    const std::filesystem::path parent = argv[1];
    dependencies.sessionParentDirectory = [parent] { return std::optional(parent); };
    dependencies.signal = [](const std::string&, const TelemetryService::Properties&) {};
    auto worker = std::make_shared<BaseMeetingWorker>("Recorder", "app.quillmere.recorder", true, dependencies);
    worker->startRecordingInfrastructure();
    const auto frames = static_cast<std::size_t>(std::atof(argv[2]) * 16000);
    const auto far = testing::sineWave(300, 0.3, 16000, frames);
    const auto near = testing::sineWave(700, 0.2, 16000, frames);
    for (std::size_t at = 0; at + 320 <= frames; at += 320) {
        worker->feedExternalSystemSamples(std::vector<float>(far.begin() + at, far.begin() + at + 320));
        worker->feedExternalMicSamples(std::vector<float>(near.begin() + at, near.begin() + at + 320));
    }
    if (!worker->performQueueDrain(60.0)) return 2;
    worker->writeQueue().sync([] {});
    const auto flow = worker->captureFlowSnapshot();
    std::printf("%s\n%s\n%ld\n%ld\n", worker->tempMicWavURL->c_str(), worker->tempSystemWavURL->c_str(),
                std::lround(flow.micConsumedSeconds * 16000), std::lround(flow.systemConsumedSeconds * 16000));
    std::fflush(stdout);
    for (;;) ::pause();
}
