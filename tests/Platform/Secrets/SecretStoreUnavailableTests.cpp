#include "Platform/Secrets/SecretStore.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

// The D-Bus client library keeps the first session-bus connection it makes for the life of the
// process, so an unreachable Secret Service is tested in a program that never reaches one.

namespace quillmere {
namespace {

TEST(SecretStoreWithoutService, EveryOperationReportsUnavailable) {
    testing::TempDir dir;
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    SecretStore store;
    EXPECT_EQ(store.copy("svc", "acct").status, SecretStatus::notAvailable);
    EXPECT_EQ(store.add("svc", "acct", "x"), SecretStatus::notAvailable);
    EXPECT_EQ(store.update("svc", "acct", "x"), SecretStatus::notAvailable);
    EXPECT_EQ(store.remove("svc", "acct"), SecretStatus::notAvailable);
}

}  // namespace
}  // namespace quillmere
