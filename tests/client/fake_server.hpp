// A scripted LDAP server on loopback, in the test's own process: binds succeed, a search gets one
// entry named after its base and a success result, a compare gets compareTrue; abandon and unbind
// get no answer, as the protocol has it. A search whose base starts with "cn=hold" is held: its
// answer is sent only by release_held(), so a test can keep requests outstanding as long as it
// needs. Requests are framed by their BER length; the answers are written by hand. A test that
// needs other answers (referrals, pages, failures) gives a Script that answers in their place.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "session/thread_safety.hpp"

namespace fake {

// The protocolOp tags the server reads.
inline constexpr uint8_t kBind = 0x60;
inline constexpr uint8_t kUnbind = 0x42;
inline constexpr uint8_t kSearch = 0x63;
inline constexpr uint8_t kAbandon = 0x50;
inline constexpr uint8_t kCompare = 0x6e;
// Not a tag: where release_held() answered the held searches, in the log of ops().
inline constexpr uint8_t kReleased = 0;

inline std::string tlv(uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string digits;
        for (; n; n >>= 8) digits.insert(digits.begin(), static_cast<char>(n & 0xff));
        out += static_cast<char>(0x80 | digits.size());
        out += digits;
    }
    return out + content;
}

inline std::string message(int msgid, const std::string& op) {
    std::string id;
    for (uint32_t v = static_cast<uint32_t>(msgid); v; v >>= 8) id.insert(id.begin(), static_cast<char>(v & 0xff));
    if (id.empty() || (id[0] & 0x80)) id.insert(id.begin(), '\0');
    return tlv(0x30, tlv(0x02, id) + op);
}

inline std::string result(uint8_t tag, uint8_t code) {
    return tlv(tag, tlv(0x0a, std::string(1, static_cast<char>(code))) + tlv(0x04, "") + tlv(0x04, ""));
}

inline std::string search_answer(int msgid, const std::string& base) {
    std::string attribute = tlv(0x30, tlv(0x04, "cn") + tlv(0x31, tlv(0x04, "x")));
    return message(msgid, tlv(0x64, tlv(0x04, base) + tlv(0x30, attribute))) +
           message(msgid, result(0x65, 0));
}

// Answers a request in place of the defaults: given its message id, its protocolOp tag and the
// whole content of its LDAPMessage (controls included), the bytes to send back ("" for none), or
// nullopt for the default answer. Runs on the server's threads, without the server's lock.
using Script = std::function<std::optional<std::string>(int msgid, uint8_t op, const std::string& request)>;

class Server {
public:
    explicit Server(Script script = {}) : script_(std::move(script)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_fd_, 16) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return;  // port() stays 0: the test's ldap_open fails
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~Server() {
        stop();
        ldapc::MutexLock lk(mu_);
        for (int fd : conn_fds_) close(fd);
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    int port() const { return port_; }

    // Answers every search held so far.
    void release_held() EXCLUDES(mu_) {
        ldapc::MutexLock lk(mu_);
        for (const Held& h : held_) send_all(h.fd, search_answer(h.msgid, h.base));
        held_.clear();
        ops_.push_back(kReleased);
    }

    // Sends bytes on the connection the last request came in on: a late part of an answer.
    void send_late(const std::string& bytes) EXCLUDES(mu_) {
        ldapc::MutexLock lk(mu_);
        if (last_fd_ >= 0) send_all(last_fd_, bytes);
    }

    // The tag of every request received so far, in order, and kReleased where held ones were
    // answered.
    std::vector<uint8_t> ops() EXCLUDES(mu_) {
        ldapc::MutexLock lk(mu_);
        return ops_;
    }

    // Waits until `count` requests with this tag have arrived; false if they have not by `guard`.
    bool wait_for(uint8_t op, size_t count, std::chrono::seconds guard) EXCLUDES(mu_) {
        auto until = std::chrono::steady_clock::now() + guard;
        ldapc::UniqueLock lk(mu_);
        while (count_of(op) < count) {
            if (arrived_.wait_until(lk, until) == std::cv_status::timeout) return count_of(op) >= count;
        }
        return true;
    }

    // Shuts the listener and every connection down (the client sees the server go) and joins the
    // server's threads. Idempotent.
    void stop() EXCLUDES(mu_) {
        std::vector<std::thread> threads;
        {
            ldapc::MutexLock lk(mu_);
            stopping_ = true;
            if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
            for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
            threads.swap(threads_);
        }
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : threads) t.join();  // none starts once stopping_ is set
    }

private:
    struct Held {
        int fd;
        int msgid;
        std::string base;
    };

