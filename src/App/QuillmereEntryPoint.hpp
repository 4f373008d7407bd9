#pragma once

namespace quillmere {

// The program's entry: decides from the arguments whether to print the usage and end, or to
// start the application, before any window, database or service exists.
class QuillmereEntryPoint {
public:
    static int main(int argc, char** argv);
};

}  // namespace quillmere
