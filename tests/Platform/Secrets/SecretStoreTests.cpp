#include "Platform/Secrets/SecretStore.hpp"

#include "Platform/Secrets/SecretServiceFixture.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace quillmere {
namespace {

class SecretStoreServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.ready()) << service.failure();
        store.useCollectionAlias("session");
        store.setUserInteractionAllowed(false);  // nothing here may ever prompt
    }
    testing::PrivateSecretService service;
    SecretStore store;
};

TEST_F(SecretStoreServiceTest, AddCopyUpdateRemove) {
    EXPECT_EQ(store.copy("svc", "acct").status, SecretStatus::itemNotFound);
    ASSERT_EQ(store.add("svc", "acct", std::string("s3cr\0et", 7)), SecretStatus::success);
    EXPECT_EQ(store.add("svc", "acct", "other"), SecretStatus::duplicateItem);

    auto read = store.copy("svc", "acct");
    ASSERT_EQ(read.status, SecretStatus::success);
    EXPECT_EQ(read.data, std::string("s3cr\0et", 7));
    EXPECT_EQ(store.copy("svc", "another").status, SecretStatus::itemNotFound);  // account is part of the key
    EXPECT_EQ(store.copy("other-svc", "acct").status, SecretStatus::itemNotFound);

    EXPECT_EQ(store.update("svc", "acct", "new"), SecretStatus::success);
    EXPECT_EQ(store.copy("svc", "acct").data, "new");
    EXPECT_EQ(store.update("svc", "missing", "x"), SecretStatus::itemNotFound);

    EXPECT_EQ(store.remove("svc", "acct"), SecretStatus::success);
    EXPECT_EQ(store.copy("svc", "acct").status, SecretStatus::itemNotFound);
    EXPECT_EQ(store.remove("svc", "acct"), SecretStatus::itemNotFound);
}

TEST_F(SecretStoreServiceTest, MissingCollectionNeedsPromptAndFailsWithoutOne) {
    // This daemon has no default (login) collection; creating one would ask for a password.
    store.useCollectionAlias("default");
    EXPECT_EQ(store.add("svc", "acct", "x"), SecretStatus::interactionNotAllowed);
    EXPECT_EQ(store.copy("svc", "acct").status, SecretStatus::itemNotFound);
}

// On the bus, owning its name, and never answering: every call ends at the time limit.
TEST_F(SecretStoreServiceTest, AServiceThatNeverAnswersIsReportedUnavailableInTime) {
    ASSERT_EQ(store.add("svc", "acct", "x"), SecretStatus::success);
    store.setCallTimeLimit(0.2);
    ASSERT_EQ(::kill(service.keyringPid(), SIGSTOP), 0);
    EXPECT_EQ(store.copy("svc", "acct").status, SecretStatus::notAvailable);
    EXPECT_EQ(store.add("svc", "other", "x"), SecretStatus::notAvailable);
    EXPECT_EQ(store.update("svc", "acct", "y"), SecretStatus::notAvailable);
    EXPECT_EQ(store.remove("svc", "acct"), SecretStatus::notAvailable);
    SecretStore fresh;  // a first connection is bounded too
    fresh.setCallTimeLimit(0.2);
    EXPECT_EQ(fresh.copy("svc", "acct").status, SecretStatus::notAvailable);
    ::kill(service.keyringPid(), SIGCONT);
    EXPECT_EQ(store.copy("svc", "acct").data, "x");
}

}  // namespace
}  // namespace quillmere
