// Tests only: takes a capability out of the calling thread's permitted and effective sets for
// good (the thread can never raise it again), so a test thread can act as a caller without it.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

inline void DropCapabilityForThisThread(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(0, ::syscall(SYS_capget, &header, data));
    data[capability / 32].permitted &= ~(1u << (capability % 32));
    data[capability / 32].effective &= ~(1u << (capability % 32));
    ASSERT_EQ(0, ::syscall(SYS_capset, &header, data));
}
