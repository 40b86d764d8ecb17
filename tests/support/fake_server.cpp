/*
 * Serves HTTP over blocking sockets, with one thread accepting connections and one more for each
 * open connection, which answers its requests in turn. A request under /__fake/ is a control
 * request; any other is logged, then answered by the first matching script or, failing that, by
 * the service handler. One mutex guards the log, the scripts and the lists of threads and sockets,
 * and it is released before a handler runs. Stopping sets a flag that cuts short the waits, shuts
 * the sockets down so that blocked calls return, then joins the threads.
 */
#include "support/fake_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "core/json.hpp"

namespace talvenora::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using core::Json;

// Returns the raw text after the first "key=" in the query, still percent-encoded. For
// "/n?limit=5&page=2" and "page", the first piece ends at the '&' at index 7, the search resumes
// at 8, and "page=2" yields "2". A key with no '=' counts as absent, while "page=" yields an empty
// string.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string query = target.substr(q + 1);
    std::size_t i = 0;
    while (i <= query.size()) {
        auto amp = query.find('&', i);
        std::string piece = query.substr(i, amp == std::string::npos ? std::string::npos : amp - i);
        auto eq = piece.find('=');
        if (eq != std::string::npos && piece.substr(0, eq) == key) return piece.substr(eq + 1);
        if (amp == std::string::npos) break;
        i = amp + 1;
    }
    return std::nullopt;
}

// Turns "a%2Fb" into "a/b". A '%' without two hex digits after it is copied as it stands, so
// malformed input never throws, and '+' is not turned into a space.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

namespace {

// A canned answer. Method and path must match exactly, except that the method "*" matches any;
// unless always is set, the entry is removed once used.
struct Script {
    std::string method;
    std::string path;
    FakeReply reply;
    bool always;
};

FakeReply json_reply(int status, const Json& body) {
    FakeReply r;
    r.status = status;
    r.body = core::dump_compact(body);
    return r;
}

}  // namespace

struct FakeServer::Impl {
    std::string address;
    Handler service;
    Handler control;
    // Never run: the socket calls are all synchronous, so it only gives the sockets their context.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread accept_thread;

    mutable std::mutex mutex;  // log, scripts, connection list
    std::condition_variable stop_cv;
    // Set once by stop() under the mutex and never reset; stop_cv waits on it.
    bool stopped = false;
    std::list<std::thread> connection_threads;
    std::list<std::shared_ptr<tcp::socket>> sockets;  // open connections only
    std::vector<std::thread::id> finished;            // connection threads about to end

    std::vector<RecordedRequest> log;
    std::deque<Script> scripts;

    // The control requests every fake answers the same way (mutex held).
    std::optional<FakeReply> own_control(const RecordedRequest& r) {
        if (r.path == "/__fake/requests" && r.method == "GET") {
            Json list = Json::array();
            for (const auto& q : log) {
                Json h = Json::object();
                for (const auto& [k, v] : q.headers) h[k] = v;
                list.push_back(Json{{"method", q.method}, {"target", q.target}, {"headers", h}, {"body", q.body}});
            }
            return json_reply(200, list);
        }
        if (r.path == "/__fake/requests" && r.method == "DELETE") {
            log.clear();
            return json_reply(200, Json(true));
        }
        if (r.path == "/__fake/script" && r.method == "DELETE") {
            scripts.clear();
            return json_reply(200, Json(true));
        }
        if (r.path == "/__fake/script" && r.method == "POST") {
            Json body = r.body.empty() ? Json::object() : core::parse_strict(r.body);
            // A missing or wrongly typed field gives the fallback rather than an error, and millis
            // does the same with 0: a delayMs of "50" in quotes means no delay.
            auto text = [&](const char* k, const std::string& fallback = {}) {
                auto it = body.find(k);
                return it != body.end() && it->is_string() ? it->get<std::string>() : fallback;
            };
            auto millis = [&](const char* k) {
                auto it = body.find(k);
                return std::chrono::milliseconds(it != body.end() && it->is_number_integer() ? it->get<long long>()
                                                                                             : 0);
            };
            FakeReply reply;
            reply.status = static_cast<int>(body.value("status", 200));
            reply.body = text("body");
            reply.content_type = text("contentType", "application/json");
            reply.delay = millis("delayMs");
            reply.body_delay = millis("bodyDelayMs");
            if (auto h = body.find("headers"); h != body.end() && h->is_object())
                for (const auto& [k, v] : h->items())
                    if (v.is_string()) reply.headers.emplace_back(k, v.get<std::string>());
            scripts.push_back(Script{text("method", "*"), text("path"), reply, body.value("always", false)});
            return json_reply(200, Json(true));
        }
        // No match here lets reply_for pass the request on to the control handler.
        return std::nullopt;
    }

