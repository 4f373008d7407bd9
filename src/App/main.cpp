#include "App/QuillmereEntryPoint.hpp"

int main(int argc, char** argv) { return quillmere::QuillmereEntryPoint::main(argc, argv); }
