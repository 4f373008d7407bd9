#pragma once

#include <memory>
#include <string>
#include <vector>

namespace quillmere {

// The application type: the shell (tray item, main menu), the windows and the application
// delegate, started once the Qt event loop runs. Nothing here opens a window by itself.
class QuillmereApp {
public:
    // `arguments` starts with the program path; `items` are links and files handed over at
    // launch; `instanceSocket` is where later plain launches hand theirs over (empty: none).
    QuillmereApp(std::vector<std::string> arguments, std::vector<std::string> items, std::string instanceSocket);
    ~QuillmereApp();
    QuillmereApp(const QuillmereApp&) = delete;
    QuillmereApp& operator=(const QuillmereApp&) = delete;

    // The Quit command: ends now, asks first, or ends once a meeting has been dealt with.
    void requestQuit();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere
