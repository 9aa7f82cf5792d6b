// The fake service's listeners: two loopback ports, one dispatch path that logs each request,
// applies the scripted faults and hands the rest to the service's routes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "fake_server/impl.h"

namespace fake {

namespace {

// Runs two loopback listeners, one for the API and one for storage, that share one dispatch path.
// Each request is copied into a log entry and matched against the scripted faults; it may then be
// delayed or held, and is answered by the fault or by the service's routes. The lock covers the
// log, the faults and the routes, but is not kept during waits or while a reply is written. The
// constructor adds routes and binds both ports before any listener thread starts, and stop() wakes
// waiting requests before it joins those threads. Certificates, digests, ids and decoding for the
// rest of the service are made here as well.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool path_matches(std::string_view pattern, std::string_view path) {
    if (pattern.empty()) return true;
    if (pattern.back() == '*') return path.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
    return pattern == path;
}

// The plain listener's connection that this thread serves (none elsewhere).
thread_local int serving_socket = -1;

// Reads and writes one connection with the listener's time-outs, as the library's own stream.
class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int sock, int read_ms, int write_ms) : sock_(sock), read_ms_(read_ms), write_ms_(write_ms) {}
    bool is_readable() const override { return ready(POLLIN, read_ms_); }
    bool is_writable() const override { return ready(POLLOUT, write_ms_); }
    // Hands out buffered bytes first and asks the socket only when none are left. If 100 bytes
    // arrive and 30 are wanted, next_ moves to 30 and the next call continues there without a
    // recv. Returns 0 when the peer has closed, -1 on a time-out or error.
    ssize_t read(char* ptr, std::size_t size) override {
        if (next_ == got_) {
            if (!is_readable()) return -1;
            ssize_t n;
            do n = ::recv(sock_, buffer_, sizeof buffer_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            next_ = 0;
            got_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, got_ - next_);
        std::memcpy(ptr, buffer_ + next_, n);
        next_ += n;
        return static_cast<ssize_t>(n);
    }
    // May send fewer bytes than asked and returns the count. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the process.
    ssize_t write(const char* ptr, std::size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // False on a time-out, on failure, or when poll reports only something else, such as an error.
    // A signal restarts the wait with the full time.
    bool ready(short events, int ms) const {
        pollfd p{sock_, events, 0};
        int n;
        do n = ::poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        return n > 0 && (p.revents & events) != 0;
    }
    // getpeername and getsockname have the same signature, so one body serves both. ip and port
    // stay as they were when the lookup fails or the address is not IPv4.
    void address(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        if (name(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.ss_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    }
    int sock_;
    int read_ms_, write_ms_;
    char buffer_[4096];
    std::size_t next_ = 0, got_ = 0;
};

// Serves each connection as the library does (requests in turn while the client keeps it open,
// up to the keep-alive count and idle time), and lets the handlers know its socket. The library's
// own loop is private to it, so it cannot be wrapped and is written out here.
class PlainListener : public httplib::Server {
    // Owns the socket until it closes it at the end. serving_socket is set for the whole loop so
    // that drop_connection, called from a handler on this thread, can find the connection.
    bool process_and_close_socket(socket_t sock) override {
        serving_socket = sock;
        // The library keeps seconds and microseconds apart while poll wants milliseconds: 5 s and
        // 500000 us become 5500.
        const int read_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
        const int write_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
        bool served = false;
        // svr_sock_ becomes invalid when the server stops, which ends the loop between two
        // requests. On the last permitted request, left == 1 tells the library to announce the
        // close.
        for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            // Waits for a request with the keep-alive time instead of the read time-out. This
            // stream only polls, so it takes no bytes away from the one that reads the request.
            ConnectionStream idle(sock, static_cast<int>(keep_alive_timeout_sec_ * 1000), write_ms);
            if (!idle.is_readable()) break;  // the client went quiet or away
            ConnectionStream stream(sock, read_ms, write_ms);
            bool closed = false;
            served = process_request(stream, left == 1, closed, nullptr);
            if (!served || closed) break;
        }
        // Cleared before the close, since the system may give the same descriptor number to
        // another connection.
        serving_socket = -1;
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }
};

// Closes the client's connection before anything is written back: the socket this thread serves.
void drop_connection(const httplib::Request& req) {
    // A TLS request carries its own SSL object; a plain one has none and relies on the thread's
    // serving_socket.
    const int sock = req.ssl ? SSL_get_fd(req.ssl) : serving_socket;
    // Shut down but not closed: the serving loop still owns the descriptor and closes it later.
    if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

LoggedRequest to_logged(Host host, const httplib::Request& req) {
    LoggedRequest r;
    r.host = host;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
        // The listener library files the peer's address among the headers.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
        r.headers.emplace_back(k, v);
    }
    // Parsed from the raw target, which keeps the order and repeats of the parameters.
    // "a=1&b&c=x%20y" gives a="1", b="" and c="x y".
    auto q = req.target.find('?');
    if (q != std::string::npos) {
        std::string_view query(req.target);
        query.remove_prefix(q + 1);
        while (!query.empty()) {
            auto amp = query.find('&');
            auto pair = query.substr(0, amp);
            auto eq = pair.find('=');
            r.query.emplace_back(form_decode(pair.substr(0, eq)),
                                 eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1)));
            // Without a further "&" this was the last pair; remove_prefix below needs a real
            // position.
            if (amp == std::string_view::npos) break;
            query.remove_prefix(amp + 1);
        }
    }
    r.body = req.body;
    return r;
}

void write_answer(const Answer& a, httplib::Response& res) {
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (a.chunked) {
        // The library calls the provider after this function has returned, so the body needs an
        // owner that lives as long as the lambda.
        auto body = std::make_shared<std::string>(a.body);
        res.set_chunked_content_provider(a.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
            // A body of 10000 bytes goes out as 4096, 4096 and 1808; the call at offset 10000 then
            // ends the stream.
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            sink.write(body->data() + offset, std::min<std::size_t>(4096, body->size() - offset));
            return true;
        });
        return;
    }
    // An empty 204, 304 or 1xx answer is left without content and content type. An empty 200 still
    // gets both, with length 0.
    if (!a.body.empty() || (a.status != 204 && a.status != 304 && a.status >= 200))
        res.set_content(a.body, a.content_type);
}

// Only the certificate is tested here; the constructor has already made sure that the key comes
// with it.
std::unique_ptr<httplib::Server> make_listener(const Options& o) {
    if (o.tls_cert) {
        auto s = std::make_unique<httplib::SSLServer>(o.tls_cert->c_str(), o.tls_key->c_str());
        if (!s->is_valid()) throw std::runtime_error("fake Cindral: the TLS certificate could not be loaded");
        return s;
    }
    return std::make_unique<PlainListener>();
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// Unlike headers, keys are case-sensitive. A key without "=" gives an empty string, an absent key
// gives nullopt.
std::optional<std::string> LoggedRequest::query_value(std::string_view key) const {
    for (const auto& [k, v] : query)
        if (k == key) return v;
    return std::nullopt;
}

// ---- faults

Fault Fault::on(std::string method, std::string path, Host host) {
    Fault f;
    f.method = std::move(method);
    f.path = std::move(path);
    f.host = host;
    return f;
}

Fault& Fault::status(int code, std::string body, std::string content_type) {
    action = Action::Reply;
    reply_status = code;
    reply_body = std::move(body);
    reply_type = std::move(content_type);
    return *this;
}

Fault& Fault::html(int code, std::string body) { return status(code, std::move(body), "text/html; charset=utf-8"); }

// Adds to the headers without changing the action; handle() sends them only for a Reply fault.
Fault& Fault::header(std::string name, std::string value) {
    reply_headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

Fault& Fault::redirect(int code, std::string location) {
    status(code, "", "text/plain");
    return header("Location", std::move(location));
}

// Leaves the action alone, so a delay can be combined with a reply, a drop or a hold.
Fault& Fault::delay(std::chrono::milliseconds d) {
    wait = d;
    return *this;
}

Fault& Fault::drop() {
    action = Action::Drop;
    return *this;
}

// The reply announces the full body's length but stops after send_bytes, so the client sees a
// transfer that breaks off.
Fault& Fault::cut_body(std::string full_body, std::size_t send_bytes) {
    action = Action::CutBody;
    reply_status = 200;
    reply_body = std::move(full_body);
    reply_type = "application/octet-stream";
    cut_after = send_bytes;
    return *this;
}

Fault& Fault::hold() {
    held = true;
    return *this;
}

// With 2, the fault answers two matching requests and is then removed. Zero or less never counts
// down, so the fault stays until clear_faults().
Fault& Fault::times(int n) {
    remaining = n;
    return *this;
}

// ---- the listeners

namespace {

// Runs on the listeners' worker threads, several at a time. A fault's delay comes first, then its
// hold, then its action.
void handle(Cindral::Impl& s, Host host, const httplib::Request& req, httplib::Response& res) {
    LoggedRequest entry = to_logged(host, req);
    std::optional<Fault> hit;
    {
        std::lock_guard lock(s.mu);
        // Logged before any fault applies, so dropped and held requests show up in requests() too,
        // already while they wait.
        s.log.push_back(entry);
        // The first match in the order of adding wins, and a request uses up one fault at most.
        for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
            if (it->host != host || !path_matches(it->path, entry.path)) continue;
            if (!it->method.empty() && !iequals(it->method, entry.method)) continue;
            // Copied because the erase below invalidates the iterator, and because the fault is
            // used after the lock is released.
            hit = *it;
            if (it->remaining > 0 && --it->remaining == 0) s.faults.erase(it);
            break;
        }
    }
    if (hit && hit->wait.count() > 0) {
        std::unique_lock lock(s.mu);
        // wait_for gives up the lock meanwhile, so other requests go on. The predicate looks only
        // at stopping, so wake-ups meant for held requests do not shorten the delay.
        s.wake.wait_for(lock, hit->wait, [&] { return s.stopping; });
    }
    if (hit && hit->held) {
        std::unique_lock lock(s.mu);
        // Remembering the current generation ties this request to the next release_held() call;
        // earlier releases do not count.
        const auto generation = s.hold_generation;
        ++s.held;
        // Wakes await_held(), which waits for the raised count.
        s.wake.notify_all();
        s.wake.wait(lock, [&] { return s.stopping || s.hold_generation != generation; });
        --s.held;
    }
    if (hit) {
        switch (hit->action) {
            case Fault::Action::Reply:
                write_answer(Answer{hit->reply_status, hit->reply_body, hit->reply_type, hit->reply_headers}, res);
                return;
            case Fault::Action::Drop:
                drop_connection(req);
                return;
            case Fault::Action::CutBody: {
                auto body = std::make_shared<std::string>(hit->reply_body);
                // Capped at the body's size. With 100 bytes and a cut at 40 the client is promised
                // 100 and gets 40.
                std::size_t keep = std::min(hit->cut_after, body->size());
                res.status = hit->reply_status;
                res.set_content_provider(body->size(), hit->reply_type,
                                         [body, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                             // Returning false makes the library give up the
                                             // transfer, which leaves the promised length unmet.
                                             if (offset >= keep) return false;
                                             sink.write(body->data() + offset, std::min(length, keep - offset));
                                             return true;
                                         });
                return;
            }
            // A fault that only delays or holds ends up here and goes on to the normal route.
            case Fault::Action::Pass:
                break;
        }
    }
    Answer a;
    {
        std::lock_guard lock(s.mu);
        // Routes run under the lock, so each one sees and changes the account as one step. The
        // reply is written after its release, so a slow client does not block other requests.
        a = s.route(entry);
    }
    write_answer(a, res);
}

// A port of zero or less asks the system for a free one; the port actually bound is returned.
int bind_listener(Cindral::Impl& s, Host host, httplib::Server& server, int port) {
    auto h = [&s, host](const httplib::Request& req, httplib::Response& res) { handle(s, host, req, res); };
    server.Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h);
    // Seconds an open connection may sit idle between requests. Workers finish before a listener
    // has stopped, so a quiet client can hold up stop() for about this long.
    server.set_keep_alive_timeout(2);
    // Header and body go out in separate writes: without this a reply on a reused connection
    // waits for the client's delayed acknowledgement (about 40 ms).
    server.set_tcp_nodelay(true);
    if (port > 0) {
        if (!server.bind_to_port("127.0.0.1", port)) throw std::runtime_error("fake Cindral: port is taken");
    } else {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) throw std::runtime_error("fake Cindral: no free port");
    }
    return port;
}

// Needs a server that is already bound, and returns only once it accepts connections.
void serve(httplib::Server& server, std::thread& thread) {
    thread = std::thread([&server] { server.listen_after_bind(); });
    // stop() is only heard once the accept loop runs.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

Cindral::Cindral(Options options) : impl_(std::make_unique<Impl>()) {
    auto& s = *impl_;
    s.options = std::move(options);
    // Checked before any listener is made, because make_listener dereferences the key whenever a
    // certificate is set.
    if (s.options.tls_cert.has_value() != s.options.tls_key.has_value())
        throw std::invalid_argument("fake Cindral: TLS needs both a certificate and a key");
    s.scheme = s.options.tls_cert ? "https" : "http";
    s.add_routes();
    s.api = make_listener(s.options);
    s.storage = make_listener(s.options);
    // Both ports must be bound before the threads start: base_url() and storage_base() build their
    // addresses from these numbers, and they are read later without the lock.
    s.api_port = bind_listener(s, Host::Api, *s.api, s.options.port);
    s.storage_port = bind_listener(s, Host::Storage, *s.storage, 0);
    // Known before the first request can arrive.
    s.website = s.options.website_url.value_or(base_url());
    serve(*s.api, s.api_thread);
    serve(*s.storage, s.storage_thread);
}

Cindral::~Cindral() { stop(); }

// May be called again, as the destructor does after an explicit stop(): threads already joined are
// no longer joinable.
void Cindral::stop() {
    auto& s = *impl_;
    {
        std::lock_guard lock(s.mu);
        // Set under the lock so that a request cannot test the flag, miss the notification and
        // then sleep on.
        s.stopping = true;
    }
    // Delayed and held requests must wake before the joins below, since a listener thread ends
    // only after its workers do.
    s.wake.notify_all();
    for (auto* server : {s.api.get(), s.storage.get()})
        if (server) server->stop();
    if (s.api_thread.joinable()) s.api_thread.join();
    if (s.storage_thread.joinable()) s.storage_thread.join();
}

std::string Cindral::base_url() const { return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->api_port); }
std::string Cindral::storage_url() const { return impl_->storage_base(); }
int Cindral::port() const { return impl_->api_port; }
int Cindral::storage_port() const { return impl_->storage_port; }

