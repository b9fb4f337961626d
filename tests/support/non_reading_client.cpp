/*
 * Opens a loopback connection with a small receive buffer, sends one request and leaves the reply
 * in the kernel's queue. The status is found by peeking, so asking for it frees no buffer space.
 */
#include "non_reading_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace tavrel::testing {

NonReadingClient::NonReadingClient(std::uint16_t port, const std::string& request) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, since the handshake settles the window scaling from it.
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
}

NonReadingClient::~NonReadingClient() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int NonReadingClient::status() const {
    // Twelve bytes reach the end of "HTTP/1.1 200", whose digits start at offset 9.
    char head[12];
    if (::recv(fd_, head, sizeof head, MSG_PEEK | MSG_DONTWAIT) != sizeof head) {
        return 0;
    }
    return std::atoi(std::string(head + 9, 3).c_str());
}

}  // namespace tavrel::testing
