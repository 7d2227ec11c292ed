// A test suite that speaks to agents as a client of the lab: one throw-away
// CA (with an untrusted second one) and one client key for the whole suite.
// The client side's TLS context is process-wide and reads its files from
// the working folder, so the suite runs in a folder of its own.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "ssl/ssl_utils.h"
#include "testutil.h"

namespace testutil {

class LabClientSuite : public testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        ca_ = new TempDir;
        work_ = new TempDir;
        ASSERT_TRUE(makeCa(ca_->path(), true));
        ASSERT_TRUE(copyFile(ca_->file("lanternfield.pem"), work_->file("lanternfield.pem")));
        ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
        ASSERT_EQ(chdir(work_->path().c_str()), 0);
        char fqdn[512];
        ASSERT_EQ(get_fqdn(fqdn, 511), 1);
        ASSERT_EQ(init_ssl_stuff(fqdn, "voduzazed.pem", "voduzazed.csr"), 1);
    }
    static void TearDownTestSuite() {
        if (oldCwd_[0]) {
            EXPECT_EQ(chdir(oldCwd_), 0);
        }
        delete work_;
        delete ca_;
        work_ = ca_ = nullptr;
    }
    static inline TempDir* ca_ = nullptr;
    static inline TempDir* work_ = nullptr;
    static inline char oldCwd_[4096] = "";
};

}  // namespace testutil