    FakeReply reply_for(const RecordedRequest& req) {
        // Control requests are answered before the logging and script matching below, so they
        // never show up in the log or use up a script.
        if (req.path.rfind("/__fake/", 0) == 0) {
            try {
                {
                    std::lock_guard lock(mutex);
                    if (auto own = own_control(req)) return *own;
                }
                // Called after the lock is released, because the mutex is not recursive and a
                // control handler that calls script() or requests() would otherwise deadlock.
                // Handlers can run on several connection threads at once, so they must guard their
                // own state.
                if (control) return control(req);
                return json_reply(404, Json("unknown control request"));
            } catch (const std::exception& e) {
                return json_reply(400, Json(e.what()));
            }
        }
        {
            std::lock_guard lock(mutex);
            // Logged before the answer is chosen, so a client that has its reply will find the
            // request in the log.
            log.push_back(req);
            // The oldest match wins, so one-time scripts for the same path play back in the order
            // added, and an always script hides any later one it overlaps with.
            for (auto it = scripts.begin(); it != scripts.end(); ++it) {
                if ((it->method == "*" || it->method == req.method) && it->path == req.path) {
                    // Copied first, since erasing the entry would destroy the reply it points to.
                    FakeReply reply = it->reply;
                    if (!it->always) scripts.erase(it);
                    return reply;
                }
            }
        }
        try {
            return service(req);
        } catch (const std::exception& e) {
            return json_reply(500, Json(e.what()));
        }
    }

    // Waits `d` unless the server stops first; false when it stopped.
    bool pause(std::chrono::milliseconds d) {
        // The mutex is taken here, so callers must not hold it. With no delay the result is true
        // even after a stop; the connection then ends at its next socket call.
        if (d.count() <= 0) return true;
        std::unique_lock lock(mutex);
        return !stop_cv.wait_for(lock, d, [&] { return stopped; });
    }

