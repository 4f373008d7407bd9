// onnx-to-model: converts an ONNX graph of a network the speech engine runs into a model folder.
//   onnx-to-model silero-vad <input.onnx> <output.mlmodelc> [steps]
#include "onnx-to-model/OnnxGraph.hpp"
#include "onnx-to-model/SileroVadConverter.hpp"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5 || std::string(argv[1]) != "silero-vad") {
        std::cerr
            << "usage: onnx-to-model silero-vad <input.onnx> <output.mlmodelc> [steps of 512 samples, default 8]\n";
        return 2;
    }
    try {
        const long steps = argc == 5 ? std::stol(argv[4]) : 8;
        quillmere::onnx::convertSileroVad(argv[2], argv[3], steps);
    } catch (const std::exception& e) {
        std::cerr << "onnx-to-model: " << e.what() << "\n";
        return 1;
    }
    std::cout << "wrote " << argv[3] << "\n";
    return 0;
}
