// nemo-to-models: converts a NeMo token-and-duration transducer archive (.nemo) into the model
// folders and vocabulary of the transducer model set.
//   nemo-to-models <archive.nemo> <output folder> [output name ...]
// Without names it writes what the application loads by default: the preprocessor, the
// float16 encoder ("Encoder_v2.mlmodelc"), the decoder, both joints and the vocabulary.
#include "Sonwright/Convert/NemoConverter.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <iostream>
#include <set>
#include <string>

int main(int argc, char** argv) {
    using sonwright::convert::NemoConverter;
    namespace names = sonwright::ModelNames::ASR;
    if (argc < 3) {
        std::cerr << "usage: nemo-to-models <archive.nemo> <output folder> [output name ...]\n"
                  << "output names:";
        for (const auto& name : NemoConverter::outputNames()) std::cerr << " " << name;
        std::cerr << "\n";
        return 2;
    }
    std::set<std::string> outputs;
    for (int i = 3; i < argc; ++i) outputs.insert(argv[i]);
    if (outputs.empty()) {
        outputs = {names::preprocessorFile, names::encoderV2File, names::decoderFile,
                   names::jointFile,        names::jointV3File,   names::vocabularyFile};
    }
    try {
        auto converter = NemoConverter::open(argv[1]);
        converter.convert(argv[2], outputs);
    } catch (const std::exception& e) {
        std::cerr << "nemo-to-models: " << e.what() << "\n";
        return 1;
    }
    for (const auto& name : outputs) std::cout << "wrote " << (std::string(argv[2]) + "/" + name) << "\n";
    return 0;
}