// Takes no lock, so routes that already hold it can call this.
std::string Cindral::Impl::storage_base() const {
    return scheme + "://127.0.0.1:" + std::to_string(storage_port);
}

void Cindral::fault(Fault f) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.push_back(std::move(f));
}

void Cindral::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

std::vector<LoggedRequest> Cindral::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

// Accepts the same patterns as a fault's path, and looks through the requests of both listeners.
std::vector<LoggedRequest> Cindral::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mu);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log)
        if (path_matches(path, r.path)) out.push_back(r);
    return out;
}

std::vector<LoggedRequest> Cindral::storage_requests() const {
    std::lock_guard lock(impl_->mu);
    std::vector<LoggedRequest> out;
    for (const auto& r : impl_->log)
        if (r.host == Host::Storage) out.push_back(r);
    return out;
}

void Cindral::clear_log() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

// True as soon as at least count requests are held together, false when the time runs out first.
// The wait frees the lock so that requests can arrive and be counted.
bool Cindral::await_held(std::size_t count, std::chrono::milliseconds within) const {
    std::unique_lock lock(impl_->mu);
    return impl_->wake.wait_for(lock, within, [&] { return impl_->held >= count; });
}

void Cindral::release_held() {
    {
        std::lock_guard lock(impl_->mu);
        // A counter instead of a flag needs no reset: requests that noted 4 leave when it becomes
        // 5, while one held afterwards notes 5 and waits for the next release.
        ++impl_->hold_generation;
    }
    impl_->wake.notify_all();
}

// ---- helpers

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High half first, so the byte 0xaf becomes "af".
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Read as unsigned char: a negative char would index before the digit table.
    for (unsigned char c : raw) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string new_uuid() {
    std::string h = random_hex(16);
    // 32 hex digits are cut into groups of 8, 4, 4, 4 and 12. Digit 12 opens the third group and
    // holds the version, 4 for a random UUID.
    h[12] = '4';
    // Digit 16 holds the variant and must be 8, 9, a or b. Its low two bits are kept: f is 15, 15
    // & 3 is 3, which gives b.
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string form_decode(std::string_view s) {
    std::string out;
    // Malformed escapes stay as they are: "%2" at the end or "%zz" comes out unchanged, while
    // "%2F" becomes "/".
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// UTC in whole seconds. gmtime_r fills a local tm, so calls from several threads do not share a
// result.
std::string now_rfc3339(std::chrono::seconds ahead) {
    auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

Certificate make_certificate(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    Certificate c{dir / "cert.pem", dir / "key.pem"};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    if (!key || !x) throw std::runtime_error("fake Cindral: could not make a key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    // The mask keeps the random serial within 31 bits and never negative.
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Valid from an hour ago, which leaves room for a clock that runs slightly behind, until 30
    // days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        // X509_add_ext stores a copy, so the extension is still ours to free.
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    // The signature covers all fields set above, so it has to come after them.
    X509_sign(x, key, EVP_sha256());
    FILE* f = std::fopen(c.cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(c.key.c_str(), "w");
    // Written without a passphrase, so a listener can load the key without asking for one.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
    return c;
}

}  // namespace fake
