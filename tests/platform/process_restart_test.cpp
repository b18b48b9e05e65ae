// Before a restart's exec, every descriptor of the process is marked close-on-exec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process_restart.hpp"

namespace zub::platform {
namespace {

bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(ProcessRestart, every_descriptor_above_standard_error_is_closed_by_the_exec) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);  // opened without O_CLOEXEC, as a library might
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    const bool stdin_before = close_on_exec(0);
    ASSERT_FALSE(close_on_exec(pipe_ends[0]));
    ASSERT_FALSE(close_on_exec(socket));

    mark_descriptors_close_on_exec();

    EXPECT_TRUE(close_on_exec(pipe_ends[0]));
    EXPECT_TRUE(close_on_exec(pipe_ends[1]));
    EXPECT_TRUE(close_on_exec(socket));
    EXPECT_EQ(close_on_exec(0), stdin_before);  // standard streams stay
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(socket);
}

}  // namespace
}  // namespace zub::platform
