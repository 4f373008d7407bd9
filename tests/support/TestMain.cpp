#include <gmock/gmock.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv) {
    // A peer that hangs up on a loopback socket must fail a test, not kill the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::setlocale(LC_ALL, "C.UTF-8");
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
