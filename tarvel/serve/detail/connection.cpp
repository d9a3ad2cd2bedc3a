#include "tarvel/serve/detail/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace Nuvexis::Core::Tarvel::detail {

namespace {

// An address and port, as getpeername and getsockname give them.
struct End {
    sockaddr_storage address{};
    bool valid = false;
};

int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

// Whether a peer address is the numeric text `host`: an IPv4 address also matches its IPv6
// mapped form, which a dual-stack listener reports.
bool sameHost(const sockaddr_storage& a, const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (a.ss_family == AF_INET) {
        return inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
               std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr, &v4, sizeof v4) == 0;
    }
    if (a.ss_family != AF_INET6) return false;
    const in6_addr& peer = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return std::memcmp(&peer, &v6, sizeof v6) == 0;
    }
    return IN6_IS_ADDR_V4MAPPED(&peer) && inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
           std::memcmp(peer.s6_addr + 12, &v4, sizeof v4) == 0;
}

}  // namespace

int findConnection(const std::string& remote_addr, int remote_port, int local_port) {
    std::error_code error;
    std::filesystem::directory_iterator it("/proc/self/fd", error);
    if (error) return -1;
    for (const std::filesystem::directory_entry& entry : it) {
        const std::string name = entry.path().filename().string();
        int fd = -1;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (portOf(peer) != remote_port || !sameHost(peer, remote_addr)) continue;
        sockaddr_storage own{};
        length = sizeof own;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0) continue;
        if (portOf(own) == local_port) return fd;
    }
    return -1;
}

bool peerHasClosed(int socket) {
    char byte = 0;
    const ssize_t got = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0) return true;
    if (got > 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace Nuvexis::Core::Tarvel::detail
