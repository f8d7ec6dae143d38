/*
 * Moves bytes with one successful recv or send per call and sorts errno into the stream's
 * outcomes; the descriptor must already be non-blocking, as no flag here makes it so.
 */
#include "net/stream.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ldapc {

SocketStream::~SocketStream() {
    if (fd_ >= 0) close(fd_);
}

IoStatus SocketStream::read(uint8_t* buf, size_t cap, size_t& got) {
    for (;;) {
        ssize_t n = recv(fd_, buf, cap, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return IoStatus::kDone;
        }
        // A cap of 0 also gives 0 here, so cap must be at least 1.
        if (n == 0) return IoStatus::kClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kWouldBlock;
        return IoStatus::kError;
    }
}

IoStatus SocketStream::write(const uint8_t* data, size_t len, size_t& put) {
    for (;;) {
        // Without MSG_NOSIGNAL a departed peer would raise SIGPIPE; now it is EPIPE, hence kError.
        ssize_t n = send(fd_, data, len, MSG_NOSIGNAL);
        if (n >= 0) {
            put = static_cast<size_t>(n);
            return IoStatus::kDone;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::kWouldBlock;
        return IoStatus::kError;
    }
}

void SocketStream::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void SocketStream::close_descriptor() {
    if (fd_ >= 0) close(fd_);
    // Keeps the destructor from closing a number since reused.
    fd_ = -1;
}

}  // namespace ldapc
