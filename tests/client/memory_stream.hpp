// A connection's two ends in memory: what one end writes, the other reads. A stream for tests of
// the layers that stack on a stream (TLS, the SASL layer), with no socket and no timing: a read of
// an empty pipe would block, a write past a pipe's capacity would block, and the test decides when
// the other end runs.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "net/stream.hpp"

namespace memstream {

// One direction of the connection.
struct Pipe {
    std::mutex mu;
    std::deque<uint8_t> bytes;
    size_t capacity = SIZE_MAX;  // bytes the pipe holds before a write would block
    bool closed = false;         // the writer has gone: once drained, reads see the end
    bool reset = false;          // the connection was reset: reads fail at once
};

class MemoryStream final : public ldapc::Stream {
public:
    MemoryStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    ~MemoryStream() override { close(); }

    ldapc::IoStatus read(uint8_t* buf, size_t cap, size_t& got) override {
        std::lock_guard<std::mutex> lk(in_->mu);
        if (in_->reset) {
            errno = ECONNRESET;
            return ldapc::IoStatus::kError;
        }
        if (in_->bytes.empty()) {
            return in_->closed ? ldapc::IoStatus::kClosed : ldapc::IoStatus::kWouldBlock;
        }
        got = std::min({cap, in_->bytes.size(), read_limit_.load()});
        std::copy_n(in_->bytes.begin(), got, buf);
        in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<ptrdiff_t>(got));
        return ldapc::IoStatus::kDone;
    }

    ldapc::IoStatus write(const uint8_t* data, size_t len, size_t& put) override {
        std::lock_guard<std::mutex> lk(out_->mu);
        if (out_->reset || out_->closed) {
            errno = out_->reset ? ECONNRESET : EPIPE;
            return ldapc::IoStatus::kError;
        }
        size_t room = out_->capacity - std::min(out_->capacity, out_->bytes.size());
        if (room == 0 && len > 0) return ldapc::IoStatus::kWouldBlock;
        put = std::min(room, len);
        out_->bytes.insert(out_->bytes.end(), data, data + put);
        return ldapc::IoStatus::kDone;
    }

    short events(bool writing) const override { return writing ? POLLOUT : POLLIN; }
    int fd() const override { return -1; }
    void shutdown() override { close(); }

    // Ends this side as a close of the socket would: the peer reads what was sent, then the end.
    void close() {
        for (Pipe* p : {in_.get(), out_.get()}) {
            std::lock_guard<std::mutex> lk(p->mu);
            p->closed = true;
        }
    }
    // Ends both directions as a reset does: the peer's next read fails, whatever was in flight.
    void reset() {
        for (Pipe* p : {in_.get(), out_.get()}) {
            std::lock_guard<std::mutex> lk(p->mu);
            p->reset = true;
            p->bytes.clear();
        }
    }
    // Reads hand out at most `n` bytes at a time (a socket may cut a record anywhere).
    void set_read_limit(size_t n) { read_limit_ = std::max<size_t>(n, 1); }

private:
    std::shared_ptr<Pipe> in_;
    std::shared_ptr<Pipe> out_;
    std::atomic<size_t> read_limit_{SIZE_MAX};
};

// Two ends joined: first's writes are second's reads and the other way round. `capacity` bounds
// each direction.
inline std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memory_pair(
    size_t capacity = SIZE_MAX) {
    auto there = std::make_shared<Pipe>();
    auto back = std::make_shared<Pipe>();
    there->capacity = back->capacity = capacity;
    return {std::make_unique<MemoryStream>(back, there), std::make_unique<MemoryStream>(there, back)};
}

}  // namespace memstream