    size_t count_of(uint8_t op) REQUIRES(mu_) {
        size_t n = 0;
        for (uint8_t seen : ops_) n += seen == op;
        return n;
    }

    void accept_loop() {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            ldapc::MutexLock lk(mu_);
            conn_fds_.push_back(fd);
            if (stopping_) {
                shutdown(fd, SHUT_RDWR);
                return;
            }
            threads_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // One connection: frames each request by its BER length and answers it.
    void serve(int fd) {
        std::string in;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
            for (;;) {
                size_t pos = 0, len = 0;
                if (in.empty()) break;
                if (static_cast<uint8_t>(in[0]) != 0x30) return;  // not an LDAPMessage: hang up
                ++pos;
                if (!read_length(in, pos, len)) break;
                if (in.size() < pos + len) break;
                bool keep_going = answer(fd, in.substr(pos, len));
                in.erase(0, pos + len);
                if (!keep_going) return;
            }
        }
    }

    // Reads a BER length at pos; false when more bytes are needed.
    static bool read_length(const std::string& b, size_t& pos, size_t& len) {
        if (pos >= b.size()) return false;
        uint8_t first = static_cast<uint8_t>(b[pos++]);
        if (first < 0x80) {
            len = first;
            return true;
        }
        size_t digits = first & 0x7f;
        if (pos + digits > b.size()) return false;
        len = 0;
        for (size_t i = 0; i < digits; ++i) len = len << 8 | static_cast<uint8_t>(b[pos++]);
        return true;
    }

    // Answers one request (the content of its LDAPMessage); false after an unbind.
    bool answer(int fd, const std::string& m) EXCLUDES(mu_) {
        size_t pos = 1, len = 0;  // messageID INTEGER
        if (m.empty() || static_cast<uint8_t>(m[0]) != 0x02 || !read_length(m, pos, len)) return false;
        int msgid = 0;
        for (size_t i = 0; i < len && pos < m.size(); ++i) msgid = msgid << 8 | static_cast<uint8_t>(m[pos++]);
        if (pos >= m.size()) return false;
        uint8_t op = static_cast<uint8_t>(m[pos++]);
        if (!read_length(m, pos, len)) return false;

        if (script_) {
            if (std::optional<std::string> reply = script_(msgid, op, m)) {
                ldapc::MutexLock lk(mu_);
                last_fd_ = fd;
                ops_.push_back(op);
                arrived_.notify_all();
                send_all(fd, *reply);
                return op != kUnbind;
            }
        }
        ldapc::MutexLock lk(mu_);
        ops_.push_back(op);
        arrived_.notify_all();
        switch (op) {
            case kBind:
                send_all(fd, message(msgid, result(0x61, 0)));
                return true;
            case kCompare:
                send_all(fd, message(msgid, result(0x6f, 6)));
                return true;
            case kSearch: {
                size_t base_len = 0;
                if (pos >= m.size() || static_cast<uint8_t>(m[pos]) != 0x04) return false;
                ++pos;
                if (!read_length(m, pos, base_len) || pos + base_len > m.size()) return false;
                std::string base = m.substr(pos, base_len);
                if (base.rfind("cn=hold", 0) == 0)
                    held_.push_back({fd, msgid, base});
                else
                    send_all(fd, search_answer(msgid, base));
                return true;
            }
            case kUnbind:
                return false;
            default:  // abandon, and anything else: no answer
                return true;
        }
    }

    static void send_all(int fd, const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client has gone
            done += static_cast<size_t>(n);
        }
    }

    const Script script_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    ldapc::Mutex mu_;
    ldapc::CondVar arrived_;
    bool stopping_ GUARDED_BY(mu_) = false;
    int last_fd_ GUARDED_BY(mu_) = -1;
    std::vector<int> conn_fds_ GUARDED_BY(mu_);
    std::vector<std::thread> threads_ GUARDED_BY(mu_);
    std::vector<uint8_t> ops_ GUARDED_BY(mu_);  // the tag of every request received, in order
    std::vector<Held> held_ GUARDED_BY(mu_);
};

}  // namespace fake