    void serve(std::shared_ptr<tcp::socket> socket) {
        // Kept across requests because a read may take in the start of the next one; the parser,
        // in contrast, is good for one message only.
        beast::flat_buffer buffer;
        beast::error_code ec;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // A body over 16 MiB makes the read fail, which ends the connection without a reply.
            parser.body_limit(16 * 1024 * 1024);
            http::read(*socket, buffer, parser, ec);
            if (ec) break;
            auto& msg = parser.get();
            RecordedRequest req;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            // Without a '?', find gives npos and the whole target becomes the path.
            req.path = req.target.substr(0, req.target.find('?'));
            for (const auto& f : msg) {
                std::string name(f.name_string());
                // Names are lowercased so that lookups need one spelling; when a header is
                // repeated, the last value stays.
                std::transform(name.begin(), name.end(), name.begin(), ::tolower);
                req.headers[name] = std::string(f.value());
            }
            req.body = msg.body();
            beast::error_code lec;
            req.local_address = socket->local_endpoint(lec).address().to_string();

            FakeReply reply = reply_for(req);
            if (!pause(reply.delay)) break;
            http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
            if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
            // Inserting, unlike setting, keeps repeated names as separate fields.
            for (const auto& [name, value] : reply.headers) res.insert(name, value);
            res.keep_alive(msg.keep_alive());
            res.body() = reply.body;
            // Sets the length from the full body now, before any of it is sent, so the delayed and
            // piecewise writes below must deliver exactly these bytes.
            res.prepare_payload();
            http::response_serializer<http::string_body> sr(res);
            // The header goes out on its own so that body_delay falls between header and body,
            // letting a client see the status while the body is still pending.
            http::write_header(*socket, sr, ec);
            if (ec) break;
            if (!pause(reply.body_delay)) break;
            if (reply.chunk_delay.count() > 0) {
                constexpr std::size_t kPiece = 64 * 1024;
                bool stopped_early = false;
                // These are plain slices of the body, not HTTP chunked encoding. A body of 150000
                // bytes goes out as 65536, 65536 and 18928 bytes, with a pause before the second
                // and the third.
                for (std::size_t at = 0; at < reply.body.size() && !ec; at += kPiece) {
                    if (at > 0 && !pause(reply.chunk_delay)) {
                        stopped_early = true;
                        break;
                    }
                    boost::asio::write(
                        *socket, boost::asio::buffer(reply.body.data() + at, std::min(kPiece, reply.body.size() - at)),
                        ec);
                }
                if (stopped_early || ec || !msg.keep_alive()) break;
                continue;
            }
            http::write(*socket, sr, ec);
            if (ec || !msg.keep_alive()) break;
        }
        socket->shutdown(tcp::socket::shutdown_both, ec);
        // A long-running service must not keep a descriptor or a thread per
        // past connection: the socket is closed now, the thread joined by the
        // accept loop (or by stop()).
        std::lock_guard lock(mutex);
        // Taken off the list before closing, under the same lock, so stop() cannot shut down a
        // descriptor number that has already been closed and reused.
        sockets.remove(socket);
        socket->close(ec);
        finished.push_back(std::this_thread::get_id());
    }

    // Takes the threads of ended connections out of the list (mutex held).
    std::list<std::thread> take_finished() {
        std::list<std::thread> done;
        for (auto it = connection_threads.begin(); it != connection_threads.end();) {
            // Saved first, because splicing moves the node into the other list and its iterator
            // would then continue there.
            auto next = std::next(it);
            if (std::find(finished.begin(), finished.end(), it->get_id()) != finished.end())
                done.splice(done.end(), connection_threads, it);
            it = next;
        }
        finished.clear();
        return done;
    }

    void accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            beast::error_code ec;
            acceptor.accept(*socket, ec);
            std::list<std::thread> done;
            {
                std::lock_guard lock(mutex);
                // Checked under the lock that stop() sets the flag with, so no connection is added
                // after a stop. Nothing has been moved into done yet, which matters because
                // destroying an unjoined thread ends the program.
                if (stopped) break;
                done = take_finished();
                if (!ec) {
                    sockets.push_back(socket);
                    connection_threads.emplace_back([this, socket] { serve(socket); });
                }
            }
            // Joined outside the lock, so requests on other connections are not held up.
            for (auto& t : done) t.join();
            // A failed accept (no descriptor left, say) is retried after a breath, not in a busy loop.
            if (ec && !pause(std::chrono::milliseconds(10))) break;
        }
    }
};

FakeServer::FakeServer(const std::string& address, std::uint16_t port, Handler service, Handler control)
    : impl_(std::make_unique<Impl>()) {
    impl_->address = address;
    impl_->service = std::move(service);
    impl_->control = std::move(control);
    tcp::endpoint ep(asio::ip::make_address(address), port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Read back from the socket, since port 0 lets the system choose one.
    impl_->port = impl_->acceptor.local_endpoint().port();
    // Started last, once everything the loop uses is set. A bad address or a port in use throws
    // above, before there is a thread to join.
    impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

FakeServer::~FakeServer() {
    stop();
}

// A repeated call returns at once. It must not be called from a handler, whose own thread is among
// those joined here.
void FakeServer::stop() {
    std::list<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        impl_->stop_cv.notify_all();
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        // Only shut down, not closed: this ends blocked reads and writes, while each connection
        // thread still closes its own socket.
        for (auto& s : impl_->sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // The accept thread goes first, because only it adds connection threads; after this join the
    // list can no longer grow.
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
    {
        std::lock_guard lock(impl_->mutex);
        threads.swap(impl_->connection_threads);
    }
    // Joined without the mutex, which each connection thread needs for its last steps.
    for (auto& t : threads) t.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::uint16_t FakeServer::port() const {
    return impl_->port;
}

std::string FakeServer::url() const {
    return "http://" + impl_->address + ":" + std::to_string(impl_->port);
}

void FakeServer::script(const std::string& method, const std::string& path, FakeReply reply, bool always) {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.push_back(Script{method, path, std::move(reply), always});
}

void FakeServer::clear_scripts() {
    std::lock_guard lock(impl_->mutex);
    impl_->scripts.clear();
}

std::vector<RecordedRequest> FakeServer::requests() const {
    // Returns a copy, so the caller can go through it while new requests are being logged.
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

void FakeServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

}  // namespace talvenora::testing
