#include "joint-model/PlaceholderJoint.hpp"

#include <cstdio>
#include <exception>

// make-joint-model <folder>: writes the shipped joint network folder (see PlaceholderJoint.hpp).
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-joint-model <JointDecision.mlmodelc folder>\n");
        return 2;
    }
    try {
        quillmere::tools::writePlaceholderJoint(argv[1]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-joint-model: %s\n", error.what());
        return 1;
    }
    return 0;
}
