#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarvel/serve/detail/connection.hpp"

using namespace Nuvexis::Core::Tarvel;

namespace {

int portOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

}  // namespace

// A connection is found by its two ends, stays open while bytes wait unread, and shows its
// client's close; ends that no connection has find nothing.
TEST(Connection, IsFoundByItsEndsAndShowsItsClientsClose) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int server_port = portOf(listener);
    loopback.sin_port = htons(static_cast<std::uint16_t>(server_port));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    const int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    const int client_port = portOf(client);

    EXPECT_EQ(detail::findConnection("127.0.0.1", client_port, server_port), accepted);
    EXPECT_EQ(detail::findConnection("127.0.0.1", client_port, server_port + 1), -1);
    EXPECT_EQ(detail::findConnection("127.0.0.2", client_port, server_port), -1);
    EXPECT_EQ(detail::findConnection("not an address", client_port, server_port), -1);

    EXPECT_FALSE(detail::peerHasClosed(accepted));
    ASSERT_EQ(send(client, "x", 1, 0), 1);
    EXPECT_FALSE(detail::peerHasClosed(accepted));
    char byte = 0;
    ASSERT_EQ(recv(accepted, &byte, 1, 0), 1);  // the look took nothing
    close(client);
    EXPECT_TRUE(detail::peerHasClosed(accepted));
    close(accepted);
    close(listener);
}
