#include "Sonwright/Networks/TransducerArchitectures.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Sonwright/Networks/FastConformerEncoder.hpp"
#include "Sonwright/Networks/FusedFrontEnd.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"
#include "Sonwright/Networks/MelPreprocessor.hpp"
#include "Sonwright/Networks/PredictionNetwork.hpp"

namespace sonwright::networks {

using quillmere::runtime::GgufFile;
using quillmere::runtime::ModelDescription;

namespace {

template <auto Build>
quillmere::runtime::ArchitectureFactory factoryFor(const char* architecture) {
    return [architecture](const GgufFile& file, const ModelDescription& description) {
        return Build(NetworkWeights(file, architecture), description);
    };
}

}  // namespace

void registerTransducerArchitectures(quillmere::runtime::ArchitectureRegistry& registry) {
    registry.add(kMelPreprocessorArchitecture, factoryFor<&buildMelPreprocessor>(kMelPreprocessorArchitecture));
    registry.add(kFastConformerArchitecture, factoryFor<&buildFastConformerEncoder>(kFastConformerArchitecture));
    registry.add(kPredictionNetworkArchitecture, factoryFor<&buildPredictionNetwork>(kPredictionNetworkArchitecture));
    registry.add(kJointNetworkArchitecture, factoryFor<&buildJointNetwork>(kJointNetworkArchitecture));
    registry.add(kFusedFrontEndArchitecture, factoryFor<&buildFusedFrontEnd>(kFusedFrontEndArchitecture));
}

}  // namespace sonwright::networks
